#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/verify.h"
#include "journal/runtime_journal.h"
#include "support/journal_fakes.h"
#include "support/temp_dir.h"

namespace vpn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* root_variable = "VPN_PANIC_TEST_ROOT";

void announcing_handler(const char*) {
    std::fprintf(stderr, "earlier handler ran\n");
}

// A broken invariant ends the process; the panic hook must get its record onto the disk first and
// only then pass on to the handler it replaced.
TEST(PanicDeathTest, BrokenInvariantLeavesThePanicRecordInTheRunFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again from the top; it finds the parent's folder in its environment.
    std::optional<testing::TempDir> temp;
    std::optional<testing::ScopedEnv> shared_root;
    fs::path root;
    if (const char* given = std::getenv(root_variable)) {
        root = given;
    } else {
        temp.emplace();
        root = temp->path();
        shared_root.emplace(root_variable, root.string());
    }
    fs::path folder = root / "logs";

    EXPECT_DEATH(
        {
            set_fatal_handler(&announcing_handler);
            start_runtime_journal(folder);
            VPN_VERIFY(1 + 1 == 3);
        },
        "earlier handler ran(.|\n)*broken invariant");

    std::vector<std::string> runs = testing::names_in(folder, "run-");
    ASSERT_EQ(runs.size(), 1u);
    std::vector<std::string> lines = testing::read_lines(folder / runs[0]);
    ASSERT_EQ(lines.size(), 2u);
    json started = json::parse(lines[0]);
    json panic = json::parse(lines[1]);
    EXPECT_EQ(started["event"], "processStarted");
    EXPECT_EQ(panic["event"], "panic");
    EXPECT_EQ(panic["stage"], "panic");
    EXPECT_EQ(panic["sequence"], 2);
    // Neither the message nor the source location is recorded.
    EXPECT_EQ(lines[1].find("invariant"), std::string::npos);
    EXPECT_EQ(lines[1].find(".cpp"), std::string::npos);
}

}  // namespace
}  // namespace vpn
