// The tray as a desktop's tray host sees it: a stand-in StatusNotifierWatcher on the private
// session bus reads the item and its menu and clicks them.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <signal.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "conformance/harness.h"
#include "webview/gtk/gtk_backend.h"

namespace vpn::webview::testing {
namespace {

constexpr const char* kWatcherXml = R"XML(
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
</interface></node>)XML";

class FakeWatcher {
public:
    FakeWatcher() {
        const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!address)
            return;
        connection_ = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!connection_)
            return;
        info_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const char* sender, const char*, const char*, const char*,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
                auto* self = static_cast<FakeWatcher*>(data);
                const char* service = nullptr;
                g_variant_get(parameters, "(&s)", &service);
                std::lock_guard lock(self->mutex_);
                self->service_ = service;
                self->sender_ = sender;
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                          info_->interfaces[0], &vtable, this, nullptr, nullptr);
        owner_ = g_bus_own_name_on_connection(
            connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const char*, gpointer data) {
                static_cast<FakeWatcher*>(data)->owned_ = true;
            },
            nullptr, this, nullptr);
    }
    ~FakeWatcher() {
        if (owner_)
            g_bus_unown_name(owner_);
        if (connection_)
            g_object_unref(connection_);
        if (info_)
            g_dbus_node_info_unref(info_);
    }
    bool ready() const { return owned_; }
    std::string service() {
        std::lock_guard lock(mutex_);
        return service_;
    }
    // Blocking call; run it off the main thread, which serves the item.
    GVariant* call(const char* path, const char* interface, const char* method, GVariant* args) {
        return g_dbus_connection_call_sync(connection_, service().c_str(), path, interface, method,
                                           args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                           nullptr);
    }
    GVariant* property(const char* name) {
        GVariant* reply = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        if (!reply)
            return nullptr;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    }
    // Menu item labels and ids, in order, of the top level.
    std::vector<std::pair<int, std::string>> menu() {
        std::vector<std::pair<int, std::string>> items;
        const char* none[] = {nullptr};
        GVariant* reply = call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii^as)", 0, -1, none));
        if (!reply)
            return items;
        guint revision = 0;
        GVariant* layout = nullptr;
        g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
        GVariant* children = g_variant_get_child_value(layout, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            int id = 0;
            GVariant* props = nullptr;
            g_variant_get_child(child, 0, "i", &id);
            props = g_variant_get_child_value(child, 1);
            const char* label = nullptr;
            const char* type = nullptr;
            std::string text;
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

private:
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    guint owner_ = 0;
    std::atomic<bool> owned_{false};
    std::mutex mutex_;
    std::string service_;
    std::string sender_;
};

// A session bus of this test process alone, so that tests running side by side never see each
// other's watcher or icon. Started before anything connects to the session bus.
bool use_private_bus() {
    static bool started = [] {
        FILE* out = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        if (!out)
            return false;
        char address[1024] = "", pid[64] = "";
        bool read = fgets(address, sizeof address, out) && fgets(pid, sizeof pid, out);
        pclose(out);
        if (!read)
            return false;
        address[strcspn(address, "\n")] = 0;
        setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
        static pid_t daemon = pid_t(atoi(pid));
        atexit([] { kill(daemon, SIGTERM); });
        return true;
    }();
    return started;
}

