#pragma once

#include <chrono>
#include <cstdint>

namespace vpn {

// 100-nanosecond ticks between 1601-01-01 and 1970-01-01 UTC.
inline constexpr std::uint64_t filetime_unix_epoch = 116'444'736'000'000'000ULL;
inline constexpr std::uint64_t filetime_ticks_per_second = 10'000'000ULL;

// Converts a signed Unix time in nanoseconds to FILETIME ticks. Times before 1970 stay
// representable; a time before 1601 reads as 0.
std::uint64_t filetime_from_unix_nanoseconds(std::int64_t unix_ns);
// Whole Unix seconds / milliseconds of a FILETIME reading; a time before 1970 reads as 0.
std::uint64_t unix_seconds_from_filetime(std::uint64_t filetime);
std::uint64_t unix_millis_from_filetime(std::uint64_t filetime);

// The precise wall clock, read as FILETIME-style ticks (100 ns since 1601-01-01 UTC).
class WallClock {
public:
    virtual ~WallClock() = default;
    virtual std::uint64_t now_filetime() = 0;

    // Whole Unix seconds / milliseconds; a time before 1970 reads as 0.
    std::uint64_t unix_seconds();
    std::uint64_t unix_millis();
};

// A clock that never goes backwards, for time-outs and durations.
class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    virtual std::chrono::nanoseconds now() = 0;
};

WallClock& system_wall_clock();
MonotonicClock& system_monotonic_clock();

}  // namespace vpn
