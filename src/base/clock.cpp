#include "base/clock.h"

#include <time.h>

#include "base/verify.h"

namespace vpn {

std::uint64_t filetime_from_unix_nanoseconds(std::int64_t unix_ns) {
    // Floor division keeps a time before 1970 on the correct tick.
    std::int64_t ticks = unix_ns / 100;
    if (unix_ns % 100 < 0) {
        --ticks;
    }
    if (ticks < 0 && static_cast<std::uint64_t>(-(ticks + 1)) >= filetime_unix_epoch) {
        return 0;
    }
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(filetime_unix_epoch) + ticks);
}

std::uint64_t unix_seconds_from_filetime(std::uint64_t filetime) {
    if (filetime < filetime_unix_epoch) {
        return 0;
    }
    return (filetime - filetime_unix_epoch) / filetime_ticks_per_second;
}

std::uint64_t unix_millis_from_filetime(std::uint64_t filetime) {
    if (filetime < filetime_unix_epoch) {
        return 0;
    }
    return (filetime - filetime_unix_epoch) / 10'000ULL;
}

std::uint64_t WallClock::unix_seconds() {
    return unix_seconds_from_filetime(now_filetime());
}

std::uint64_t WallClock::unix_millis() {
    return unix_millis_from_filetime(now_filetime());
}

namespace {

class SystemWallClock final : public WallClock {
public:
    std::uint64_t now_filetime() override {
        timespec ts{};
        VPN_VERIFY(clock_gettime(CLOCK_REALTIME, &ts) == 0);
        // Work in ticks rather than nanoseconds so that the sum cannot overflow for any date a
        // 64-bit tick count can hold.
        std::int64_t sec = ts.tv_sec;
        constexpr std::int64_t max_sec = INT64_MAX / 10'000'000 - 1;
        if (sec > max_sec) {
            sec = max_sec;
        }
        if (sec < -max_sec) {
            return 0;
        }
        std::int64_t ticks = sec * 10'000'000 + ts.tv_nsec / 100;
        std::int64_t epoch = static_cast<std::int64_t>(filetime_unix_epoch);
        if (ticks < -epoch) {
            return 0;
        }
        return static_cast<std::uint64_t>(ticks) + filetime_unix_epoch;
    }
};

class SystemMonotonicClock final : public MonotonicClock {
public:
    std::chrono::nanoseconds now() override {
        timespec ts{};
        VPN_VERIFY(clock_gettime(CLOCK_MONOTONIC, &ts) == 0);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }
};

}  // namespace

WallClock& system_wall_clock() {
    // Never destroyed: detached writer threads may still read it while the process exits.
    static auto* clock = new SystemWallClock;
    return *clock;
}

MonotonicClock& system_monotonic_clock() {
    static auto* clock = new SystemMonotonicClock;
    return *clock;
}

}  // namespace vpn
