/*
 * Checks how the shell places, sizes, shows and closes its windows, run against a fake app instead
 * of a real desktop. A test sets up monitors, an icon rectangle or an onboarding record, calls the
 * shell's functions, then reads the window's state or compares how often a named framework call
 * was made. A new window asked for through show_surface is looked up after settle(), and it stays
 * hidden until fit_window gives it a size or the timer armed at its build fires. Several tests
 * depend on that order.
 */
#include <cmath>
#include <limits>
#include <thread>

#include "shell_fixture.h"
#include "webview/errors.h"

namespace vpn::shell::testing {
namespace {

using namespace std::chrono_literals;
using webview::Window;

// Bounds, work area and scale. The work area ends 40 px above the screen's bottom, so a popover
// 440 px high with a 12 px margin has its top at 1040 - 12 - 440 = 588.
const Monitor kLaptop{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0};

// The icon's 24 x 24 square around a point, as the tray reports it.
Rect icon_at(int32_t x, int32_t y) {
    // icon_at(1800, 1060) gives {1788, 1048, 24, 24}. A popover 380 px wide centred on that point
    // would start at 1800 - 190 = 1610.
    return Rect{x - 12, y - 12, 24, 24};
}

class WindowsTest : public ShellTest {
protected:
    std::shared_ptr<Window> window(std::string_view label) { return app().window(label); }
    // The result is null when the build failed. Otherwise the window is there but still hidden, as
    // no page has asked for a size yet.
    std::shared_ptr<Window> built(std::string_view label) {
        show_surface(app(), label);
        settle();
        return window(label);
    }
    // Both this helper and the next dereference the lookup and unwrap the result, so the label
    // must name a window that exists.
    Rect outer(std::string_view label) { return window(label)->outer_rect().value(); }
    bool visible(std::string_view label) { return window(label)->is_visible().value(); }
};

// The expected x is the icon's centre less half the popover's width, kept 12 logical px inside the
// work area; y keeps the same margin from the edge where the taskbar lies. In the first case 1610
// is too far right and becomes 1920 - 12 - 380 = 1528.
TEST_F(WindowsTest, PopoverPlacement) {
    struct Case {
        const char* name;
        std::vector<Monitor> monitors;
        // Index into monitors. The case outside every monitor sets it to 1, which shows that the
        // fallback is the primary monitor and not the first in the list.
        size_t primary;
        std::optional<Rect> tray;     // the framework's rectangle of the icon
        std::optional<Rect> clicked;  // the rectangle of the last click
        std::pair<int32_t, int32_t> at;
    };
    // Negative coordinates: -700 - 190 = -890 fits as it is, while -1270 - 190 = -1460 is pulled
    // in to -1280 + 12 = -1268.
    const Monitor left{{-1280, 0, 1280, 1024}, {-1280, 0, 1280, 984}, 1.0};
    const Monitor top_bar{{0, 0, 1920, 1080}, {0, 40, 1920, 1040}, 1.0};
    // At 1.5 the popover is 570 x 660 physical px and the margin 18, so the corner is at 2880 - 18
    // - 570 = 2292 and 1560 - 18 - 660 = 882.
    const Monitor hidpi{{0, 0, 2880, 1620}, {0, 0, 2880, 1560}, 1.5};
    // At 1.25 the width is 475 px, an odd number, so centring lands on a half: 1012 - 237.5 =
    // 774.5, expected as 775.
    const Monitor quarter{{0, 0, 2400, 1350}, {0, 0, 2400, 1300}, 1.25};
    // The same half on the negative side: -999 - 237.5 = -1236.5 must become -1237. Adding 0.5 and
    // taking the floor would give -1236.
    const Monitor quarter_left{{-2400, 0, 2400, 1350}, {-2400, 0, 2400, 1300}, 1.25};
    const std::vector<Case> cases = {
        {"beside the icon", {kLaptop}, 0, icon_at(1800, 1060), std::nullopt, {1528, 588}},
        {"no icon rectangle", {kLaptop}, 0, std::nullopt, std::nullopt, {1528, 588}},
        {"last click", {kLaptop}, 0, std::nullopt, icon_at(900, 1060), {710, 588}},
        {"icon before click", {kLaptop}, 0, icon_at(900, 1060), icon_at(300, 1060), {710, 588}},
        {"taskbar on top", {top_bar}, 0, icon_at(1800, 20), std::nullopt, {1528, 52}},
        {"second monitor left", {kLaptop, left}, 0, icon_at(-700, 1000), std::nullopt, {-890, 532}},
        {"left edge clamp", {kLaptop, left}, 0, icon_at(-1270, 1000), std::nullopt, {-1268, 532}},
        {"outside every monitor",
         {left, kLaptop},
         1,
         icon_at(5000, 5000),
         std::nullopt,
         {1528, 588}},
        {"scale 1.5", {hidpi}, 0, icon_at(2700, 1590), std::nullopt, {2292, 882}},
        {"half up", {quarter}, 0, icon_at(1012, 1320), std::nullopt, {775, 735}},
        {"half away from zero",
         {quarter_left, quarter},
         1,
         icon_at(-999, 1320),
         std::nullopt,
         {-1237, 735}},
    };
    auto main = window("main");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Monitors and both rectangles are set on each pass, empty ones included, so no case
        // inherits a value from the one before.
        app().set_monitors(c.monitors, c.primary);
        app().set_tray_rect("vpn", c.tray);
        ui().tray_rect.set(c.clicked);
        position_popover(app(), *main, 380, 440);
        Rect placed = outer("main");
        EXPECT_EQ(std::pair(placed.x, placed.y), c.at);
    }

