/*
 * Runs run_elevated_setup against a scripted elevation, so no real prompt, process or wait is
 * needed. Each table row fixes what the start, the wait and the exit code report, while the script
 * object records the calls it gets. The tests then compare the returned value or error, the
 * clean-up counts and the wait limits with what the row or call expects.
 */
#include "host/elevated_setup.h"

#include <gtest/gtest.h>

#include "support/fake_launcher.h"

namespace vpn {
namespace {

using testing::ScriptedElevation;

TEST(RunElevatedSetup, EachStepsOutcomeAndTheCleanUpOnEveryPath) {
    using Script = ScriptedElevation::Script;
    // Rows built on this start expect exactly one handle close, even after a time-out or an
    // unreadable exit code. Rows that yield no process handle expect none.
    const ElevatedStart started{.ok = true, .last_error = 0, .process = ProcessHandle{9}};
    struct Case {
        const char* what;
        Script script;
        // A non-zero exit code is still a value at this level: 3 comes back as 3.
        Result<std::uint32_t> expected;
        int closes;
    };
    const Case cases[] = {
        {"exit 0", {.start = started}, std::uint32_t{0}, 1},
        {"exit 3, COM not ready",
         {.com_ready = false, .start = started, .exit_code = 3},
         std::uint32_t{3},
         1},
        {"declined", {.start = {.ok = false, .last_error = error_cancelled}}, codes::cancelled, 0},
        {"declined, COM not ready",
         {.com_ready = false, .start = {.ok = false, .last_error = error_cancelled}},
         codes::cancelled,
         0},
        {"not started", {.start = {.ok = false, .last_error = 2}}, codes::setup_failed, 0},
        {"no process handle", {.start = {.ok = true}}, codes::setup_failed, 0},
        {"time-out", {.start = started, .wait = WaitResult::timeout}, codes::setup_timed_out, 1},
        {"failed wait", {.start = started, .wait = WaitResult::failed}, codes::setup_failed, 1},
        {"unreadable exit code",
         {.start = started, .exit_code = std::nullopt},
         codes::setup_failed,
         1},
    };
    for (const auto& c : cases) {
        ScriptedElevation elevation(c.script);
        auto result = run_elevated_setup("/opt/TalvoVPN/vpn-service.exe", "--repair",
                                         {.elevation = &elevation});
        // Fatal, because the branches below read value() or error() from both results.
        ASSERT_EQ(result.has_value(), c.expected.has_value()) << c.what;
        if (result.has_value()) {
            EXPECT_EQ(result.value(), c.expected.value()) << c.what;
        } else {
            EXPECT_EQ(result.error(), c.expected.error()) << c.what;
        }
        EXPECT_EQ(elevation.com_inits, 1) << c.what;
        // COM may be uninitialised only after it was initialised successfully, so com_ready =
        // false must give 0 even though setup goes on.
        EXPECT_EQ(elevation.com_uninits, c.script.com_ready ? 1 : 0) << c.what;
        EXPECT_EQ(elevation.closes, c.closes) << c.what;
        ASSERT_EQ(elevation.starts.size(), 1u);
        EXPECT_EQ(elevation.starts[0],
                  (std::vector<std::string>{"runas", "/opt/TalvoVPN/vpn-service.exe", "--repair"}));
        EXPECT_EQ(elevation.show, show_hidden);
    }
}

TEST(RunElevatedSetup, WaitsTwoMinutesUnlessTold) {
    ScriptedElevation elevation;
    (void)run_elevated_setup("/p", "--install", {.elevation = &elevation});
    (void)run_elevated_setup(
        "/p", "--install", {.elevation = &elevation, .wait_limit = std::chrono::milliseconds(100)});
    // The default is 2 x 60 x 1000 = 120'000 ms.
    EXPECT_EQ(elevation.waits, (std::vector<std::uint32_t>{120'000, 100}));
}

}  // namespace
}  // namespace vpn
