// The three windows with the product's page, fitted by the shell on the real framework: each one
// grows and shrinks to the height it is given, the page sees that size as its viewport, and the
// window stays inside the work area. ctest runs it on screens of its own (a small one, a large
// one, and one with a window manager and a panel); run alone, it uses the display it is given.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>

#include "shell/app_config.h"
#include "shell/gui/task_threads.h"
#include "shell/services.h"
#include "shell/windows.h"
#include "support/display/own_display.h"
#include "support/isolated_home.h"
#include "webview/gtk/driver/gtk_driver.h"
#include "webview/gtk/gtk_backend.h"

namespace vpn::shell {
namespace {

using webview::Answer;
using webview::App;
using webview::Json;
using webview::Rect;
using webview::Window;
using webview::gtk::pump_until;

[[maybe_unused]] auto* const kIsolatedHome =
    ::testing::AddGlobalTestEnvironment(new vpn::testing::IsolatedHome);

constexpr std::int64_t margin = 12;

Json host_state() {
    return Json{{"revision", 1},      {"phase", "disconnected"},
                {"language", "en"},   {"busy", false},
                {"error", nullptr},   {"platform", "windows"},
                {"access", "active"}, {"username", "alex@example.com"}};
}

class WindowFitting : public ::testing::Test {
protected:
    void SetUp() override {
        auto config = run_generated_context(embedded_assets());
        ASSERT_TRUE(config.has_value());
        webview::Handlers handlers;
        handlers.window_event = on_window_event;
        handlers.page_load = [this](App&, Window& window) {
            std::lock_guard lock(mutex_);
            loaded_.insert(window.label());
        };
        handlers.setup = [this](App& app) -> Result<void> {
            auto services = std::make_shared<Services>();
            services->is_trusted_caller = [](App&, Window&) { return true; };
            services->spawn = tasks_.spawner();
            services->run_after = [](std::chrono::milliseconds, std::function<void()>) {};
            manage_shell_states(app, services);
            return ok();
        };
        // The page's own fits are answered and left alone: the test decides the heights.
        handlers.command = [](App&, webview::Invocation call) {
            if (call.command == "host_request")
                call.resolver.resolve(host_state());
            else
                call.resolver.resolve(nullptr);
            return true;
        };
        auto built = webview::gtk::build_gtk_runtime(config.release_value(), handlers);
        ASSERT_TRUE(built.has_value()) << built.error();
        runtime_ = std::move(built).release_value();
        ASSERT_TRUE(loaded("main"));
    }

    void TearDown() override { tasks_.join(); }

    App& app() { return runtime_->app(); }

    // A page's first load starts its web process, which a busy machine can take a while to do.
    bool loaded(const std::string& label) {
        return pump_until(
            [&] {
                std::lock_guard lock(mutex_);
                return loaded_.contains(label);
            },
            std::chrono::seconds(60));
    }

    // The shell fits from a thread of its own, never the main one, which must keep serving.
    Result<void> fit(Window& window, double height) {
        std::optional<Result<void>> outcome;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            outcome = fit_window(app(), window, height);
            done = true;
        });
        pump_until([&] { return done.load(); });
        worker.join();
        return *outcome;
    }

    // The page's viewport in CSS pixels.
    std::pair<int, int> viewport(Window& window) {
        std::optional<Answer> answer;
        webview::gtk::call_page_function(window, "return [innerWidth, innerHeight];",
                                         Json::object(), [&](Answer a) { answer = std::move(a); });
        pump_until([&] { return answer.has_value(); });
        if (!answer || !answer->ok)
            return {-1, -1};
        return {answer->value[0].get<int>(), answer->value[1].get<int>()};
    }

    std::unique_ptr<webview::Runtime> runtime_;
    testing::TaskThreads tasks_;
    std::mutex mutex_;
    std::set<std::string> loaded_;
};

std::string text(const Rect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}

// Whether the window's frame lies inside the work area with the shell's margin (or, when it is
// too large for that, at the margin from the top-left).
bool inside(const Rect& outer, const Rect& work) {
    auto fits = [](std::int64_t pos, std::int64_t len, std::int64_t start, std::int64_t size) {
        if (len + 2 * margin > size)
            return pos == start + margin;
        return pos >= start + margin && pos + len <= start + size - margin;
    };
    return fits(outer.x, outer.width, work.x, work.width) &&
           fits(outer.y, outer.height, work.y, work.height);
}

