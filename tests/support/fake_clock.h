#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/clock.h"

namespace vpn::testing {

// A wall clock the test sets and moves. Each reading can also move it on by a fixed step, for
// code that polls the clock in a loop. Safe to read from several threads.
class FakeWallClock : public WallClock {
public:
    // 2023-11-14 22:13:20 UTC: an ordinary recent time, far from the epochs.
    static constexpr std::uint64_t default_unix_seconds = 1'700'000'000;

    FakeWallClock();
    explicit FakeWallClock(std::uint64_t filetime);

    std::uint64_t now_filetime() override;

    void set_filetime(std::uint64_t filetime);
    // Signed, so a test can place the clock before 1970.
    void set_unix_seconds(std::int64_t seconds);
    // Moves the clock by `delta` (negative moves it back, as a wall clock can), to the 100 ns tick.
    void advance(std::chrono::nanoseconds delta);
    // Every later reading moves the clock on by `step` after it is taken.
    void set_step(std::chrono::nanoseconds step);

    std::uint64_t peek_filetime() const { return ticks_.load(); }
    std::uint64_t reads() const { return reads_.load(); }

private:
    std::atomic<std::uint64_t> ticks_;
    std::atomic<std::int64_t> step_ticks_{0};
    std::atomic<std::uint64_t> reads_{0};
};

// A monotonic clock that moves only when told (or by a fixed step on each reading).
class FakeMonotonicClock : public MonotonicClock {
public:
    explicit FakeMonotonicClock(std::chrono::nanoseconds start = std::chrono::hours(1));

    std::chrono::nanoseconds now() override;

    // Moving backwards is a broken test, so a negative `delta` ends the process.
    void advance(std::chrono::nanoseconds delta);
    void set_step(std::chrono::nanoseconds step);

    std::chrono::nanoseconds peek() const { return std::chrono::nanoseconds(now_.load()); }
    std::uint64_t reads() const { return reads_.load(); }

private:
    std::atomic<std::int64_t> now_;
    std::atomic<std::int64_t> step_{0};
    std::atomic<std::uint64_t> reads_{0};
};

}  // namespace vpn::testing
