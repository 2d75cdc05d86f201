/*
 * Checks conversions between Unix time and a count of 100-nanosecond ticks from 1601, then the
 * system clocks and the fake clocks that other tests can steer. The conversions are tried at their
 * edges: before 1970, just below a whole unit and at the integer limits. The fake wall clock keeps
 * the raw tick count and derives Unix time from it on reading, so its expected values follow the
 * same rounding and clamping.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>

#include "support/fake_clock.h"

namespace vpn {
namespace {

using namespace std::chrono_literals;

// Cases are written as offsets from 1970: 10,000 ticks make a millisecond, 10,000,000 a second.
constexpr std::uint64_t epoch = filetime_unix_epoch;

TEST(Clock, FiletimeConvertsDownWithoutWrappingBefore1970) {
    struct Case {
        std::uint64_t filetime, seconds, millis;
    };
    // Results are unsigned, so a time before 1970 must give 0; a plain subtraction would wrap to a
    // huge number. Part units are dropped: 9,999 ticks are still 0 ms.
    const Case cases[] = {
        {0, 0, 0},
        {epoch - 10'000'000, 0, 0},  // 1969
        {epoch - 1, 0, 0},
        {epoch, 0, 0},
        {epoch + 9'999, 0, 0},
        {epoch + 10'000, 0, 1},
        {epoch + 9'999'999, 0, 999},
        {epoch + 10'000'000, 1, 1000},
        {epoch + 17'000'000'000'000'000, 1'700'000'000, 1'700'000'000'000},
        {UINT64_MAX, (UINT64_MAX - epoch) / 10'000'000, (UINT64_MAX - epoch) / 10'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filetime);
        EXPECT_EQ(unix_seconds_from_filetime(c.filetime), c.seconds);
        EXPECT_EQ(unix_millis_from_filetime(c.filetime), c.millis);
        testing::FakeWallClock clock(c.filetime);
        EXPECT_EQ(clock.unix_seconds(), c.seconds);
        EXPECT_EQ(clock.unix_millis(), c.millis);
    }
}

TEST(Clock, UnixNanosecondsConvertUpWithTimesBefore1970Representable) {
    struct Case {
        std::int64_t unix_ns;
        std::uint64_t filetime;
    };
    // Integer division truncates toward zero, so -101 / 100 would give -1; the expected tick is
    // -2.
    const Case cases[] = {
        {0, epoch},
        {99, epoch},
        {100, epoch + 1},
        {-1, epoch - 1},  // floors toward the earlier tick
        {-100, epoch - 1},
        {-101, epoch - 2},
        {-1'000'000'000, epoch - 10'000'000},
        {INT64_MIN, epoch - 92'233'720'368'547'759},  // 1677, the earliest a 64-bit count holds
        {INT64_MAX, epoch + static_cast<std::uint64_t>(INT64_MAX / 100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unix_ns);
        EXPECT_EQ(filetime_from_unix_nanoseconds(c.unix_ns), c.filetime);
    }
}

TEST(Clock, SystemClocksAgreeWithTheStandardLibrary) {
    auto system_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Signed, so that the difference below may be negative.
    auto ours_ms = static_cast<std::int64_t>(system_wall_clock().unix_millis());
    EXPECT_LT(std::llabs(ours_ms - system_ms), 60'000);
    EXPECT_GT(system_wall_clock().now_filetime(), epoch);

    auto steady = std::chrono::steady_clock::now().time_since_epoch();
    auto first = system_monotonic_clock().now();
    auto second = system_monotonic_clock().now();
    // Equality is allowed, as two quick reads may return the same instant.
    EXPECT_LE(first, second);
    // Also requires the same starting point as steady_clock, with a minute's slack for a slow run.
    EXPECT_LT(std::chrono::abs(first - steady), 60s);
}

TEST(FakeClock, WallClockSetsAdvancesAndSteps) {
    testing::FakeWallClock clock;
    EXPECT_EQ(clock.unix_seconds(), testing::FakeWallClock::default_unix_seconds);

    // Unix time reads 0 here, yet the tick count keeps the second before 1970, so advancing 1s
    // lands exactly on the epoch.
    clock.set_unix_seconds(-1);
    EXPECT_EQ(clock.now_filetime(), epoch - 10'000'000);
    EXPECT_EQ(clock.unix_seconds(), 0u);
    clock.advance(1s);
    EXPECT_EQ(clock.now_filetime(), epoch);
    clock.advance(1500ms);
    EXPECT_EQ(clock.unix_millis(), 1500u);
    clock.advance(-2s);
    EXPECT_EQ(clock.unix_millis(), 0u);
    clock.set_filetime(5);
    clock.advance(-1s);
    EXPECT_EQ(clock.now_filetime(), 0u);  // stops at 1601 rather than wrapping

    clock.set_unix_seconds(10);
    // The step is applied after a read: the reads give 10.000 s and 10.250 s and leave the clock
    // at 10.5 s, or 105,000,000 ticks.
    clock.set_step(250ms);
    EXPECT_EQ(clock.unix_millis(), 10'000u);
    EXPECT_EQ(clock.unix_millis(), 10'250u);
    EXPECT_EQ(clock.peek_filetime(), epoch + 105'000'000);
}

TEST(FakeClockDeathTest, MonotonicClockMovesOnlyForward) {
    testing::FakeMonotonicClock clock(10s);
    EXPECT_EQ(clock.now(), 10s);
    clock.advance(5ms);
    EXPECT_EQ(clock.now(), 10s + 5ms);
    clock.set_step(1s);
    EXPECT_EQ(clock.now(), 10s + 5ms);
    EXPECT_EQ(clock.now(), 11s + 5ms);
    // Counts the four now() calls above, including those made before a step was set.
    EXPECT_EQ(clock.reads(), 4u);
    // Runs in a child process, so the abort does not end the test program.
    EXPECT_DEATH(clock.advance(-1ns), "broken invariant");
}

}  // namespace
}  // namespace vpn