    // Without any monitor the window stays where it is.
    app().set_monitors({}, 0);
    // The cases above have moved the window already, so the count is compared with its value here
    // and not with zero.
    int moves = count_calls("main.set_position");
    position_popover(app(), *main, 380, 440);
    EXPECT_EQ(count_calls("main.set_position"), moves);
}

TEST_F(WindowsTest, ShowPopoverPlacesShowsAndFocuses) {
    app().set_tray_rect("vpn", icon_at(900, 1060));
    show_popover(app());
    // No size is passed to show_popover: 380 x 440 is the size the window has before any fit.
    EXPECT_EQ(outer("main"), (Rect{710, 588, 380, 440}));
    EXPECT_TRUE(visible("main"));
    EXPECT_TRUE(window("main")->is_focused().value());
    hide_popover(app());
    EXPECT_FALSE(visible("main"));
}

TEST_F(WindowsTest, FitSizesWithinLimits) {
    auto settings = built("settings");
    ASSERT_TRUE(settings);
    struct Case {
        double requested;
        double height;
    };
    // The default monitor: 1040 px of work area, a 32 px frame.
    for (auto [requested, height] : std::vector<Case>{{100, 160}, {1000, 760}, {300.2, 301}}) {
        // 100 is raised to 160, 1000 is cut to 760 and 300.2 is rounded up to 301. The monitor
        // would allow 1040 - 32 - 24 = 984, so 760 is a limit of its own.
        ASSERT_TRUE(fit_window(app(), *settings, requested).has_value()) << requested;
        EXPECT_EQ(settings->inner_rect()->height, height) << requested;
        EXPECT_EQ(settings->inner_rect()->width, 720u) << "other windows keep their width";
    }
    // Comparisons with NaN are false, so clamping to the limits would not catch it; both values
    // have to be refused outright.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_EQ(fit_window(app(), *settings, bad).error(), codes::forbidden);
    // The height is acceptable here, so the refusal comes from trusted_ alone. It is set back
    // because the next check has to get as far as the window operation.
    trusted_ = false;
    EXPECT_EQ(fit_window(app(), *settings, 300).error(), codes::forbidden);
    trusted_ = true;

    // A failing window operation answers with the framework's error.
    app().fail("settings.current_monitor", webview::errors::window_failed);
    EXPECT_EQ(fit_window(app(), *settings, 300).error(), webview::errors::window_failed);
}

TEST_F(WindowsTest, FitBelowOnePixelSetsNoSize) {
    // The scale of 1.5 puts an odd logical height on half a physical pixel, so the stored size
    // differs slightly from the one asked for.
    app().set_monitors({Monitor{{0, 0, 2880, 1620}, {0, 0, 2880, 1560}, 1.5}}, 0);
    auto settings = built("settings");
    ASSERT_TRUE(fit_window(app(), *settings, 301).has_value());
    // Taken after the first fit, so that only what the repeated request does is measured.
    int sizes = count_calls("settings.set_size_logical");
    // 301 logical px are 451.5 physical, stored as 452: a third of a pixel off, left alone.
    ASSERT_TRUE(fit_window(app(), *settings, 301).has_value());
    EXPECT_EQ(count_calls("settings.set_size_logical"), sizes);
}

// The frame height reaches the fake through its options at construction, hence a fixture of its
// own. The low work area and thick frame bring the monitor's limit down to 636, below the fixed
// 760, so that it decides. The 24 px taken off besides the frame are two margins of 12.
struct TallFrame : ShellTest {
    TallFrame()
        : ShellTest(webview::fake::FakeOptions{
              .monitors = {Monitor{{0, 0, 1920, 1080}, {0, 0, 1920, 700}, 1.0}},
              .frame_height = 40}) {}
};

TEST_F(TallFrame, HeightLimitLeavesRoomForTheFrame) {
    show_surface(app(), "settings");
    settle();
    auto settings = app().window("settings");
    ASSERT_TRUE(fit_window(app(), *settings, 1000).has_value());
    EXPECT_EQ(settings->inner_rect()->height, 636u) << "floor(700 - 40 - 24)";
}

TEST_F(WindowsTest, FirstFitCentresAndShowsAWindowBuiltOnDemand) {
    auto welcome = built("welcome");
    ASSERT_TRUE(welcome);
    EXPECT_FALSE(visible("welcome"));
    show_surface(app(), "welcome");
    EXPECT_FALSE(visible("welcome")) << "hidden until its page asks for a size";

    // This one call sizes, centres, shows and focuses the window; the show_surface before it did
    // none of that visibly.
    ASSERT_TRUE(fit_window(app(), *welcome, 500).has_value());
    EXPECT_TRUE(visible("welcome"));
    EXPECT_TRUE(welcome->is_focused().value());
    // Centred in the work area with its 32 px frame: (1920 - 480) / 2, (1040 - 532) / 2.
    EXPECT_EQ(outer("welcome"), (Rect{720, 254, 480, 532}));

    // The timer armed at the build finds nothing left to show.
    int shows = count_calls("welcome.show");
    fire_timers();
    EXPECT_EQ(count_calls("welcome.show"), shows);
}

TEST_F(WindowsTest, AWindowWhosePageNeverFitsIsShownWhenTheTimerFires) {
    auto settings = built("settings");
    // The build arms a single timer, the fallback for a page that never asks for a size.
    EXPECT_EQ(armed_timers(), 1u);
    EXPECT_FALSE(visible("settings"));
    fire_timers();
    EXPECT_TRUE(visible("settings"));
    EXPECT_TRUE(settings->is_focused().value());
    // From now on the window opens at once.
    settings->hide().value();
    show_surface(app(), "settings");
    EXPECT_TRUE(visible("settings"));
}

TEST_F(WindowsTest, CompletedOnboardingShrinksAroundItsCentreInsideTheWorkArea) {
    // At 1.3 the 480 x 400 logical px are 624 x 520 physical, and the 32 px frame grows from 41.6
    // to 42, which gives the outer height of 562 expected below.
    app().set_monitors({Monitor{{0, 0, 2496, 1404}, {0, 0, 2496, 1352}, 1.3}}, 0);
    auto welcome = built("welcome");
    ASSERT_TRUE(fit_window(app(), *welcome, 400).has_value());
    ASSERT_TRUE(welcome->set_position(1800, 780).has_value());
    Rect before = outer("welcome");
    ASSERT_EQ(before, (Rect{1800, 780, 624, 562}));

    // Changing the record does not touch the window. The narrow layout without a frame is applied
    // by the next fit_window call that succeeds.
    ui().onboarding.with([](OnboardingRecord& record) { record.onboarding_complete = true; });

    // A failed decoration change leaves the layout flag as it was.
    app().fail("welcome.set_decorations", webview::errors::window_failed);
    // The injected failure is used up by this call: the fit further down gets past the
    // decorations, and it tries the change again because the flag is still false.
    EXPECT_EQ(fit_window(app(), *welcome, 600).error(), webview::errors::window_failed);
    EXPECT_FALSE(ui().welcome_compact.get());
    EXPECT_TRUE(welcome->is_decorated().value());

    ASSERT_TRUE(fit_window(app(), *welcome, 600).has_value());
    EXPECT_TRUE(ui().welcome_compact.get());
    EXPECT_FALSE(welcome->is_decorated().value());
    // 340 x 600 logical are 442 x 780 physical. Centred on the old centre that gives
    // x = 1800 + (624 - 442) / 2 = 1891 and y = 780 + (562 - 780) / 2 = 671, which the margin of
    // round(12 * 1.3) = 16 pulls up to 1352 - 16 - 780 = 556.
    EXPECT_EQ(outer("welcome"), (Rect{1891, 556, 442, 780}));
}

TEST_F(WindowsTest, FittingThePopoverPlacesItBesideTheIcon) {
    auto main = window("main");
    app().set_tray_rect("vpn", icon_at(900, 1060));
    ASSERT_TRUE(fit_window(app(), *main, 300).has_value());
    // The bottom edge stays at 1040 - 12 = 1028, so a height of 300 puts the top at 728, lower
    // than the 588 of the taller popover.
    EXPECT_EQ(outer("main"), (Rect{710, 728, 380, 300}));
    int moves = count_calls("main.set_position");
    ASSERT_TRUE(fit_window(app(), *main, 300).has_value());
    EXPECT_EQ(count_calls("main.set_position"), moves) << "unchanged size, unchanged place";
}

TEST_F(WindowsTest, ConcurrentRequestsBuildOnceAndAFailedBuildIsRetried) {
    std::thread first([&] { show_surface(app(), "settings"); });
    std::thread second([&] { show_surface(app(), "settings"); });
    first.join();
    second.join();
    settle();
    // By now the window exists, so this third request has to find it and build nothing.
    show_surface(app(), "settings");
    settle();
    EXPECT_EQ(count_calls("build_window:settings"), 1);

    app().fail("build_window", webview::errors::window_failed);
    show_surface(app(), "welcome");
    settle();
    EXPECT_FALSE(window("welcome"));
    // The failed build must leave nothing pending. The request after it then builds again, and the
    // final count of 2 includes the failed attempt.
    EXPECT_TRUE(ui().pending_windows.get().empty());
    show_surface(app(), "welcome");
    settle();
    EXPECT_TRUE(window("welcome"));
    EXPECT_EQ(count_calls("build_window:welcome"), 2);
}

TEST_F(WindowsTest, WindowsTenRoundsFramelessWindows) {
    system_.set_os_version("10.0.19045");
    ASSERT_TRUE(fit_window(app(), *window("main"), 300).has_value());
    app().drain();
    EXPECT_GE(count_calls("main.set_round_region"), 1);

    // The height goes from 300 to 500 between the halves, so this fit does resize the window, and
    // an unchanged count comes from the version alone.
    system_.set_os_version("10.0.22000");
    int regions = count_calls("main.set_round_region");
    ASSERT_TRUE(fit_window(app(), *window("main"), 500).has_value());
    app().drain();
    EXPECT_EQ(count_calls("main.set_round_region"), regions);
}

// Under 10.0 the build number decides, and 21999 and 22000 pin the boundary. The longest number
// fits no built-in integer and must be refused, not wrapped into a value that passes.
TEST(WindowsTen, IsReadFromTheVersionText) {
    struct Case {
        std::string_view version;
        bool windows_10;
    };
    for (const auto& c : std::vector<Case>{
             {"10.0.19045", true},
             {"10.0.21999", true},
             {"10.0.22000", false},
             {"6.1.0", false},
             // Not the three numbers the system layer writes: no Windows 10.
             {"", false},
             {"10.0", false},
             {"10.0.19045.1", false},
             {"10.0.19045x", false},
             {"10..19045", false},
             {"10.0.-1", false},
             {"10.0.99999999999999999999999", false},
         }) {
        EXPECT_EQ(is_windows_10(c.version), c.windows_10) << c.version;
    }
}

TEST_F(WindowsTest, ClosingHidesOurWindowsAndDismissesOnboarding) {
    built("settings");
    built("welcome");
    for (const char* label : {"main", "settings", "welcome"}) {
        // Built windows are still hidden, so each is shown first; without that the check that
        // closing hides it would prove nothing.
        window(label)->show().value();
        app().request_close(label);
    }
    settle();
    for (const char* label : {"main", "settings", "welcome"}) {
        ASSERT_TRUE(window(label)) << label << " must survive its close button";
        EXPECT_FALSE(visible(label)) << label;
    }
    EXPECT_EQ(ui().onboarding.get().stage, OnboardingStage::Dismissed);
    // Three windows were closed, yet the onboarding is cancelled once.
    EXPECT_EQ(onboarding_cancels_, 1);
    auto events = app().page_events("main");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (std::pair<std::string, Json>{"onboarding-dismissed", nullptr}));

