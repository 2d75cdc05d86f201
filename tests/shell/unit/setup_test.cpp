// The setup step and the web views' health and page-load reports.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "shell/publish.h"
#include "shell/quit_state.h"
#include "shell/setup.h"
#include "shell/tray_icons.h"
#include "shell/windows.h"

namespace vpn::shell::testing {
namespace {

using namespace std::chrono_literals;

// Builds a whole journal entry for comparison. The value key is present even when no value is
// given, as an explicit null, so an entry that lacks the key or carries another one doesn't
// compare equal.
Json record(std::string_view event, std::string_view stage, Json value = nullptr) {
    return Json{{"event", event}, {"stage", stage}, {"value", std::move(value)}};
}

class Setup : public AppTest {};

TEST_F(Setup, RecordsReadinessFirstThenBuildsTheTrayAndRegistersItsStates) {
    ASSERT_TRUE(start().has_value());
    ASSERT_FALSE(journal().empty());
    // Comparing the front entry means setup may journal nothing ahead of this checkpoint.
    EXPECT_EQ(journal().front(), record("startupCheckpoint", "frameworkReady"));

    auto tray = app().tray("vpn");
    ASSERT_TRUE(tray.has_value());
    EXPECT_EQ(tray->desc.tooltip, "Талво VPN");
    EXPECT_FALSE(tray->desc.menu_on_left_click);
    // Each tuple holds id, text, enabled and separator. Separators are expected with empty id and
    // text but with enabled set to true.
    const std::vector<std::tuple<std::string, std::string, bool, bool>> menu = {
        {"status", "Талво VPN", false, false},
        {"toggle", "Connect", true, false},
        {"", "", true, true},
        {"open", "Open Талво VPN", true, false},
        {"settings", "Settings…", true, false},
        {"", "", true, true},
        {"quit", "Quit Талво VPN", true, false}};
    // Must stop the test on a mismatch, because the loop indexes the tray's menu by the expected
    // size.
    ASSERT_EQ(tray->desc.menu.size(), menu.size());
    for (size_t i = 0; i < menu.size(); ++i) {
        const auto& entry = tray->desc.menu[i];
        EXPECT_EQ(std::tuple(entry.id, entry.text, entry.enabled, entry.separator), menu[i]) << i;
    }

    EXPECT_NE(app().try_state<Ui>(), nullptr);
    EXPECT_NE(app().try_state<TrayState>(), nullptr);
    EXPECT_EQ(app().state<QuitState>().phase.load(), QuitPhase::Running);
    EXPECT_EQ(count_calls("main.set_shadow"), 0) << "not Windows 10";
    EXPECT_EQ(sleeps().size(), 1u) << "the poller runs";
}

TEST_F(Setup, TheOffPictureFollowsTheThemeAndThePrimaryMonitorsScale) {
    struct Case {
        bool light;
        std::vector<webview::Monitor> monitors;
        double scale;
    };
    const webview::Monitor hidpi{{0, 0, 3840, 2160}, {0, 0, 3840, 2100}, 2.0};
    // With an empty monitor list the scale is expected to fall back to 1.0.
    const std::vector<Case> cases = {
        {true, {hidpi}, 2.0}, {false, {hidpi}, 2.0}, {true, {}, 1.0},  // no monitor to read
    };
    for (const auto& c : cases) {
        // The picture is chosen during start, so each case needs its own app, with theme and
        // monitors set beforehand.
        ExtraApp fresh;
        fresh.services_->system_uses_light_theme = [&] { return c.light; };
        fresh.options_.monitors = c.monitors;
        ASSERT_TRUE(fresh.start().has_value());
        auto tray = fresh.app().tray("vpn");
        ASSERT_TRUE(tray.has_value());
        // The expected icon comes from the same loader, so this checks which theme and scale setup
        // picks, not what the image looks like.
        auto want = load_tray_icon("off", c.light, c.scale).value();
        EXPECT_EQ(tray->desc.icon.width, want.width);
        EXPECT_EQ(tray->desc.icon.pixels, want.pixels) << c.light << " " << c.scale;
    }
}

TEST_F(Setup, TheShadowGoesOnlyOnWindows10AndItsFailureIsFatal) {
    struct Case {
        std::string version;
        int shadow_calls;
    };
    // Windows 11 also reports 10.0 as its version, so only the build number tells the two apart:
    // 19045 is Windows 10, 22000 is the first Windows 11 release.
    for (const auto& c : std::vector<Case>{{"10.0.19045", 1}, {"10.0.22000", 0}}) {
        ExtraApp fresh;
        fresh.system_.set_os_version(c.version);
        ASSERT_TRUE(fresh.start().has_value());
        EXPECT_EQ(fresh.count_calls("main.set_shadow"), c.shadow_calls) << c.version;
    }
    // Without a Windows 10 version the shadow call would not be made and the failure armed below
    // would never be reached.
    system_.set_os_version("10.0.19045");
    auto failed =
        start([](FakeApp& app) { app.fail("main.set_shadow", ErrorCode{"unsupported"}); });
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().text(), "unsupported");
}

TEST_F(Setup, AFailedTrayFailsTheSetup) {
    auto failed =
        start([](FakeApp& app) { app.fail("build_tray", ErrorCode{"tray icon failed"}); });
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().text(), "tray icon failed");
}

