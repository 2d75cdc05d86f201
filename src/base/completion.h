#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace vpn {

// A one-shot result slot that a worker fills and one waiter takes within a limit. Hold it through
// a shared_ptr where the worker may outlive the waiter: a waiter that gave up then leaves the slot
// to the worker alone.
template <typename T>
class Completion {
public:
    // Stores `value` and wakes the waiter. Only the first call counts.
    void finish(T value) {
        {
            std::lock_guard lock(mutex_);
            if (value_)
                return;
            value_.emplace(std::move(value));
        }
        finished_.notify_all();
    }

    // The value, moved out, once it is finished; none when `limit` passes or `stop` is requested
    // first.
    std::optional<T> wait_for(std::chrono::steady_clock::duration limit,
                              std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        if (!finished_.wait_for(lock, stop, limit, [this] { return value_.has_value(); }))
            return std::nullopt;
        return std::move(value_);
    }

private:
    std::mutex mutex_;
    // The _any form, so that a stop request ends the wait without a wake-up of its own.
    std::condition_variable_any finished_;
    std::optional<T> value_;
};

}  // namespace vpn