    // A window of any other label closes for real.
    ASSERT_TRUE(
        app()
            .build_window({.label = "probe", .url = "index.html", .title = "Probe"}, std::nullopt)
            .has_value());
    app().request_close("probe");
    app().drain();
    EXPECT_FALSE(window("probe"));
}

TEST_F(WindowsTest, LosingTheFocusHidesTheVisiblePopover) {
    built("settings");
    // Hidden: nothing to do, and no auto-hide instant.
    app().present("settings");
    app().drain();
    EXPECT_FALSE(ui().popover_hidden_at.get());

    show_popover(app());
    app().drain();
    // Moves the clock on from the moment of showing, so that the recorded instant can be told
    // apart as that of the focus loss.
    monotonic_.advance(5s);
    app().present("settings");
    app().drain();
    EXPECT_FALSE(visible("main"));
    EXPECT_EQ(ui().popover_hidden_at.get(), monotonic_.peek());
}

TEST_F(WindowsTest, PrimarySurfaceFollowsTheOnboardingStage) {
    ui().onboarding.set({"signedOut", false, OnboardingStage::Active});
    show_primary_surface(app());
    settle();
    EXPECT_TRUE(window("welcome")) << "onboarding under way: the welcome window";
    EXPECT_FALSE(visible("main"));
    // The fit makes the welcome window visible, which the next part needs in order to see it being
    // hidden.
    fit_window(app(), *window("welcome"), 400).value();
    ASSERT_TRUE(visible("welcome"));

    // Completed onboarding is closed on the way to the popover.
    ui().onboarding.set({"connected", true, OnboardingStage::Active});
    show_primary_surface(app());
    EXPECT_TRUE(visible("main"));
    EXPECT_FALSE(visible("welcome"));
    EXPECT_EQ(ui().onboarding.get().stage, OnboardingStage::Dismissed);
    EXPECT_EQ(app().page_events("welcome").back().first, "onboarding-dismissed");

    // Not complete: close_completed_onboarding leaves everything alone.
    ui().onboarding.set({"signedOut", false, OnboardingStage::Dismissed});
    window("welcome")->show().value();
    // The stage is Dismissed already and the window still stays: it is the missing completion that
    // keeps it open.
    close_completed_onboarding(app());
    EXPECT_TRUE(visible("welcome"));
}

}  // namespace
}  // namespace vpn::shell::testing
