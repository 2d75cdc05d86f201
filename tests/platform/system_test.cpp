/*
 * Checks how a kernel release string becomes a three-number version, on fixed strings and on the
 * running kernel's own, and that the current executable's path is absolute and ends in this
 * binary's name.
 */
#include "platform/system.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace vpn {
namespace {

TEST(OsVersion, TakesTheLeadingThreeNumbersOfTheRelease) {
    // Missing numbers become zero, so "5.15" gives "5.15.0"; a fourth number and any suffix are
    // dropped.
    const std::pair<const char*, const char*> cases[] = {
        {"6.1.0-18-amd64", "6.1.0"},
        {"6.8.0-rc3", "6.8.0"},
        {"4.19.128-microsoft-standard", "4.19.128"},
        {"5.15", "5.15.0"},
        {"6.1.0.7", "6.1.0"},
        {"", "0.0.0"},
        {"unknown", "0.0.0"},
    };
    for (const auto& [release, expected] : cases) {
        EXPECT_EQ(os_version_from_release(release), expected) << release;
    }
}

TEST(OsVersion, ComesFromTheRunningKernel) {
    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    EXPECT_EQ(system_info().os_version(), os_version_from_release(names.release));
}

TEST(CurrentExecutable, IsThisTestProgram) {
    auto path = current_executable_path();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path.value().filename(), "platform_tests");
    EXPECT_TRUE(path.value().is_absolute());
}

}  // namespace
}  // namespace vpn
