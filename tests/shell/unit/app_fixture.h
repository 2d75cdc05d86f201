#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/process_services.h"
#include "shell/services.h"
#include "support/fake_clock.h"
#include "support/fake_launcher.h"
#include "support/fake_system.h"
#include "webview/fake/fake_backend.h"

namespace vpn::shell::testing {

using webview::Answer;
using webview::fake::FakeApp;

// The whole shell as the process wires it (every handler, the setup step), on the in-memory
// framework, with every outside call faked and recorded. Spawned tasks run at once on threads of
// their own; settle() waits until each has ended or sleeps in the poller's wait.
class AppTest : public ::testing::Test {
public:
    AppTest();
    ~AppTest() override;

    // Builds the application: `main` exists and the setup step has run with `args_`.
    // `before_setup` may inject framework faults the setup step will meet.
    Result<void> start(std::function<void(FakeApp&)> before_setup = {});
    FakeApp& app() { return runtime_->fake(); }

    // Runs main-thread work until no task is running except those asleep in the poller's wait.
    void settle();
    // Wakes the sleeping poller for one more pass and waits for it to sleep again.
    void tick();
    // The page of `label` calls a command; waits for the answer.
    Answer invoke(std::string_view label, std::string command, Json args = Json::object());
    // Builds `settings` or `welcome` as the shell would on demand.
    void open_window(std::string_view label);
    // The task that runs the event loop to its end, as the process's main thread does.
    int run_loop();

    // Journal calls in order: {"event","stage","value"}, {"ui": stage, "label"},
    // {"jsError": [asset, line, column]} and {"flush": true}.
    std::vector<Json> journal();
    std::vector<Json> host_requests(std::string_view operation = {});
    std::vector<std::chrono::milliseconds> sleeps();
    int count_calls(std::string_view call);
    std::vector<Json> emitted(std::string_view label, std::string_view event = "vpn-state");

    // Set before start().
    std::vector<std::string> args_{"vpn-desktop"};
    webview::fake::FakeOptions options_;
    std::shared_ptr<Services> services_;
    std::shared_ptr<ProcessServices> process_;

    // The host's answer; by default "unavailable", so the poller publishes nothing.
    std::function<Result<Json>(const Json& request)> host_;
    vpn::testing::FakeMonotonicClock monotonic_;
    vpn::testing::FakeWallClock wall_;
    // Linux by default, as the client runs here.
    vpn::testing::FakeSystemInfo system_{"6.1.0"};
    vpn::testing::FakeProgramLauncher launcher_;
    std::atomic<int> started_tasks_{0};

private:
    std::unique_ptr<webview::fake::FakeRuntime> runtime_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::uint64_t wake_generation_ = 0;
    int running_ = 0;
    int sleeping_ = 0;
    std::vector<std::thread> threads_;
    std::vector<Json> journal_;
    std::vector<Json> host_requests_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

// A second application inside one test, for tables of start-up variants.
class ExtraApp : public AppTest {
public:
    void TestBody() override {}
};

// A state as the host renders it, with the keys the shell reads.
Json make_state(std::string_view phase, std::uint64_t revision, Json error = nullptr);

}  // namespace vpn::shell::testing
