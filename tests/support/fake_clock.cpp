/*
 * Both clocks keep their time in atomics, so a test can set or advance them while other threads
 * read. The wall clock counts 100 ns ticks and can move either way; its relative moves share one
 * helper that stops at zero. The monotonic clock counts nanoseconds and ends the process when
 * asked to go back. A reading returns the time from before its own step is added.
 */
#include "support/fake_clock.h"

#include "base/verify.h"

namespace vpn::testing {

namespace {

std::uint64_t moved(std::uint64_t ticks, std::int64_t delta) {
    if (delta < 0) {
        // Adding 1 before the negation keeps the smallest int64 from overflowing: a delta of -5
        // becomes 4, then 5.
        auto back = static_cast<std::uint64_t>(-(delta + 1)) + 1;
        return back > ticks ? 0 : ticks - back;
    }
    return ticks + static_cast<std::uint64_t>(delta);
}

}  // namespace

FakeWallClock::FakeWallClock()
    : FakeWallClock(filetime_unix_epoch + default_unix_seconds * filetime_ticks_per_second) {}

FakeWallClock::FakeWallClock(std::uint64_t filetime) : ticks_(filetime) {}

std::uint64_t FakeWallClock::now_filetime() {
    ++reads_;
    std::int64_t step = step_ticks_.load();
    std::uint64_t current = ticks_.load();
    // A failed exchange reloads `current`, so the step is worked out again from the newest value
    // and no concurrent move is lost.
    while (!ticks_.compare_exchange_weak(current, moved(current, step))) {
    }
    return current;
}

void FakeWallClock::set_filetime(std::uint64_t filetime) {
    ticks_.store(filetime);
}

void FakeWallClock::set_unix_seconds(std::int64_t seconds) {
    set_filetime(filetime_from_unix_nanoseconds(seconds * 1'000'000'000));
}

void FakeWallClock::advance(std::chrono::nanoseconds delta) {
    std::int64_t ticks = delta.count() / 100;
    std::uint64_t current = ticks_.load();
    while (!ticks_.compare_exchange_weak(current, moved(current, ticks))) {
    }
}

void FakeWallClock::set_step(std::chrono::nanoseconds step) {
    step_ticks_.store(step.count() / 100);
}

FakeMonotonicClock::FakeMonotonicClock(std::chrono::nanoseconds start) : now_(start.count()) {
    VPN_VERIFY(start.count() >= 0);
}

std::chrono::nanoseconds FakeMonotonicClock::now() {
    ++reads_;
    return std::chrono::nanoseconds(now_.fetch_add(step_.load()));
}

void FakeMonotonicClock::advance(std::chrono::nanoseconds delta) {
    VPN_VERIFY(delta.count() >= 0);
    now_.fetch_add(delta.count());
}

void FakeMonotonicClock::set_step(std::chrono::nanoseconds step) {
    VPN_VERIFY(step.count() >= 0);
    step_.store(step.count());
}

}  // namespace vpn::testing
