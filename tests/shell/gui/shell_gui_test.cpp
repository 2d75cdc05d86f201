// The shell on the real framework: a stand-in tray host on a private session bus reads the icon,
// tooltip and menu as states arrive, clicks the icon and chooses the toggle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "conformance/harness.h"
#include "shell/publish.h"
#include "shell/quit_state.h"
#include "shell/services.h"
#include "shell/tray.h"
#include "shell/tray_icons.h"
#include "shell/windows.h"
#include "startup_tray.h"
#include "support/isolated_home.h"
#include "support/tray/fake_tray_watcher.h"
#include "task_threads.h"
#include "webview/errors.h"
#include "webview/gtk/driver/gtk_driver.h"
#include "webview/gtk/gtk_backend.h"

namespace vpn::shell {
namespace {

using namespace std::chrono_literals;
using testing::TaskThreads;
using vpn::testing::FakeTrayWatcher;
using webview::App;
using webview::Rect;
using webview::gtk::pump_until;

[[maybe_unused]] auto* const kIsolatedHome =
    ::testing::AddGlobalTestEnvironment(new vpn::testing::IsolatedHome);

// Runs blocking work off the main thread (which must keep serving the windows and the tray) and
// waits for it.
void off_main(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    pump_until([&] { return done.load(); });
    worker.join();
}

// The shell wired into a GTK application as the process will wire it: managed states, the tray
// icon with its menu, and the three handlers.
class ShellOnGtk : public ::testing::Test {
protected:
    void SetUp() override {
        // Before anything connects to the session bus.
        private_bus_ = vpn::testing::use_private_session_bus();
        webview::Handlers handlers;
        handlers.window_event = on_window_event;
        handlers.tray_event = on_tray_icon_event;
        handlers.menu_event = on_tray_menu_event;
        handlers.setup = [this](App& app) -> Result<void> {
            auto services = std::make_shared<Services>();
            services->run_host_operation = [this](const Json& request) -> Result<Json> {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
                return host_reply_;
            };
            services->is_trusted_caller = [](App&, webview::Window&) { return true; };
            services->spawn = tasks_.spawner();
            // Windows are fitted by the test itself; the late-show timer is not needed here.
            services->run_after = [](std::chrono::milliseconds, std::function<void()>) {};
            manage_shell_states(app, services);
            return app.build_tray(testing::startup_tray());
        };
        auto built = webview::gtk::build_gtk_runtime(config_, handlers);
        if (built.is_error() && built.error() == webview::errors::no_display)
            GTEST_SKIP() << built.error();
        ASSERT_TRUE(built.has_value()) << built.error();
        runtime_ = std::move(built).release_value();
    }

    void TearDown() override { tasks_.join(); }

    App& app() { return runtime_->app(); }
    std::shared_ptr<webview::Window> window(std::string_view label) { return app().window(label); }
    std::optional<Rect> outer(std::string_view label) {
        auto rect = window(label)->outer_rect();
        return rect.has_value() ? std::optional(rect.value()) : std::nullopt;
    }
    void publish(const Json& state) {
        off_main([&] { publish_state(app(), state); });
    }

