/*
 * Puts an icon in the desktop's tray over D-Bus, as a StatusNotifierItem with a menu exported
 * through dbusmenu. StatusNotifierTray::create makes an SniTray, whose start exports the menu and
 * the item, claims a bus name and waits for the watcher service, with which the item then
 * registers. Hosts read the item's state through on_property, which builds each answer from desc_,
 * so a setter changes desc_ first and then signals that it is stale. Clicks and menu choices come
 * back through on_method and on_item to the two handlers given at creation.
 */
#include "webview/gtk/tray.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>

#include "webview/errors.h"

namespace vpn::webview::gtk {

namespace {

// Hosts look for an item under this path when it registers with a bus name alone, as on_watcher_up
// does.
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
// Hosts report only the click point; the icon is taken as a square of this size around it.
constexpr int icon_extent = 24;

// GDBus checks incoming calls against this description before they reach the callbacks, so
// on_method can unpack its arguments without testing their types. A property added here also needs
// a branch in on_property.
constexpr const char* introspection_xml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewTitle"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>
)XML";

// Pixmaps travel as ARGB32 in network byte order.
GVariant* pixmap_variant(const RgbaImage& icon) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    // An image that is not valid yields an empty list, which is still a well-formed value of this
    // type.
    if (icon.valid()) {
        std::vector<std::uint8_t> argb(icon.pixels.size());
        // Moves alpha to the front: the RGBA bytes 10, 20, 30, 255 become 255, 10, 20, 30. Writing
        // single bytes gives network order on any machine, and the i + 3 bound keeps a partial
        // last pixel from being read.
        for (std::size_t i = 0; i + 3 < icon.pixels.size(); i += 4) {
            argb[i] = icon.pixels[i + 3];
            argb[i + 1] = icon.pixels[i];
            argb[i + 2] = icon.pixels[i + 1];
            argb[i + 3] = icon.pixels[i + 2];
        }
        // The bytes are copied into the variant, so argb may go out of scope. The "@" in the
        // format below hands the finished variant to the builder, which takes it over.
        GVariant* bytes =
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&list, "(ii@ay)", int(icon.width), int(icon.height), bytes);
    }
    return g_variant_builder_end(&list);
}

class SniTray : public StatusNotifierTray {
public:
    SniTray(const TrayDesc& desc, ClickHandler on_click, MenuHandler on_menu)
        : desc_(desc), on_click_(std::move(on_click)), on_menu_(std::move(on_menu)) {}

    ~SniTray() override {
        // Leaving the set comes first, so a registration reply that arrives later finds no tray.
        // The bus callbacks that carry this pointer are removed next and the references are
        // dropped last. Each handle is tested because start may have stopped halfway.
        alive().erase(this);
        if (watch_) {
            g_bus_unwatch_name(watch_);
        }
        if (owner_) {
            g_bus_unown_name(owner_);
        }
        if (connection_ && registration_) {
            g_dbus_connection_unregister_object(connection_, registration_);
        }
        // The map only borrows the items; root_ keeps them alive, so this must come before root_
        // is released.
        for (auto& [id, item] : items_) {
            g_signal_handlers_disconnect_by_data(item, this);
        }
        if (server_) {
            g_object_unref(server_);
        }
        if (root_) {
            g_object_unref(root_);
        }
        if (connection_) {
            g_object_unref(connection_);
        }
        if (info_) {
            g_dbus_node_info_unref(info_);
        }
    }

    Result<void> start(const std::string& app_id) {
        // Built before the bus is tried, so set_menu_text finds its items even when there is no
        // session bus.
        build_menu();
        GError* error = nullptr;
        connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!connection_) {
            // No session bus: the icon cannot be shown, which tray_available reports.
            g_clear_error(&error);
            return ok();
        }
        server_ = dbusmenu_server_new(menu_path);
        dbusmenu_server_set_root(server_, root_);

