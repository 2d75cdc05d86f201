/*
 * Drives the tray icon and its menu through the fake application and checks what becomes of the
 * popover, the windows and the host requests. Clicks and menu choices enter through the same
 * handlers the shell registers; their effects appear once the test drains the main thread, or
 * settles it where a task is spawned. The tables reuse one application, so each row first puts the
 * popover into a known state.
 */
#include "shell/tray.h"
#include "shell_fixture.h"
#include "webview/errors.h"

namespace vpn::shell::testing {
namespace {

using namespace std::chrono_literals;
using webview::TrayClick;

using TrayTest = ShellTest;

TEST_F(TrayTest, ReleasedLeftClicksToggleThePopoverWithTheReopenGuard) {
    enum class Outcome { Hides, Opens, Nothing };
    struct Case {
        const char* name;
        TrayClick::Button button;
        bool released;
        bool double_click;
        bool visible;
        // How long before the click the popover was hidden; empty means no hiding is on record.
        std::optional<std::chrono::milliseconds> hidden_ago;  // negative: recorded in the future
        bool query_fails;
        Outcome outcome;
    };
    using B = TrayClick::Button;
    // The guard covers clicks less than 350 ms after the popover was hidden: 349 ms does nothing,
    // 350 ms opens it. A time in the future also counts as just hidden. If the visibility query
    // fails, the popover is opened even though it was visible.
    const std::vector<Case> cases = {
        {"first click", B::Left, true, false, false, std::nullopt, false, Outcome::Opens},
        {"open popover", B::Left, true, false, true, std::nullopt, false, Outcome::Hides},
        {"just auto-hidden", B::Left, true, false, false, 349ms, false, Outcome::Nothing},
        {"guard elapsed", B::Left, true, false, false, 350ms, false, Outcome::Opens},
        {"later", B::Left, true, false, false, 400ms, false, Outcome::Opens},
        {"clock went back", B::Left, true, false, false, -5ms, false, Outcome::Nothing},
        {"visibility unknown", B::Left, true, false, true, std::nullopt, true, Outcome::Opens},
        {"press", B::Left, false, false, false, std::nullopt, false, Outcome::Nothing},
        {"double click", B::Left, true, true, false, std::nullopt, false, Outcome::Nothing},
        {"right", B::Right, true, false, false, std::nullopt, false, Outcome::Nothing},
        {"middle", B::Middle, true, false, true, std::nullopt, false, Outcome::Nothing},
    };
    const Rect before{1, 2, 3, 4};
    const Rect clicked{888, 1048, 24, 24};  // around (900, 1060)
    auto main = app().window("main");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ui().tray_rect.set(before);
        if (c.visible)
            show_popover(app());
        else
            hide_popover(app());
        // Moving the window to the origin makes placement observable: x stays 0 unless the click
        // positions the popover. This has to follow the show or hide above, as showing may place
        // the window too.
        main->set_position(0, 0).value();
        app().drain();
        std::optional<std::chrono::nanoseconds> hidden_at;
        if (c.hidden_ago)
            hidden_at = monotonic_.peek() - *c.hidden_ago;
        // Set after the popover has been shown or hidden, so the row's own value is the one the
        // click sees.
        ui().popover_hidden_at.set(hidden_at);
        // The click has to use up this failure, because is_visible is asked again below and must
        // answer then.
        if (c.query_fails)
            app().fail("main.is_visible", webview::errors::window_failed);

        app().click_tray(TrayClick{"vpn", c.button, c.released, c.double_click, clicked});
        app().drain();

        const bool acted = c.button == B::Left && c.released && !c.double_click;
        // A released single left click stores the icon's place even when the guard then suppresses
        // the popover. Other clicks leave the old rectangle alone.
        EXPECT_EQ(ui().tray_rect.get(), acted ? clicked : before);
        const bool visible = main->is_visible().value();
        switch (c.outcome) {
            case Outcome::Hides:
                EXPECT_FALSE(visible);
                break;
            case Outcome::Opens:
                EXPECT_TRUE(visible);
                // The popover is 380 wide and centred on the icon, whose middle is 888 + 12 = 900,
                // so its left edge is at 900 - 190 = 710.
                EXPECT_EQ(main->outer_rect()->x, 710) << "beside the clicked icon";
                break;
            case Outcome::Nothing:
                EXPECT_EQ(visible, c.visible);
                EXPECT_EQ(main->outer_rect()->x, 0);
                break;
        }
    }
}

TEST_F(TrayTest, ReopeningClosesACompletedOnboarding) {
    show_surface(app(), "welcome");
    settle();
    // The onboarding is complete but still active, and opening the popover from the tray is what
    // moves it to Dismissed.
    ui().onboarding.set({"connected", true, OnboardingStage::Active});
    app().click_tray(TrayClick{"vpn", TrayClick::Button::Left, true, false, Rect{}});
    app().drain();
    EXPECT_EQ(ui().onboarding.get().stage, OnboardingStage::Dismissed);
    EXPECT_TRUE(app().window("main")->is_visible().value());
}

TEST_F(TrayTest, MenuChoices) {
    // Neither the status line nor an unknown id may do anything: no host request, no window.
    app().click_menu("status");
    app().click_menu("unknown");
    settle();
    EXPECT_TRUE(host_requests().empty());
    EXPECT_FALSE(app().window("main")->is_visible().value());

    app().click_menu("open");
    app().drain();
    EXPECT_TRUE(app().window("main")->is_visible().value());

    app().click_menu("settings");
    settle();
    EXPECT_EQ(count_calls("build_window:settings"), 1);

    app().click_menu("quit");
    app().drain();
    // With the loop running, quit only asks it to end. The direct exit is left to the case without
    // a loop, tested at the end.
    EXPECT_EQ(count_calls("request_exit:0"), 1);
    EXPECT_EQ(count_calls("cleanup_and_exit:0"), 0);
}

TEST_F(TrayTest, ToggleFollowsTheLastPublishedStateAndPublishesTheOutcome) {
    struct Case {
        const char* name;
        const char* published_phase;
        const char* operation;
        Result<Json> outcome;
        bool published;
        bool shown;
    };
    auto outcome = [](uint64_t revision, const char* phase, Json error) {
        return Result<Json>(Json{{"revision", revision}, {"phase", phase}, {"error", error}});
    };
    // A published "disconnected" turns the toggle into connect; "connected" and "connecting" turn
    // it into disconnect. The popover opens only when something went wrong. A refusal is still a
    // state with an error in it, so it is published as well, while a failed call has no state to
    // publish.
    const std::vector<Case> cases = {
        {"connect", "disconnected", "connect", outcome(11, "connecting", nullptr), true, false},
        {"disconnect", "connected", "disconnect", outcome(21, "disconnected", nullptr), true,
         false},
        {"refused", "connecting", "disconnect", outcome(31, "connecting", "busy"), true, true},
        {"host error", "disconnected", "connect", Result<Json>(codes::unavailable), false, true},
    };
    uint64_t revision = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Steps of ten leave room for the outcome: the first row publishes 10 and the host answers
        // 11, which is newer. The next row's 20 is newer again.
        revision += 10;
        publish(Json{{"revision", revision}, {"phase", c.published_phase}});
        // A row that ended in an error has left the popover open, which would hide whether this
        // one opens it.
        hide_popover(app());
        // Counted after the publication above, so only the outcome of the toggle can add an event.
        size_t before_events = emitted().size();
        size_t before_requests = host_requests().size();
        host_ = [&](const Json&) { return c.outcome; };

        app().click_menu("toggle");
        settle();

        auto requests = host_requests();
        ASSERT_EQ(requests.size(), before_requests + 1);
        EXPECT_EQ(requests.back(), (Json{{"operation", c.operation}}));
        EXPECT_EQ(emitted().size(), before_events + (c.published ? 1 : 0));
        EXPECT_EQ(app().window("main")->is_visible().value(), c.shown);
    }
}

TEST_F(TrayTest, QuitWithoutALoopToTakeItEndsTheProcessAtOnce) {
    // In this style the child process runs the test binary afresh instead of continuing from a
    // fork, which matters because the fixture starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The returned handle keeps the application alive after its loop is gone. Quit must then end
    // the process itself with code 0, as a request to the loop would never be taken.
    EXPECT_EXIT(
        {
            auto ended = end_loop();
            on_tray_menu_event(*ended, "quit");
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vpn::shell::testing
