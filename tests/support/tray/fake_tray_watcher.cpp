/*
 * Plays the desktop's side of the tray protocol over D-Bus: it owns the watcher name, remembers
 * the service that registers as an item, then calls that service for its icon, tooltip, menu and
 * clicks. Registration arrives through GLib's main context while the calls block their own thread,
 * so a loop has to run meanwhile; service_ passes between the two under mutex_. The readers turn a
 * null reply into an empty answer. The private bus must be set up before a watcher is constructed,
 * because the constructor takes the address from the environment.
 */
#include "support/tray/fake_tray_watcher.h"

#include "support/eventually.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vpn::testing {

namespace {

constexpr const char* kWatcherXml = R"XML(
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
</interface></node>)XML";

}  // namespace

bool use_private_session_bus() {
    // Initialising a static runs the lambda once per process, so a second call starts no second
    // daemon and returns the first outcome, failure included.
    static bool started = [] {
        FILE* out = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        if (!out)
            return false;
        char address[1024] = "", pid[64] = "";
        // The daemon prints its address first and its pid second, one per line, and && keeps the
        // reads in that order.
        bool read = fgets(address, sizeof address, out) && fgets(pid, sizeof pid, out);
        pclose(out);
        if (!read)
            return false;
        // fgets keeps the newline, which would otherwise become part of the address.
        address[strcspn(address, "\n")] = 0;
        setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
        // Static so that the exit handler can use it: atexit takes a plain function pointer, and a
        // lambda with captures does not convert to one.
        static pid_t daemon = pid_t(atoi(pid));
        // A pid that did not read as one must never reach kill(): 0 would signal our own group.
        if (daemon <= 0)
            return true;
        atexit([] {
            // The shared session connection ends the process with SIGTERM when its bus goes
            // away, which would turn a passing run into a failure at exit.
            if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
                g_dbus_connection_set_exit_on_close(bus, FALSE);
                g_object_unref(bus);
            }
            kill(daemon, SIGTERM);
        });
        return true;
    }();
    return started;
}

FakeTrayWatcher::FakeTrayWatcher() {
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address)
        return;
    // A connection of its own rather than GLib's shared one, so the watcher has a separate bus
    // name and reaches an item in the same process over the bus, as another program would.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection_)
        return;
    info_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char*,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
            auto* self = static_cast<FakeTrayWatcher*>(data);
            const char* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            {
                // Stored before the reply is sent, so an item that has seen its registration
                // answered is already known to service(). The string is borrowed from the call's
                // parameters and has to be copied here.
                std::lock_guard lock(self->mutex_);
                self->service_ = service;
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info_->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    // The object is registered before the name is requested, so an item that reacts to the name
    // appearing finds something to call. The callback runs from the main context, and ready()
    // stays false until that is served.
    owner_ = g_bus_own_name_on_connection(
        connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer data) {
            static_cast<FakeTrayWatcher*>(data)->owned_ = true;
        },
        nullptr, this, nullptr);
}

FakeTrayWatcher::~FakeTrayWatcher() {
    if (owner_)
        g_bus_unown_name(owner_);
    if (connection_)
        g_object_unref(connection_);
    if (info_)
        g_dbus_node_info_unref(info_);
}

std::string FakeTrayWatcher::service() {
    std::lock_guard lock(mutex_);
    return service_;
}

// Bounded generously: on a busy machine the item's main loop may answer a call late, and a call
// that gave up would lose the user's click.
GVariant* FakeTrayWatcher::call(const char* path, const char* interface, const char* method,
                                GVariant* args) {
    return g_dbus_connection_call_sync(connection_, service().c_str(), path, interface, method,
                                       args, nullptr, G_DBUS_CALL_FLAGS_NONE, 25000, nullptr,
                                       nullptr);
}

GVariant* FakeTrayWatcher::property(const char* name) {
    GVariant* reply = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!reply)
        return nullptr;
    GVariant* value = nullptr;
    // Unboxing yields a reference of its own, so the value outlives the reply released next.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