        info_ = g_dbus_node_info_new_for_xml(introspection_xml, &error);
        if (!info_) {
            g_clear_error(&error);
            // A failure here or below just returns; the destructor releases what has been set up
            // so far.
            return errors::tray_failed;
        }
        static const GDBusInterfaceVTable vtable = {
            &SniTray::on_method, &SniTray::on_property, nullptr, {}};
        registration_ = g_dbus_connection_register_object(
            connection_, item_path, info_->interfaces[0], &vtable, this, nullptr, &error);
        if (!registration_) {
            g_clear_error(&error);
            return errors::tray_failed;
        }
        // Shared by all trays of the process, so each gets its own name: the second tray of
        // process 4321 becomes "org.kde.StatusNotifierItem-4321-2".
        static std::atomic<int> counter{0};
        bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
                    std::to_string(++counter);
        owner_ = g_bus_own_name_on_connection(connection_, bus_name_.c_str(),
                                              G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, this,
                                              nullptr);
        (void)app_id;
        // The callback also fires when the watcher is already running, and again whenever it comes
        // back, so the item registers anew after a restart of the desktop's panel.
        watch_ = g_bus_watch_name_on_connection(
            connection_, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE, &SniTray::on_watcher_up,
            &SniTray::on_watcher_down, this, nullptr);
        return ok();
    }

    Result<void> set_icon(const RgbaImage& icon) override {
        // A refused image leaves the current icon in place.
        if (!icon.valid()) {
            return errors::invalid_image;
        }
        desc_.icon = icon;
        // The signal carries no data; hosts answer it by reading IconPixmap again, so desc_ must
        // already hold the new icon.
        signal("NewIcon");
        return ok();
    }
    Result<void> set_tooltip(const std::string& tooltip) override {
        desc_.tooltip = tooltip;
        // The same text serves as both ToolTip and Title, so both have to be announced.
        signal("NewToolTip");
        signal("NewTitle");
        return ok();
    }
    Result<void> set_menu_text(std::string_view item_id, const std::string& text) override {
        // Separators are not entered in the map, so asking for one gives the same error as an
        // unknown id.
        auto it = items_.find(std::string(item_id));
        if (it == items_.end()) {
            return errors::menu_item_not_found;
        }
        // The menu server passes the changed property on to hosts itself, so no signal is sent
        // from here.
        dbusmenu_menuitem_property_set(it->second, DBUSMENU_MENUITEM_PROP_LABEL, text.c_str());
        return ok();
    }
    // Empty until the first left click, because the protocol does not tell an item where its icon
    // is.
    std::optional<Rect> last_rect() const override { return last_rect_; }
    // True only once the watcher has accepted the registration, not merely because the bus name
    // was requested.
    bool host_available() const override { return registered_; }

private:
    void build_menu() {
        root_ = dbusmenu_menuitem_new();
        for (const auto& entry : desc_.menu) {
            DbusmenuMenuitem* item = dbusmenu_menuitem_new();
            if (entry.separator) {
                dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
            } else {
                dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL,
                                               entry.text.c_str());
                dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED,
                                                    entry.enabled);
                // The two maps serve opposite directions: set_menu_text goes from id to item,
                // on_item from the activated item back to its id.
                items_[entry.id] = item;
                ids_[item] = entry.id;
                g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                                 G_CALLBACK(&SniTray::on_item), this);
            }
            dbusmenu_menuitem_child_append(root_, item);
            // The root took its own reference when the item was appended, so ours is dropped and
            // the pointers in the maps stay valid as long as root_ lives.
            g_object_unref(item);
        }
    }

    // Does nothing until the object is registered. The null destination broadcasts to whoever
    // listens, and the null parameters fit the signals used here, which have no arguments.
    void signal(const char* name) {
        if (connection_ && registration_) {
            g_dbus_connection_emit_signal(connection_, nullptr, item_path, item_interface, name,
                                          nullptr, nullptr);
        }
    }

    void click(TrayClick::Button button, int x, int y) {
        TrayClick event;
        event.id = desc_.id;
        event.button = button;
        // The protocol makes one call per click, with no separate press and release, so each click
        // is reported as already released.
        event.released = true;
        // Centres the square on the click: a click at (100, 50) gives a corner at (88, 38) and a
        // size of 24 by 24.
        event.rect = Rect{x - icon_extent / 2, y - icon_extent / 2, icon_extent, icon_extent};
        // Only left clicks update the remembered place; the other buttons still carry the
        // rectangle in their event.
        if (button == TrayClick::Button::Left) {
            last_rect_ = event.rect;
        }
        if (on_click_) {
            on_click_(event);
        }
    }

    static void on_item(DbusmenuMenuitem* item, guint, gpointer data) {
        auto* self = static_cast<SniTray*>(data);
        auto it = self->ids_.find(item);
        if (it != self->ids_.end() && self->on_menu_) {
            self->on_menu_(it->second);
        }
    }

    static void on_method(GDBusConnection*, const char*, const char*, const char*,
                          const char* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<SniTray*>(data);
        // Copied because the method string belongs to the invocation, which is given up when the
        // reply is sent, while the name is still needed to choose the button.
        std::string name(method);
        if (name == "Activate" || name == "SecondaryActivate" || name == "ContextMenu") {
            int x = 0, y = 0;
            g_variant_get(parameters, "(ii)", &x, &y);
            // Answered before the click handler runs, so the host does not wait for whatever the
            // app does with the click.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            self->click(name == "Activate"            ? TrayClick::Button::Left
                        : name == "SecondaryActivate" ? TrayClick::Button::Middle
                                                      : TrayClick::Button::Right,
                        x, y);
            return;
        }
        // Scroll ends up here: it gets an empty reply and has no effect, but without a reply the
        // caller would wait until its timeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // Each call returns a new variant that GDBus takes over, so nothing is cached and hosts see
    // the current desc_.
    static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*,
                                 const char* property, GError** error, gpointer data) {
        auto* self = static_cast<SniTray*>(data);
        std::string name(property);
        const TrayDesc& d = self->desc_;
        if (name == "Category") {
            return g_variant_new_string("ApplicationStatus");
        }
        if (name == "Id") {
            return g_variant_new_string(d.id.c_str());
        }
        if (name == "Title") {
            return g_variant_new_string(d.tooltip.c_str());
        }
        if (name == "Status") {
            return g_variant_new_string("Active");
        }
        if (name == "WindowId") {
            return g_variant_new_int32(0);
        }
        if (name == "IconName") {
            return g_variant_new_string("");
        }
        if (name == "IconPixmap") {
            return pixmap_variant(d.icon);
        }
        if (name == "ToolTip") {
            // The fields are icon name, pixmaps, title and description; the tooltip text goes into
            // the title.
            return g_variant_new("(s@a(iiay)ss)", "", pixmap_variant(RgbaImage{}),
                                 d.tooltip.c_str(), "");
        }
        if (name == "ItemIsMenu") {
            // When true, hosts are told to prefer opening the menu on a left click over calling
            // Activate.
            return g_variant_new_boolean(d.menu_on_left_click);
        }
        if (name == "Menu") {
            return g_variant_new_object_path(menu_path);
        }
        // A null result must come with an error set, or GDBus has nothing to send back to the
        // caller.
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
        return nullptr;
    }

    static void on_watcher_up(GDBusConnection* connection, const char*, const char*,
                              gpointer data) {
        auto* self = static_cast<SniTray*>(data);
        // Asynchronous, so the main loop is not held up while the watcher answers, for at most
        // 5000 milliseconds. A failed call leaves registered_ as it was.
        g_dbus_connection_call(
            connection, watcher_name, "/StatusNotifierWatcher", watcher_name,
            "RegisterStatusNotifierItem", g_variant_new("(s)", self->bus_name_.c_str()), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer token) {
                GError* error = nullptr;
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (reply) {
                    // The tray may be gone by now; its alive flag is the registration token.
                    if (auto* tray = static_cast<SniTray*>(token); alive().count(tray)) {
                        tray->registered_ = true;
                    }
                    g_variant_unref(reply);
                }
                g_clear_error(&error);
            },
            self);
    }

    // Also called at the start when no watcher is running. The watch goes on, so a later watcher
    // still leads to on_watcher_up.
    static void on_watcher_down(GDBusConnection*, const char*, gpointer data) {
        static_cast<SniTray*>(data)->registered_ = false;
    }

