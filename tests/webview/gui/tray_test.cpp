// The tray as a desktop's tray host sees it: a stand-in StatusNotifierWatcher on the private
// session bus reads the item and its menu and clicks them.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "conformance/harness.h"
#include "support/tray/fake_tray_watcher.h"
#include "webview/gtk/gtk_backend.h"

namespace vpn::webview::testing {
namespace {

using vpn::testing::FakeTrayWatcher;
using vpn::testing::use_private_session_bus;

// The test thread pumps the runtime while a second thread plays the desktop's host, so the host's
// reads and clicks can be answered while they wait. Results are compared after that thread has
// been joined.
TEST(GtkTray, AHostReadsAndClicksTheIconAndItsMenu) {
    if (!use_private_session_bus())
        GTEST_SKIP() << "needs dbus-daemon";
    auto harness = make_harness();
    if (auto reason = harness->unavailable())
        GTEST_SKIP() << *reason;
    // The handlers write both vectors under this mutex and the pump condition reads chosen under
    // it. All three are declared before the runtime, so they are destroyed after it and the
    // captured references stay valid for as long as the runtime can call the handlers.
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

    // The watcher is up before the tray is built, so this test covers registration with a host
    // that is already there. The next test covers the opposite order.
    FakeTrayWatcher watcher;
    ASSERT_TRUE(harness->pump_until(*runtime, [&] { return watcher.ready(); }));

    TrayDesc desc;
    desc.id = "vpn";
    desc.tooltip = "Tip one";
    // Four different bytes make any channel mix-up visible: R 10, G 20, B 30, A 40 must reach the
    // host as 40 10 20 30.
    desc.icon = RgbaImage{1, 1, {0x10, 0x20, 0x30, 0x40}};
    desc.menu = {{"status", "Status", false, false},
                 {"toggle", "Connect", true, false},
                 {"", "", true, true},
                 {"quit", "Quit", true, false}};
    ASSERT_TRUE(app.build_tray(desc).has_value());
    EXPECT_TRUE(app.has_tray("vpn"));
    EXPECT_TRUE(app.build_tray(desc).is_error()) << "one icon per id";
    // A successful build_tray does not mean that a host has taken the icon, so registration is
    // awaited separately.
    ASSERT_TRUE(harness->pump_until(*runtime, [&] { return app.tray_available(); }));
    EXPECT_FALSE(watcher.service().empty());
    // Both texts change before the host reads anything. A host that still sees "Tip one" or
    // "Connect" has been given the values from desc instead of the current ones.
    ASSERT_TRUE(app.set_tray_tooltip("vpn", "Tip two").has_value());
    ASSERT_TRUE(app.set_menu_text("toggle", "Disconnect").has_value());
    EXPECT_TRUE(app.set_menu_text("nosuch", "x").is_error());

    // While the host thread runs, this thread reads only the atomic flag. The plain results below
    // are written by the host and read after join, which orders the accesses.
    std::atomic<bool> done{false};
    std::optional<FakeTrayWatcher::Pixmap> pixmap;
    std::optional<std::string> tooltip;
    std::optional<bool> item_is_menu;
    std::vector<std::pair<int, std::string>> menu;
    std::thread host([&] {
        pixmap = watcher.icon();
        tooltip = watcher.tooltip();
        item_is_menu = watcher.item_is_menu();
        watcher.activate(1800, 1060);
        menu = watcher.menu();
        // The host picks the item by its visible text, while the handler must receive the id
        // behind it, "toggle".
        watcher.click_menu("Disconnect");
        done = true;
    });
    // Both conditions are needed: done says that the host's calls have returned, and a non-empty
    // chosen says that the menu click has reached its handler. Either may come first.
    bool finished = harness->pump_until(*runtime, [&] {
        std::lock_guard lock(mutex);
        return done.load() && !chosen.empty();
    });
    // Joining comes before the assertion because a failed ASSERT returns at once, and destroying a
    // std::thread that is still joinable terminates the program.
    host.join();
    ASSERT_TRUE(finished);

    ASSERT_TRUE(pixmap);
    EXPECT_EQ(pixmap->argb, (std::vector<uint8_t>{0x40, 0x10, 0x20, 0x30}))
        << "ARGB, network order";
    EXPECT_EQ(tooltip, "Tip two");
    EXPECT_EQ(item_is_menu, false) << "a left click must activate, not open the menu";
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
    // The reported rectangle is centred on the activation point, so its middle must give back 1800
    // and 1060 whatever its size is.
    EXPECT_EQ(r.x + int32_t(r.width / 2), 1800);
    EXPECT_EQ(r.y + int32_t(r.height / 2), 1060);
    // The rectangle from the last click is also what tray_rect reports afterwards.
    EXPECT_EQ(app.tray_rect("vpn"), r);
    EXPECT_EQ(chosen, std::vector<std::string>{"toggle"});
}

// A desktop may start its tray host after the client: the icon registers once it appears.
TEST(GtkTray, WithoutAWatcherTheTrayIsUnavailableUntilOneStarts) {
    if (!use_private_session_bus())
        GTEST_SKIP() << "needs dbus-daemon";
    auto harness = make_harness();
    if (auto reason = harness->unavailable())
        GTEST_SKIP() << *reason;
    auto built = harness->build(test_config(), {});
    ASSERT_TRUE(built.has_value());
    auto runtime = built.release_value();
    TrayDesc desc{"vpn", RgbaImage{1, 1, {1, 2, 3, 4}}, "Tip", {}, false};
    ASSERT_TRUE(runtime->app().build_tray(desc).has_value());
    // The condition is never true, so this pumps for the whole 200 ms and gives a false
    // registration time to show itself. The result is expected to be false and is not checked.
    harness->pump_until(
        *runtime, [] { return false; }, std::chrono::milliseconds(200));
    EXPECT_FALSE(runtime->app().tray_available());
    // Two separate refusals: a known id with an empty picture, then a good picture for an id that
    // was never built.
    EXPECT_TRUE(runtime->app().set_tray_icon("vpn", RgbaImage{}).is_error());
    EXPECT_TRUE(runtime->app().set_tray_icon("other", desc.icon).is_error());

    // build_tray is not called again, so the icon built earlier has to register with the new
    // watcher by itself.
    FakeTrayWatcher watcher;
    EXPECT_TRUE(harness->pump_until(
        *runtime, [&] { return runtime->app().tray_available(); }, std::chrono::seconds(20)));
    EXPECT_FALSE(watcher.service().empty());
}

}  // namespace
}  // namespace vpn::webview::testing
