#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/result.h"

namespace vpn::webview {

// Closures for the main thread, in order. Once closed, nothing more is accepted and whatever was
// waiting is dropped, which fails the callers that wait for a result.
class MainQueue {
public:
    MainQueue() : main_thread_(std::this_thread::get_id()) {}

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
    // False once closed.
    bool post(std::function<void()> task);
    // Runs inline on the main thread; otherwise posts and waits until it ran or was dropped.
    Result<void> run_sync(std::function<void()> task);
    // Runs everything queued now (and what those tasks queue), on the calling thread.
    std::size_t drain();
    // Waits until a task arrives or the queue closes; returns the task or nothing when closed.
    std::optional<std::function<void()>> wait_pop();
    void close();
    bool closed() const;

    // Called by post() after queueing; a backend uses it to wake its loop.
    std::function<void()> on_posted;

private:
    std::thread::id main_thread_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool closed_ = false;
};

}  // namespace vpn::webview