    webview::AppConfig config_ = webview::testing::test_config();
    bool private_bus_ = false;
    std::unique_ptr<webview::Runtime> runtime_;
    std::mutex mutex_;
    std::vector<Json> requests_;
    Result<Json> host_reply_{codes::unavailable};
    TaskThreads tasks_;
};

TEST_F(ShellOnGtk, TrayFollowsStatesAndItsClicksReachTheShell) {
    if (!private_bus_)
        GTEST_SKIP() << "needs dbus-daemon";
    // The watcher arrives after the icon, as a desktop's tray host may; the item registers then.
    FakeTrayWatcher watcher;
    ASSERT_TRUE(pump_until([&] { return watcher.ready() && app().tray_available(); }));

    struct Seen {
        std::optional<FakeTrayWatcher::Pixmap> icon;
        std::optional<std::string> tooltip;
        std::vector<std::string> menu;
    };
    auto look = [&] {
        Seen seen;
        off_main([&] {
            seen.icon = watcher.icon();
            seen.tooltip = watcher.tooltip();
            for (auto& [id, label] : watcher.menu())
                seen.menu.push_back(label);
        });
        return seen;
    };
    auto argb = [](const webview::RgbaImage& image) {
        std::vector<uint8_t> out;
        for (size_t i = 0; i < image.pixels.size(); i += 4)
            out.insert(out.end(), {image.pixels[i + 3], image.pixels[i], image.pixels[i + 1],
                                   image.pixels[i + 2]});
        return out;
    };

    publish(Json{{"revision", 1},
                 {"phase", "disconnected"},
                 {"error", "serviceUnavailable"},
                 {"language", "en"}});
    Seen first = look();
    EXPECT_EQ(first.tooltip, "Талво VPN — Not connected");
    EXPECT_EQ(first.menu,
              (std::vector<std::string>{"Not connected", "Connect", "<separator>", "Open Талво VPN",
                                        "Settings…", "<separator>", "Quit Талво VPN"}));
    ASSERT_TRUE(first.icon);
    EXPECT_EQ(first.icon->argb, argb(load_tray_icon("attention", false, 1.0).value()));

    publish(Json{{"revision", 2}, {"phase", "connected"}, {"error", nullptr}, {"language", "ru"}});
    Seen second = look();
    EXPECT_EQ(second.tooltip, "Талво VPN — Подключено");
    EXPECT_EQ(second.menu, (std::vector<std::string>{"Подключено", "Отключить", "<separator>",
                                                     "Открыть Талво VPN", "Настройки…",
                                                     "<separator>", "Завершить Талво VPN"}));
    ASSERT_TRUE(second.icon);
    EXPECT_EQ(second.icon->argb, argb(load_tray_icon("on", false, 1.0).value()));

    // A left click on an icon in a strip along the screen's bottom edge opens the popover
    // (380 x 440) centred above the point, 12 pixels above the bottom of the work area.
    const auto screen = app().primary_monitor();
    ASSERT_TRUE(screen);
    const Rect work = screen->work;
    const int click_x = work.x + int(work.width) / 2;
    const int click_y = screen->full.y + int(screen->full.height) - 20;
    off_main([&] { EXPECT_TRUE(watcher.activate(click_x, click_y)); });
    ASSERT_TRUE(pump_until([&] { return window("main")->is_visible().value_or(false); }));
    EXPECT_TRUE(pump_until([&] {
        auto rect = outer("main");
        return rect && rect->x == click_x - 190 && rect->y == work.y + int(work.height) - 12 - 440;
    })) << outer("main")->x
        << "," << outer("main")->y << " in the work area " << work.width << "x" << work.height;

    // The toggle disconnects through the host, whose answer is published.
    host_reply_ =
        Json{{"revision", 3}, {"phase", "disconnected"}, {"error", nullptr}, {"language", "ru"}};
    off_main([&] { EXPECT_TRUE(watcher.click_menu("Отключить")); });
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard lock(mutex_);
        return !requests_.empty();
    }));
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(requests_[0], (Json{{"operation", "disconnect"}}));
    }
    // The publication holds its revision lock while it waits for this thread: wait for the task.
    ASSERT_TRUE(tasks_.wait_idle());
    EXPECT_EQ(app().state<TrayState>().last_revision.get(), 3u);
    EXPECT_EQ(look().tooltip, "Талво VPN — Не подключено");
}