std::optional<FakeTrayWatcher::Pixmap> FakeTrayWatcher::icon() {
    GVariant* icons = property("IconPixmap");
    if (!icons)
        return std::nullopt;
    std::optional<Pixmap> pixmap;
    // Only an icon offered in exactly one size is returned; none or several give nullopt.
    if (g_variant_n_children(icons) == 1) {
        pixmap.emplace();
        GVariant* bytes = nullptr;
        g_variant_get_child(icons, 0, "(ii@ay)", &pixmap->width, &pixmap->height, &bytes);
        gsize size = 0;
        // The array still belongs to `bytes`, so the pixels are copied out before it is released.
        auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
        pixmap->argb.assign(data, data + size);
        g_variant_unref(bytes);
    }
    g_variant_unref(icons);
    return pixmap;
}

std::optional<std::string> FakeTrayWatcher::tooltip() {
    GVariant* tip = property("ToolTip");
    if (!tip)
        return std::nullopt;
    const char* title = nullptr;
    // The property holds icon name, pixmaps, title and description in that order, so index 2 is
    // the title. It is borrowed from `tip` and copied before the unref.
    g_variant_get_child(tip, 2, "&s", &title);
    std::string text = title ? title : "";
    g_variant_unref(tip);
    return text;
}

std::optional<bool> FakeTrayWatcher::item_is_menu() {
    GVariant* value = property("ItemIsMenu");
    if (!value)
        return std::nullopt;
    bool is_menu = g_variant_get_boolean(value);
    g_variant_unref(value);
    return is_menu;
}

std::vector<std::pair<int, std::string>> FakeTrayWatcher::menu() {
    std::vector<std::pair<int, std::string>> items;
    const char* none[] = {nullptr};
    // Parent 0 is the menu's root, depth -1 asks for all levels, and an empty name list asks for
    // all properties. Only the root's direct children are read below.
    GVariant* reply = call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, none));
    if (!reply)
        return items;
    guint revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
    // A layout node is a tuple of id, properties and children, so index 2 is the list of entries.
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        // Each child arrives wrapped in a variant and has to be unboxed before its id and
        // properties can be read.
        GVariant* child = g_variant_get_variant(boxed);
        int id = 0;
        g_variant_get_child(child, 0, "i", &id);
        GVariant* props = g_variant_get_child_value(child, 1);
        const char* label = nullptr;
        const char* type = nullptr;
        std::string text;
        // A label wins over a type: an entry with only the type "separator" becomes "<separator>",
        // and one with neither keeps an empty text.
        if (g_variant_lookup(props, "label", "&s", &label))
            text = label;
        else if (g_variant_lookup(props, "type", "&s", &type))
            text = std::string("<") + type + ">";
        items.emplace_back(id, text);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return items;
}

bool FakeTrayWatcher::activate(int x, int y) {
    GVariant* reply = call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                           g_variant_new("(ii)", x, y));
    if (!reply)
        return false;
    g_variant_unref(reply);
    return true;
}

bool FakeTrayWatcher::click_menu(const std::string& label, std::chrono::milliseconds limit) {
    // A freshly registered item may not have published its menu yet.
    std::optional<int> found;
    // Fetches the whole menu again every 20 ms until the label shows up or the limit passes. If
    // several entries share the label, the last one is taken.
    eventually(
        [&] {
            for (const auto& [id, text] : menu())
                if (text == label)
                    found = id;
            return found.has_value();
        },
        limit, std::chrono::milliseconds(20));
    if (found) {
        const int id = *found;
        // True means that the item answered the event, not that the entry's action has finished.
        GVariant* reply = call("/MenuBar", "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        if (!reply)
            return false;
        g_variant_unref(reply);
        return true;
    }
    return false;
}

ServedTrayWatcher::ServedTrayWatcher() : loop_(g_main_loop_new(nullptr, FALSE)) {
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
}

ServedTrayWatcher::~ServedTrayWatcher() {
    // The loop is stopped and its thread joined here, before the members are destroyed, so the
    // thread no longer dispatches callbacks into `watcher` when that goes.
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
}

}  // namespace vpn::testing
