#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>

#include "base/random.h"

namespace vpn::testing {

// A scripted random source. Bytes queued with `push` are served first, in order; after them the
// source serves a deterministic stream from its seed, so two fills never repeat by accident.
// Failures can be scheduled: the failing call fills nothing. Safe to use from several threads.
class FakeRandom : public RandomSource {
public:
    explicit FakeRandom(std::uint64_t seed = 1);

    Result<void> fill(std::span<std::uint8_t> out) override;

    void push(std::span<const std::uint8_t> bytes);
    // The next `count` calls fail with `code`.
    void fail_next(std::size_t count = 1, ErrorCode code = codes::storage_unavailable);
    // After `successes` more successful calls, every call fails until `stop_failing`.
    void fail_after(std::size_t successes, ErrorCode code = codes::storage_unavailable);
    void fail_always(ErrorCode code = codes::storage_unavailable) { fail_after(0, code); }
    void stop_failing();

    std::size_t calls() const;
    std::size_t bytes_served() const;

private:
    std::uint8_t next_stream_byte();

    mutable std::mutex mutex_;
    std::deque<std::uint8_t> queued_;
    std::uint64_t state_;
    std::uint64_t word_ = 0;
    int word_left_ = 0;
    std::size_t fail_next_ = 0;
    bool fail_later_ = false;
    std::size_t successes_left_ = 0;
    ErrorCode code_ = codes::storage_unavailable;
    std::size_t calls_ = 0;
    std::size_t bytes_served_ = 0;
};

}  // namespace vpn::testing
