// The README's first command without a display: demo-run walks the main job against the real
// client and the two fakes, exactly as scripts/run starts it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

#if defined(VPN_DESKTOP_PATH)

namespace vpn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> walk_arguments(const fs::path& run) {
    return {DEMO_RUN_PATH,
            "--walk",
            (run / "screenshots").string(),
            "--client",
            VPN_DESKTOP_PATH,
            "--service",
            FAKE_VPN_SERVICE_PATH,
            "--cloud",
            FAKE_OPERATOR_API_PATH,
            "--run-dir",
            run.string()};
}

// True when some process still names the run folder on its command line.
bool anything_left_in(const fs::path& run) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (line.find(run.string()) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(DemoRun, WalksTheMainJobAndLeavesSixScreenshots) {
    if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs xvfb-run";
    }
    testing::TempDir dir;
    const fs::path run = dir / "run";
    ProcessRequest request;
    request.argv = {"xvfb-run", "-a", "-s", "-screen 0 1920x1080x24"};
    for (std::string& argument : walk_arguments(run)) {
        request.argv.push_back(std::move(argument));
    }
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
    ProcessRequest request;
    request.argv = walk_arguments(run);
    auto child = ChildProcess::start(request, ChildProcess::Output::Discard).release_value();
    // Interrupted once the client is up and serving its driver.
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(run / "driver.sock"); }, 60s, 100ms));
    ::kill(child.pid(), SIGINT);
    auto status = child.wait_until(std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->ending == ProcessStatus::Ending::Exited && status->exit_code != 0);
    EXPECT_FALSE(anything_left_in(run));
}

}  // namespace
}  // namespace vpn

#endif