TEST(GtkTray, AHostReadsAndClicksTheIconAndItsMenu) {
    if (!use_private_bus())
        GTEST_SKIP() << "needs dbus-daemon";
    auto harness = make_harness();
    if (auto reason = harness->unavailable())
        GTEST_SKIP() << *reason;
    std::mutex mutex;
    std::vector<TrayClick> clicks;
    std::vector<std::string> chosen;
    Handlers handlers;
    handlers.tray_event = [&](App&, const TrayClick& click) {
        std::lock_guard lock(mutex);
        clicks.push_back(click);
    };
    handlers.menu_event = [&](App&, const std::string& id) {
        std::lock_guard lock(mutex);
        chosen.push_back(id);
    };
    auto built = harness->build(test_config(), handlers);
    ASSERT_TRUE(built.has_value());
    auto runtime = built.release_value();
    App& app = runtime->app();

    FakeWatcher watcher;
    ASSERT_TRUE(harness->pump_until(*runtime, [&] { return watcher.ready(); }));

    TrayDesc desc;
    desc.id = "vpn";
    desc.tooltip = "Tip one";
    desc.icon = RgbaImage{1, 1, {0x10, 0x20, 0x30, 0x40}};
    desc.menu = {{"status", "Status", false, false},
                 {"toggle", "Connect", true, false},
                 {"", "", true, true},
                 {"quit", "Quit", true, false}};
    ASSERT_TRUE(app.build_tray(desc).has_value());
    EXPECT_TRUE(app.has_tray("vpn"));
    EXPECT_TRUE(app.build_tray(desc).is_error()) << "one icon per id";
    ASSERT_TRUE(harness->pump_until(*runtime, [&] { return app.tray_available(); }));
    EXPECT_FALSE(watcher.service().empty());
    ASSERT_TRUE(app.set_tray_tooltip("vpn", "Tip two").has_value());
    ASSERT_TRUE(app.set_menu_text("toggle", "Disconnect").has_value());
    EXPECT_TRUE(app.set_menu_text("nosuch", "x").is_error());

    std::atomic<bool> done{false};
    std::vector<uint8_t> pixmap;
    std::string tooltip;
    bool item_is_menu = true;
    std::vector<std::pair<int, std::string>> menu;
    std::thread host([&] {
        if (GVariant* icons = watcher.property("IconPixmap")) {
            if (g_variant_n_children(icons) == 1) {
                GVariant* bytes = nullptr;
                int w = 0, h = 0;
                g_variant_get_child(icons, 0, "(ii@ay)", &w, &h, &bytes);
                gsize size = 0;
                auto* data =
                    static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
                pixmap.assign(data, data + size);
                g_variant_unref(bytes);
            }
            g_variant_unref(icons);
        }
        if (GVariant* tip = watcher.property("ToolTip")) {
            const char* title = nullptr;
            g_variant_get_child(tip, 2, "&s", &title);
            tooltip = title;
            g_variant_unref(tip);
        }
        if (GVariant* is_menu = watcher.property("ItemIsMenu")) {
            item_is_menu = g_variant_get_boolean(is_menu);
            g_variant_unref(is_menu);
        }
        if (GVariant* r = watcher.call("/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                       "Activate", g_variant_new("(ii)", 1800, 1060)))
            g_variant_unref(r);
        menu = watcher.menu();
        for (const auto& [id, label] : menu) {
            if (label == "Disconnect") {
                if (GVariant* r = watcher.call(
                        "/MenuBar", "com.canonical.dbusmenu", "Event",
                        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)))
                    g_variant_unref(r);
            }
        }
        done = true;
    });
    bool finished = harness->pump_until(*runtime, [&] {
        std::lock_guard lock(mutex);
        return done.load() && !chosen.empty();
    });
    host.join();
    ASSERT_TRUE(finished);

    EXPECT_EQ(pixmap, (std::vector<uint8_t>{0x40, 0x10, 0x20, 0x30})) << "ARGB, network order";
    EXPECT_EQ(tooltip, "Tip two");
    EXPECT_FALSE(item_is_menu) << "a left click must activate, not open the menu";
    ASSERT_EQ(menu.size(), 4u);
    EXPECT_EQ(menu[0].second, "Status");
    EXPECT_EQ(menu[1].second, "Disconnect");
    EXPECT_EQ(menu[2].second, "<separator>");
    EXPECT_EQ(menu[3].second, "Quit");

    std::lock_guard lock(mutex);
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0].button, TrayClick::Button::Left);
    EXPECT_TRUE(clicks[0].released);
    const Rect& r = clicks[0].rect;
    EXPECT_EQ(r.x + int32_t(r.width / 2), 1800);
    EXPECT_EQ(r.y + int32_t(r.height / 2), 1060);
    EXPECT_EQ(app.tray_rect("vpn"), r);
    EXPECT_EQ(chosen, std::vector<std::string>{"toggle"});
}

TEST(GtkTray, WithoutAWatcherTheTrayReportsItselfUnavailable) {
    if (!use_private_bus())
        GTEST_SKIP() << "needs dbus-daemon";
    auto harness = make_harness();
    if (auto reason = harness->unavailable())
        GTEST_SKIP() << *reason;
    auto built = harness->build(test_config(), {});
    ASSERT_TRUE(built.has_value());
    auto runtime = built.release_value();
    TrayDesc desc{"vpn", RgbaImage{1, 1, {1, 2, 3, 4}}, "Tip", {}, false};
    ASSERT_TRUE(runtime->app().build_tray(desc).has_value());
    harness->pump_until(
        *runtime, [] { return false; }, std::chrono::milliseconds(200));
    EXPECT_FALSE(runtime->app().tray_available());
    EXPECT_TRUE(runtime->app().set_tray_icon("vpn", RgbaImage{}).is_error());
    EXPECT_TRUE(runtime->app().set_tray_icon("other", desc.icon).is_error());
}

}  // namespace
}  // namespace vpn::webview::testing
