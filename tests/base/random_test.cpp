/*
 * Checks the system random source and a deterministic fake. The system source can be judged only
 * by success and by output that is neither all zero nor repeated, whereas the fake serves queued
 * bytes first, then a stream fixed by its seed, and fails when told to.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/fake_random.h"

namespace vpn {
namespace {

TEST(SystemRandom, FillsLargeAndEmptyBuffersCompletely) {
    // Beyond the kernel's 32 MiB - 1 limit per call, so the short-read loop must run.
    std::vector<std::uint8_t> big(33u << 20, 0);
    ASSERT_TRUE(system_random().fill(big).has_value());
    // The chance that the last 64 bytes are all zero by luck is negligible.
    EXPECT_TRUE(std::any_of(big.end() - 64, big.end(), [](std::uint8_t b) { return b != 0; }));

    // A zero-length request must succeed even though an empty vector may have a null data pointer.
    std::vector<std::uint8_t> empty;
    EXPECT_TRUE(system_random().fill(empty).has_value());
}

TEST(SystemRandom, TwoDrawsDiffer) {
    std::vector<std::uint8_t> a(32), b(32);
    ASSERT_TRUE(system_random().fill(a).has_value());
    ASSERT_TRUE(system_random().fill(b).has_value());
    EXPECT_NE(a, b);
}

TEST(FakeRandom, ServesQueuedBytesThenItsStreamAndFailsOnDemand) {
    testing::FakeRandom random(7);
    const std::vector<std::uint8_t> script = {1, 2, 3};
    random.push(script);

    // Longer than the script on purpose: three bytes come from the queue and the other two from
    // the seeded stream.
    std::vector<std::uint8_t> out(5, 0xee);
    ASSERT_TRUE(random.fill(out).has_value());
    EXPECT_EQ((std::vector<std::uint8_t>(out.begin(), out.begin() + 3)), script);

    testing::FakeRandom same_seed(7);
    std::vector<std::uint8_t> a(16), b(16), c(16);
    ASSERT_TRUE(same_seed.fill(a).has_value());
    ASSERT_TRUE(same_seed.fill(b).has_value());
    EXPECT_NE(a, b);
    testing::FakeRandom again(7);
    ASSERT_TRUE(again.fill(c).has_value());
    EXPECT_EQ(a, c);

    // Exactly two calls fail, and a failed call leaves the buffer as it was; the third succeeds
    // again.
    random.fail_next(2, codes::unavailable);
    std::vector<std::uint8_t> untouched(4, 0xee);
    EXPECT_EQ(random.fill(untouched).error(), codes::unavailable);
    EXPECT_EQ(random.fill(untouched).error(), codes::unavailable);
    EXPECT_EQ(untouched, std::vector<std::uint8_t>(4, 0xee));
    EXPECT_TRUE(random.fill(untouched).has_value());

    // One more call succeeds, then failures last until stop_failing.
    random.fail_after(1);
    EXPECT_TRUE(random.fill(out).has_value());
    EXPECT_EQ(random.fill(out).error(), codes::storage_unavailable);
    EXPECT_TRUE(random.fill(out).is_error());
    random.stop_failing();
    EXPECT_TRUE(random.fill(out).has_value());
    // Failed calls count as well: five successes and three failures on this object.
    EXPECT_EQ(random.calls(), 8u);
}

}  // namespace
}  // namespace vpn