TEST_F(ShellOnGtk, WindowsAreFittedPlacedAndHiddenRatherThanClosed) {
    auto main = window("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(fit_window(app(), *main, 300).has_value());
    EXPECT_TRUE(pump_until([&] { return main->inner_rect().value().height == 300; }));

    // No tray rectangle: the bottom-right corner of the work area, 12 pixels from its edges.
    ASSERT_TRUE(fit_window(app(), *main, 440).has_value());
    show_popover(app());
    const auto screen = app().primary_monitor();
    ASSERT_TRUE(screen);
    const Rect work = screen->work;
    EXPECT_TRUE(pump_until([&] {
        auto rect = outer("main");
        return rect && rect->x == work.x + int(work.width) - 12 - 380 &&
               rect->y == work.y + int(work.height) - 12 - 440;
    })) << outer("main")->x
        << "," << outer("main")->y << " in the work area " << work.width << "x" << work.height;
    ASSERT_TRUE(pump_until([&] { return main->is_focused().value_or(false); }));

    show_surface(app(), "settings");
    ASSERT_TRUE(pump_until([&] { return window("settings") != nullptr; }));
    // The building task marks the window as waiting for its first fit only after the window
    // exists; a page fits only once it has loaded, well after that, and so must the test.
    ASSERT_TRUE(tasks_.wait_idle());
    auto settings = window("settings");
    ASSERT_TRUE(fit_window(app(), *settings, 300).has_value());
    ASSERT_TRUE(pump_until([&] { return settings->is_visible().value_or(false); }));
    EXPECT_TRUE(pump_until([&] { return !main->is_visible().value_or(true); }))
        << "the popover hides once another window takes the focus";
    EXPECT_TRUE(app().state<Ui>().popover_hidden_at.get().has_value());

    webview::gtk::close_window(*settings);
    EXPECT_TRUE(pump_until([&] { return !settings->is_visible().value_or(true); }));
    EXPECT_EQ(window("settings"), settings) << "closing only hides it";
}

// A page that notes the newest revision it heard at the moment it becomes visible and at the
// first frame it draws after that.
class ShownWindows : public ShellOnGtk {
protected:
    void SetUp() override {
        config_.assets = webview::AssetTable({
            {"/index.html", webview::testing::compress(R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="app.js"></script></head><body>page</body></html>
)")},
            {"/app.js", webview::testing::compress(R"(
window.heard = 0;
window.atVisible = [];
window.atFrame = [];
window.native.listen('vpn-state', s => { window.heard = Math.max(window.heard, s.revision); });
document.addEventListener('visibilitychange', () => {
    if (document.visibilityState !== 'visible') return;
    window.atVisible.push(window.heard);
    requestAnimationFrame(() => window.atFrame.push(window.heard));
});
)")},
        });
        ShellOnGtk::SetUp();
    }

    Json page(const std::string& body) {
        std::optional<webview::Answer> answer;
        webview::gtk::call_page_function(*window("main"), body, Json::object(),
                                         [&](webview::Answer a) { answer = std::move(a); });
        pump_until([&] { return answer.has_value(); });
        return answer && answer->ok ? answer->value : Json("no answer");
    }
    static Json tick(std::uint64_t revision) {
        return Json{{"revision", revision},
                    {"phase", "connected"},
                    {"error", nullptr},
                    {"receivedBytes", 1000 * revision},
                    {"sentBytes", 500 * revision}};
    }
};

TEST_F(ShownWindows, APageHasTheNewestStateBeforeItsFirstFrameAsShown) {
    ASSERT_TRUE(pump_until([&] { return page("return 'atFrame' in window;") == true; }));
    ASSERT_EQ(page("return document.visibilityState;"), "hidden");

    // Hidden: only the first of the ticks reaches the page.
    for (std::uint64_t revision = 1; revision <= 3; ++revision)
        publish(tick(revision));
    EXPECT_EQ(page("return window.heard;"), 1);

    show_popover(app());
    ASSERT_TRUE(pump_until([&] { return page("return window.atFrame.length;") == 1; }));
    EXPECT_EQ(page("return window.atVisible;"), Json::array({3}));
    EXPECT_EQ(page("return window.atFrame;"), Json::array({3}));

    // Shown, it hears every tick; hidden again, the next showing brings the newest once more.
    publish(tick(4));
    EXPECT_EQ(page("return window.heard;"), 4);
    hide_popover(app());
    ASSERT_TRUE(pump_until([&] { return page("return document.visibilityState;") == "hidden"; }));
    publish(tick(5));
    publish(tick(6));
    EXPECT_EQ(page("return window.heard;"), 4);
    show_popover(app());
    ASSERT_TRUE(pump_until([&] { return page("return window.atFrame.length;") == 2; }));
    EXPECT_EQ(page("return window.atVisible;"), Json::array({3, 6}));
    EXPECT_EQ(page("return window.atFrame;"), Json::array({3, 6}));
}

}  // namespace
}  // namespace vpn::shell