public:
    // Public because create, outside this class, enters the tray. The set is built on first use
    // and shared by all trays.
    static std::set<SniTray*>& alive() {
        static std::set<SniTray*> trays;
        return trays;
    }

private:
    TrayDesc desc_;
    ClickHandler on_click_;
    MenuHandler on_menu_;
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    // For this id and the two below, zero means not set up, which the destructor relies on.
    guint registration_ = 0;
    guint owner_ = 0;
    guint watch_ = 0;
    // Kept because the name is sent again each time a watcher appears.
    std::string bus_name_;
    DbusmenuServer* server_ = nullptr;
    DbusmenuMenuitem* root_ = nullptr;
    std::map<std::string, DbusmenuMenuitem*> items_;
    std::map<DbusmenuMenuitem*, std::string> ids_;
    std::optional<Rect> last_rect_;
    bool registered_ = false;
};

}  // namespace

Result<std::unique_ptr<StatusNotifierTray>> StatusNotifierTray::create(const TrayDesc& desc,
                                                                       const std::string& app_id,
                                                                       ClickHandler on_click,
                                                                       MenuHandler on_menu) {
    if (!desc.icon.valid()) {
        return errors::invalid_image;
    }
    auto tray = std::make_unique<SniTray>(desc, std::move(on_click), std::move(on_menu));
    // Entered before start, since the registration reply is ignored for a tray that is not in the
    // set. If start fails, the unique_ptr destroys the tray and its destructor takes it out again.
    SniTray::alive().insert(tray.get());
    TRY(tray->start(app_id));
    return std::unique_ptr<StatusNotifierTray>(std::move(tray));
}

// Needs no tray, so it can be asked before one is made. It blocks the caller for up to 1000
// milliseconds, and a failed call counts as no watcher.
bool StatusNotifierTray::watcher_present() {
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!connection) {
        return false;
    }
    // The question goes to the bus itself, not to the watcher, so asking does not start the
    // service.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", watcher_name), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    // The session connection is shared within the process; this drops only the reference taken
    // above.
    g_object_unref(connection);
    gboolean present = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &present);
        g_variant_unref(reply);
    }
    return present;
}

}  // namespace vpn::webview::gtk
