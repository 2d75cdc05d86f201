/*
 * Backs the clock and random interfaces with system calls and hands out one shared object of each
 * by reference; a failing clock is caught by VPN_VERIFY, while failing randomness comes back as an
 * error the caller must handle.
 */
#include "journal/lasting_sources.h"

#include <sys/random.h>
#include <time.h>

#include <cerrno>

#include "base/verify.h"

namespace vpn {

namespace {

std::chrono::nanoseconds read_clock(clockid_t id) {
    timespec ts{};
    VPN_VERIFY(clock_gettime(id, &ts) == 0);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

class LastingWallClock final : public WallClock {
public:
    std::uint64_t now_filetime() override {
        return filetime_from_unix_nanoseconds(read_clock(CLOCK_REALTIME).count());
    }
};

class LastingMonotonicClock final : public MonotonicClock {
public:
    std::chrono::nanoseconds now() override { return read_clock(CLOCK_MONOTONIC); }
};

class LastingRandom final : public RandomSource {
public:
    Result<void> fill(std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        // Short reads happen on large requests and signals, so loop.
        while (done < out.size()) {
            ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // Zero is a failure too, since going round without progress could loop forever; on
            // this path the buffer may be partly filled, so its bytes must not be used.
            if (got <= 0) {
                return codes::storage_unavailable;
            }
            done += static_cast<std::size_t>(got);
        }
        return ok();
    }
};

}  // namespace

WallClock& lasting_wall_clock() {
    // Initialising a local static is thread-safe, so simultaneous first calls share one object.
    static WallClock* clock = new LastingWallClock();
    return *clock;
}

MonotonicClock& lasting_monotonic_clock() {
    static MonotonicClock* clock = new LastingMonotonicClock();
    return *clock;
}

RandomSource& lasting_random() {
    static RandomSource* source = new LastingRandom();
    return *source;
}

}  // namespace vpn
