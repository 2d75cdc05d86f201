/*
 * Serves random bytes from a queue first and a seeded generator after it, with scheduled failures
 * checked before any byte is taken. One mutex covers the queue, the generator state, the schedule
 * and the counters, so each fill is a single step to other threads.
 */
#include "support/fake_random.h"

namespace vpn::testing {

FakeRandom::FakeRandom(std::uint64_t seed) : state_(seed) {}

// Expects mutex_ to be held. Each 64-bit word is handed out low byte first, and bytes left over
// from one fill start the next.
std::uint8_t FakeRandom::next_stream_byte() {
    if (word_left_ == 0) {
        // splitmix64: cheap, and distinct seeds give unrelated streams.
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        word_ = z ^ (z >> 31);
        word_left_ = 8;
    }
    auto byte = static_cast<std::uint8_t>(word_);
    word_ >>= 8;
    --word_left_;
    return byte;
}

Result<void> FakeRandom::fill(std::span<std::uint8_t> out) {
    std::lock_guard lock(mutex_);
    ++calls_;
    // This test precedes the success countdown, so these failures don't use it up: fail_next(1)
    // with fail_after(2) gives fail, two successes, then failures.
    if (fail_next_ > 0) {
        --fail_next_;
        return code_;
    }
    if (fail_later_) {
        if (successes_left_ == 0) {
            return code_;
        }
        --successes_left_;
    }
    for (std::uint8_t& b : out) {
        if (!queued_.empty()) {
            b = queued_.front();
            queued_.pop_front();
        } else {
            b = next_stream_byte();
        }
    }
    bytes_served_ += out.size();
    return ok();
}

void FakeRandom::push(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    queued_.insert(queued_.end(), bytes.begin(), bytes.end());
}

void FakeRandom::fail_next(std::size_t count, ErrorCode code) {
    std::lock_guard lock(mutex_);
    fail_next_ = count;
    // Both kinds of failure share code_, so the latest scheduling call decides the code for
    // either.
    code_ = code;
}

void FakeRandom::fail_after(std::size_t successes, ErrorCode code) {
    std::lock_guard lock(mutex_);
    fail_later_ = true;
    successes_left_ = successes;
    code_ = code;
}

void FakeRandom::stop_failing() {
    std::lock_guard lock(mutex_);
    fail_next_ = 0;
    fail_later_ = false;
}

std::size_t FakeRandom::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t FakeRandom::bytes_served() const {
    std::lock_guard lock(mutex_);
    return bytes_served_;
}

}  // namespace vpn::testing
