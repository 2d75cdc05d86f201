#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/publish.h"
#include "shell/quit_state.h"
#include "shell/services.h"
#include "shell/windows.h"
#include "support/fake_clock.h"
#include "support/fake_launcher.h"
#include "support/fake_system.h"
#include "webview/fake/fake_backend.h"

namespace vpn::shell::testing {

using webview::Monitor;
using webview::Rect;
using webview::fake::FakeApp;

// The shell on the in-memory framework: its states registered, the tray icon built, every task
// and timer held until the test lets it run.
class ShellTest : public ::testing::Test {
protected:
    explicit ShellTest(webview::fake::FakeOptions options = {});
    ~ShellTest() override;

    FakeApp& app() { return runtime_->fake(); }
    Ui& ui() { return app().state<Ui>(); }
    TrayState& tray() { return app().state<TrayState>(); }
    Services& services() { return app().state<Services>(); }

    // Runs spawned tasks (each on a thread of its own) and main-thread work until neither is left.
    void settle();
    // Fires the timers armed so far, as if their delay had passed.
    void fire_timers();
    size_t armed_timers();
    // Ends the event loop; the application lives on in the returned handle.
    std::shared_ptr<FakeApp> end_loop();
    // Publishes from a thread other than the main one, as every real caller does.
    void publish(const Json& state);

    int count_calls(std::string_view call);
    std::vector<Json> records();
    std::vector<Json> emitted(std::string_view label = "main");

    std::vector<Json> host_requests();

    vpn::testing::FakeMonotonicClock monotonic_;
    vpn::testing::FakeWallClock wall_;
    // Linux by default, as the client runs here.
    vpn::testing::FakeSystemInfo system_{"6.1.0"};
    vpn::testing::FakeProgramLauncher launcher_;
    bool light_theme_ = false;
    bool trusted_ = true;
    std::function<Result<Json>(const Json&)> host_;
    std::atomic<int> onboarding_cancels_{0};

private:
    std::vector<Json> host_requests_;
    std::unique_ptr<webview::fake::FakeRuntime> runtime_;
    std::mutex mutex_;
    std::vector<std::function<void()>> tasks_;
    std::vector<std::function<void()>> timers_;
    std::vector<Json> records_;
};

}  // namespace vpn::shell::testing