TEST_F(WindowFitting, EveryWindowGrowsAndShrinksToTheHeightItIsGiven) {
    for (const std::string label : {"main", "settings", "welcome"}) {
        SCOPED_TRACE(label);
        if (label == "main") {
            show_popover(app());
        } else {
            show_surface(app(), label);
            ASSERT_TRUE(pump_until([&] { return app().window(label) != nullptr; }));
            ASSERT_TRUE(loaded(label));
            ASSERT_TRUE(tasks_.wait_idle());
        }
        auto window = app().window(label);
        const double width = app().window_desc(label)->width;
        bool first = true;
        for (double asked : {620.0, 240.0, 700.0, 170.0, 520.0, 300.0}) {
            SCOPED_TRACE(asked);
            ASSERT_TRUE(fit(*window, asked).has_value());
            if (first) {
                ASSERT_TRUE(pump_until([&] { return window->is_visible().value_or(false); }));
            }
            first = false;
            // Read back at once: the fit returns once the window has its size.
            const double s = window->scale_factor().value();
            const Rect inner = window->inner_rect().value();
            const Rect outer = window->outer_rect().value();
            const Rect work = window->current_monitor().value().value().work;
            const std::int64_t frame = std::int64_t(outer.height) - inner.height;
            const double limit = std::floor((double(work.height) - double(frame)) / s - 24);
            const double expected = std::min(asked, limit);
            if (asked <= limit) {
                EXPECT_EQ(inner.height, std::uint32_t(std::lround(expected * s))) << text(inner);
            } else {
                // Held to the work area. A window manager tells a hidden window's frame only
                // roughly, so a first fit may come out up to the frame's height smaller.
                EXPECT_LE(inner.height, std::lround(limit * s)) << text(inner);
                EXPECT_GE(inner.height, std::lround(limit * s) - frame) << text(inner);
            }
            EXPECT_EQ(inner.width, std::uint32_t(std::lround(width * s))) << text(inner);
            // The page hears of its new viewport from its own process, a moment later.
            EXPECT_TRUE(pump_until([&] {
                return viewport(*window) ==
                       std::pair(int(width), int(std::lround(inner.height / s)));
            })) << viewport(*window).second;
            EXPECT_TRUE(pump_until([&] { return inside(window->outer_rect().value(), work); }))
                << text(window->outer_rect().value()) << " in " << text(work);
            if (label == "main") {
                // Without a tray icon: the bottom-right corner of the work area.
                EXPECT_TRUE(pump_until([&] {
                    Rect now = window->outer_rect().value();
                    return now.x + std::int64_t(now.width) == work.x + work.width - margin &&
                           now.y + std::int64_t(now.height) == work.y + work.height - margin;
                })) << text(window->outer_rect().value())
                    << " in " << text(work);
            }
        }
    }

    // The completed onboarding: the compact card, 340 wide and frameless, kept on screen.
    auto welcome = app().window("welcome");
    app().state<Ui>().onboarding.with([](OnboardingRecord& r) { r.onboarding_complete = true; });
    ASSERT_TRUE(fit(*welcome, 228).has_value());
    EXPECT_FALSE(welcome->is_decorated().value());
    EXPECT_EQ(welcome->inner_rect().value().width, 340u);
    EXPECT_EQ(welcome->inner_rect().value().height, 228u);
    EXPECT_TRUE(pump_until([&] { return viewport(*welcome) == std::pair(340, 228); }));
    const Rect work = welcome->current_monitor().value().value().work;
    EXPECT_TRUE(pump_until([&] { return inside(welcome->outer_rect().value(), work); }))
        << text(welcome->outer_rect().value()) << " in " << text(work);
}

TEST_F(WindowFitting, APopoverFittedWhileHiddenOpensAtThatSizeInsideTheWorkArea) {
    auto main = app().window("main");
    ASSERT_TRUE(fit(*main, 600).has_value());
    ASSERT_TRUE(fit(*main, 200).has_value());
    // What the tray's "Open" item and the completed onboarding's button do.
    show_primary_surface(app());
    ASSERT_TRUE(pump_until([&] { return main->is_visible().value_or(false); }));
    const Rect work = main->current_monitor().value().value().work;
    auto at_corner = [&] {
        Rect now = main->outer_rect().value();
        return now.height == 200 &&
               now.y + std::int64_t(now.height) == work.y + work.height - margin &&
               now.x + std::int64_t(now.width) == work.x + work.width - margin;
    };
    EXPECT_TRUE(pump_until(at_corner)) << text(main->outer_rect().value()) << " in " << text(work);
    EXPECT_TRUE(pump_until([&] { return viewport(*main) == std::pair(380, 200); }));
}

}  // namespace
}  // namespace vpn::shell

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<vpn::testing::OwnDisplay> display;
    if (auto options = vpn::testing::own_display_options(argc, argv)) {
        std::string error;
        display = vpn::testing::OwnDisplay::start(*options, error);
        if (!display) {
            std::fprintf(stderr, "no display of its own: %s\n", error.c_str());
            return 1;
        }
    }
    return RUN_ALL_TESTS();
}