TEST_F(Setup, StartsTheLongRunningTasksAndHandlesItsOwnRedirect) {
    std::vector<std::string> started;
    // The three hooks are replaced before start and only note their names, so the list proves both
    // that each ran once and in which order.
    process_->start_agent_integration = [&](std::shared_ptr<webview::App>) {
        started.push_back("agent");
    };
    process_->start_diagnostic_reporter = [&](std::shared_ptr<webview::App>) {
        started.push_back("reporter");
    };
    process_->start_development_tasks = [&](std::shared_ptr<webview::App>) {
        started.push_back("development");
    };
    args_ = {"vpn-desktop", "--background", "com.talvovpn.desktop://open"};
    ASSERT_TRUE(start().has_value());
    EXPECT_EQ(started, (std::vector<std::string>{"agent", "reporter", "development"}));
    EXPECT_EQ(started_tasks_.load(), 2) << "the poller and one sign-in completion";
    // The completion ends with a status request of its own, beside the poller's first.
    EXPECT_EQ(host_requests("status").size(), 2u);
}

class Health : public AppTest {
protected:
    // A fatal failure here makes GoogleTest skip the test body. Startup has already written to the
    // journal by then, so the tests compare only entries after a mark.
    void SetUp() override { ASSERT_TRUE(start().has_value()); }
};

TEST_F(Health, AnEndedWebProcessIsRecordedAndReloadedAtMostOncePerGuard) {
    open_window("settings");
    auto journal_from = [&](size_t index) {
        // Keeps one copy of the journal so that both iterators belong to the same container. The
        // index must not exceed its size.
        auto all = journal();
        return std::vector<Json>(all.begin() + index, all.end());
    };
    // Taken after the settings window opens, so that window's own entries stay out of the
    // comparison.
    size_t mark = journal().size();
    app().terminate_content("main", 3);
    settle();
    // The pageLoad entry comes from the reload, and the 3 is the reason passed to
    // terminate_content.
    EXPECT_EQ(journal_from(mark), (std::vector<Json>{record("uiEvent", "uiContentTerminated", 3),
                                                     record("startupCheckpoint", "pageLoad")}));
    EXPECT_EQ(count_calls("main.reload"), 1);

    // A page that ends its process again while loading is not reloaded in a loop.
    monotonic_.advance(9s);
    mark = journal().size();
    app().terminate_content("main", 3);
    settle();
    // Nine seconds after the first reload the ending is still recorded, but no pageLoad follows
    // because the page isn't reloaded.
    EXPECT_EQ(journal_from(mark), (std::vector<Json>{record("uiEvent", "uiContentTerminated", 3)}));
    EXPECT_EQ(count_calls("main.reload"), 1);

    // Each window has its own bound, and the bound passes.
    app().terminate_content("settings", 1);
    settle();
    EXPECT_EQ(count_calls("settings.reload"), 1);
    // Brings the clock to 9 + 1 = 10 seconds after main's first reload, which is enough for
    // another. The refused attempt at 9 seconds must therefore not restart the guard, or only one
    // second would have passed.
    monotonic_.advance(1s);
    app().terminate_content("main", 2);
    settle();
    EXPECT_EQ(count_calls("main.reload"), 2);
}

TEST_F(Health, FailedNavigationsAndPageLoadsOfEveryWindowAreRecorded) {
    // Taken before the window opens, so its page load counts here. The exact two-entry list also
    // shows that a failed navigation causes no further page load.
    size_t mark = journal().size();
    open_window("welcome");
    app().fail_navigation("welcome", 7);
    settle();
    auto all = journal();
    EXPECT_EQ(std::vector<Json>(all.begin() + mark, all.end()),
              (std::vector<Json>{record("startupCheckpoint", "pageLoad"),
                                 record("uiEvent", "navigationFailure", 7)}));
}

}  // namespace
}  // namespace vpn::shell::testing
