// The in-memory backend's own driver and injected faults, which the shell's tests lean on.
#include <gtest/gtest.h>

#include "conformance/harness.h"
#include "webview/errors.h"
#include "webview/fake/fake_backend.h"

namespace vpn::webview::fake {
namespace {

// The right monitor starts at x 1920, where the left one ends. At scale 1.5 its 2880 by 1620
// pixels are 1920 by 1080 logical ones, so the two differ in scale but not in logical size.
const Monitor left_monitor{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0};
const Monitor right_monitor{{1920, 0, 2880, 1620}, {1920, 0, 2880, 1560}, 1.5};

// Building and changing the tray take effect at once, but clicks are queued and reach the handlers
// in drain, in the order they were made.
TEST(FakeBackend, TrayMenuAndClicksReachTheHandlers) {
    std::vector<std::string> seen;
    Handlers handlers;
    handlers.tray_event = [&](App&, const TrayClick& click) {
        seen.push_back("click:" + std::to_string(click.rect.x));
    };
    handlers.menu_event = [&](App&, const std::string& id) { seen.push_back("menu:" + id); };
    auto runtime = build_fake_runtime(testing::test_config(), handlers).release_value();
    FakeApp& app = runtime->fake();

    TrayDesc desc{"vpn", RgbaImage{1, 1, {1, 2, 3, 4}}, "Tip", {{"toggle", "Connect"}}, false};
    // An empty picture is refused when the tray is built. The id differs from the one used below,
    // so the later tray_exists error can come only from the second build of "vpn".
    EXPECT_TRUE(app.build_tray(TrayDesc{"bad", RgbaImage{}, "", {}, false}).is_error());
    ASSERT_TRUE(app.build_tray(desc).has_value());
    EXPECT_EQ(app.build_tray(desc).error(), errors::tray_exists);
    ASSERT_TRUE(app.set_menu_text("toggle", "Disconnect").has_value());
    EXPECT_EQ(app.menu_text("toggle"), "Disconnect");
    EXPECT_EQ(app.set_menu_text("nope", "x").error(), errors::menu_item_not_found);
    ASSERT_TRUE(app.set_tray_tooltip("vpn", "Tip 2").has_value());
    EXPECT_EQ(app.tray("vpn")->desc.tooltip, "Tip 2");
    EXPECT_EQ(app.set_tray_tooltip("other", "x").error(), errors::tray_not_found);

    // A tray has no rectangle until one is set, and that is reported as nullopt rather than as a
    // rectangle of zeros.
    EXPECT_EQ(app.tray_rect("vpn"), std::nullopt);
    app.set_tray_rect("vpn", Rect{1800, 1040, 24, 24});
    EXPECT_EQ(app.tray_rect("vpn"), (Rect{1800, 1040, 24, 24}));

    // The click brings its own rectangle with x 7, unlike the 1800 set above, so "click:7" proves
    // that the handler gets the click's rectangle and not the stored one.
    app.click_tray(TrayClick{"vpn", TrayClick::Button::Left, true, false, {7, 0, 1, 1}});
    app.click_menu("toggle");
    EXPECT_TRUE(seen.empty()) << "nothing runs before the main thread does";
    app.drain();
    EXPECT_EQ(seen, (std::vector<std::string>{"click:7", "menu:toggle"}));
}

// Each handler writes a short text into one shared list, so a single comparison checks the
// content, the order and the absence of extra events.
TEST(FakeBackend, NavigationAndTrayFactsReachTheHandlers) {
    std::vector<std::string> seen;
    Handlers handlers;
    handlers.page_load = [&](App&, Window& window) {
        seen.push_back("load:" + window.label() + ":" + window.current_url().value());
    };
    handlers.health = [&](App&, Window& window, const WebviewHealth& health) {
        if (health.kind == WebviewHealth::Kind::NavigationFailed)
            seen.push_back("failed:" + window.label() + ":" + std::to_string(health.value));
    };
    auto runtime = build_fake_runtime(testing::test_config(), handlers).release_value();
    FakeApp& app = runtime->fake();
    // Draining and clearing first drops whatever start-up has queued, so the list below holds just
    // the effects of the calls that follow.
    app.drain();
    seen.clear();

    app.navigate("main", "app://localhost/other.html");
    // The error code passes through unchanged as the health value, here -7.
    app.fail_navigation("main", -7);
    // A label without a window adds no entry to the list and does not disturb the events queued
    // before it.
    app.navigate("nowhere", "app://localhost/");
    app.drain();
    EXPECT_EQ(seen,
              (std::vector<std::string>{"load:main:app://localhost/other.html", "failed:main:-7"}));

    // The fake's tray counts as available from the start; a test that needs a desktop without one
    // has to switch it off.
    EXPECT_TRUE(app.tray_available());
    app.set_tray_available(false);
    EXPECT_FALSE(app.tray_available());
}

TEST(FakeBackend, InjectedFaultsFailOnceAndCallsAreRecorded) {
    auto runtime = build_fake_runtime(testing::test_config(), {}).release_value();
    FakeApp& app = runtime->fake();
    auto main = app.window("main");
    // A fault is keyed by the name of the call, with the window's label in front for window
    // methods: "main.show" here, plain "build_window" below. It is used up by the first matching
    // call, so the second show succeeds.
    app.fail("main.show", errors::window_failed);
    EXPECT_EQ(main->show().error(), errors::window_failed);
    EXPECT_TRUE(main->show().has_value());
    app.fail("build_window", errors::window_failed);
    EXPECT_TRUE(app.build_window(*app.window_desc("settings"), std::nullopt).is_error());
    // A failed build must leave no half-made window behind under that label.
    EXPECT_EQ(app.window("settings"), nullptr);

    ASSERT_TRUE(app.services().reveal_file("/tmp/x.zip").has_value());
    // The answer has to be set before the dialog is asked for, since the fake gives it back
    // straight away.
    app.set_save_dialog_answer(std::optional<std::string>("/tmp/x.zip"));
    EXPECT_EQ(
        app.services().save_file_dialog(main.get(), "Save", "x.zip", {{"ZIP", {"zip"}}}).value(),
        "/tmp/x.zip");
    // The recorded call text holds the window, title and file name but not the filters, so those
    // are checked through the separate list of dialogs.
    ASSERT_EQ(app.save_dialogs().size(), 1u);
    EXPECT_EQ(app.save_dialogs()[0].filters, (std::vector<FileFilter>{{"ZIP", {"zip"}}}));

    // Calls are recorded as the name and its arguments joined by colons. The test searches for
    // them instead of comparing the whole list, because other calls are recorded as well.
    auto calls = app.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "reveal_file:/tmp/x.zip"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "save_file_dialog:main:Save:x.zip"),
              calls.end());
}

