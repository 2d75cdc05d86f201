#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vpn {

// A lock whose wait can be bounded, timed on the steady clock; usable with std::unique_lock as a
// std::timed_mutex is. The standard one bounds its wait through pthread_mutex_clocklock, which the
// thread checker does not see, so it took every release after a bounded wait for a release of a
// free lock; a condition variable it does see.
class TimedLock {
public:
    TimedLock() = default;
    TimedLock(const TimedLock&) = delete;
    TimedLock& operator=(const TimedLock&) = delete;

    void lock() {
        std::unique_lock guard(mutex_);
        released_.wait(guard, [this] { return !held_; });
        held_ = true;
    }
    bool try_lock() {
        std::lock_guard guard(mutex_);
        if (held_) {
            return false;
        }
        held_ = true;
        return true;
    }
    template <typename Rep, typename Period>
    bool try_lock_for(std::chrono::duration<Rep, Period> wait) {
        std::unique_lock guard(mutex_);
        if (!released_.wait_for(guard, wait, [this] { return !held_; })) {
            return false;
        }
        held_ = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard guard(mutex_);
            held_ = false;
        }
        released_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
};

}  // namespace vpn
