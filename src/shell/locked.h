#pragma once

#include <mutex>
#include <utility>

namespace vpn::shell {

// A value reachable only under its own lock. Every access is one call, so no caller can hold two
// of these locks by accident or keep one across a wait for the main thread.
template <class T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}

    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }

    T get() {
        std::lock_guard lock(mutex_);
        return value_;
    }

    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    std::mutex mutex_;
    T value_{};
};

}  // namespace vpn::shell