TEST(FakeBackend, GeometryFollowsTheMonitorUnderTheWindow) {
    FakeOptions options;
    options.monitors = {left_monitor, right_monitor};
    auto runtime = build_fake_runtime(testing::test_config(), {}, options).release_value();
    FakeApp& app = runtime->fake();
    auto main = app.window("main");

    EXPECT_EQ(app.monitor_from_point(2000, 10), right_monitor);
    EXPECT_EQ(app.monitor_from_point(-5, -5), left_monitor) << "outside every monitor: the primary";
    // Moving to x 2000 puts the window on the right monitor and so changes its scale to 1.5. The
    // size must be set after the move: 400 by 200 logical pixels then become 600 by 300 physical
    // ones.
    ASSERT_TRUE(main->set_position(2000, 100).has_value());
    EXPECT_EQ(main->scale_factor().value(), 1.5);
    ASSERT_TRUE(main->set_size_logical(400, 200).has_value());
    EXPECT_EQ(main->inner_rect().value(), (Rect{2000, 100, 600, 300}));
    EXPECT_EQ(main->current_monitor().value(), right_monitor);

    // A decorated window's outer rectangle includes its title bar.
    ASSERT_TRUE(main->set_decorations(true).has_value());
    EXPECT_EQ(main->outer_rect()->height, 300u + 48u);

    app.set_monitors({}, 0);
    EXPECT_EQ(app.primary_monitor(), std::nullopt);
    // Having no monitor is not an error: the call succeeds and the value it carries is nullopt.
    EXPECT_EQ(main->current_monitor().value(), std::nullopt);
}

}  // namespace
}  // namespace vpn::webview::fake
