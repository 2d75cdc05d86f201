// The README's first command without a display: demo-run walks the main job against the real
// client and the two fakes, exactly as scripts/run starts it; and whatever a run starts ends with
// it on every path.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

#if defined(VPN_DESKTOP_PATH)

namespace vpn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> walk_arguments(const fs::path& run,
                                        const fs::path& client = VPN_DESKTOP_PATH) {
    return {DEMO_RUN_PATH,
            "--walk",
            (run / "screenshots").string(),
            "--client",
            client.string(),
            "--service",
            FAKE_VPN_SERVICE_PATH,
            "--cloud",
            FAKE_OPERATOR_API_PATH,
            "--run-dir",
            run.string()};
}

// A demo run leading a session of its own: every program it starts stays in that session, so
// dropping it (the test's tear-down, after a failure or a time-out too) ends all of them, even
// when the demo itself can no longer stop them.
ProcessRequest demo_request(std::vector<std::string> argv) {
    ProcessRequest request;
    request.argv = std::move(argv);
    request.own_session = true;
    return request;
}

// True when some running process names `folder` on its command line.
bool anything_left_in(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (line.find(folder.string()) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(DemoRun, WalksTheMainJobAndLeavesSixScreenshots) {
    if (!testing::XServer::available()) {
        GTEST_SKIP() << "needs Xvfb";
    }
    testing::TempDir dir;
    const fs::path run = dir / "run";
    // A display of the run's own, as scripts/run gives it; it outlives the run's session, so it
    // ends tidily after it.
    std::string error;
    const auto display = testing::XServer::start(1920, 1080, error);
    ASSERT_TRUE(display) << error;
    const testing::ScopedEnv display_name("DISPLAY", display->name());
    const testing::ScopedEnv no_cookie("XAUTHORITY", std::nullopt);
    const testing::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
    ProcessRequest request = demo_request(walk_arguments(run));
    request.time_limit = 5min;
    auto result = system_process_runner().run(request);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->exited_with(0)) << result->standard_error.bytes;
    for (const char* surface : {"popover", "settings", "onboarding"}) {
        for (const char* language : {"en", "ru"}) {
            const fs::path shot =
                run / "screenshots" / (std::string(surface) + "-" + language + ".png");
            EXPECT_TRUE(fs::exists(shot)) << shot;
        }
    }
    EXPECT_FALSE(anything_left_in(run));
}

TEST(DemoRun, AnInterruptStopsEverythingItStarted) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs a display";
    }
    testing::TempDir dir;
    const fs::path run = dir / "run";
    auto child =
        ChildProcess::start(demo_request(walk_arguments(run)), ChildProcess::Output::Discard)
            .release_value();
    // Interrupted once the client is up and serving its driver.
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(run / "driver.sock"); }, 60s, 100ms));
    ::kill(child.pid(), SIGINT);
    auto status = child.wait_until(std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->ending == ProcessStatus::Ending::Exited && status->exit_code != 0);
    EXPECT_FALSE(anything_left_in(run));
}

// A run that fails, whether the demo notices (its client ended) or the test gives up on it first
// (a failed assertion or a time-out drops it), leaves neither fake nor client behind.
TEST(DemoRun, AFailedRunStopsTheFakesItStarted) {
    testing::TempDir dir;
    // Stand-in clients: one that ends at once, one that runs but never serves the driver.
    const fs::path ends = dir / "client-that-ends.sh";
    const fs::path hangs = dir / "client-that-hangs.sh";
    testing::write_file(ends, "#!/bin/sh\nexit 1\n");
    const fs::path hanging = dir / "client-hangs";
    testing::write_file(hangs,
                        "#!/bin/sh\n: > \"" + hanging.string() + "\"\nwhile :; do sleep 1; done\n");
    fs::permissions(ends, fs::perms::owner_all);
    fs::permissions(hangs, fs::perms::owner_all);

    {
        const fs::path run = dir / "run-ends";
        auto child = ChildProcess::start(demo_request(walk_arguments(run, ends)),
                                         ChildProcess::Output::Discard)
                         .release_value();
        auto status = child.wait_until(std::chrono::steady_clock::now() + 60s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->exited_with(1));
        EXPECT_TRUE(fs::exists(run / "ca.pem")) << "the fakes were started";
        EXPECT_FALSE(anything_left_in(run));
    }
    {
        const fs::path run = dir / "run-hangs";
        {
            auto child = ChildProcess::start(demo_request(walk_arguments(run, hangs)),
                                             ChildProcess::Output::Discard)
                             .release_value();
            // Both fakes and the client are up; the walk waits for a driver that never comes.
            ASSERT_TRUE(testing::eventually([&] { return fs::exists(hanging); }, 60s, 100ms));
            ASSERT_TRUE(anything_left_in(run));
            // The test gives up here, as on a failed assertion or a time-out.
        }
        EXPECT_FALSE(anything_left_in(run)) << "a fake outlived the run";
        EXPECT_FALSE(anything_left_in(hangs)) << "the client outlived the run";
    }
}

}  // namespace
}  // namespace vpn

#endif
