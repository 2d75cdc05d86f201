#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "webview/gtk/driver/gtk_driver.h"

namespace vpn::shell::testing {

// The shell's background tasks on threads the test can wait for and join, so that every task has
// ended before the runtime it uses goes away.
class TaskThreads {
public:
    ~TaskThreads() { join(); }

    // What the shell's services spawn tasks with.
    std::function<bool(std::function<void()>)> spawner() {
        return [this](std::function<void()> task) {
            std::lock_guard lock(mutex_);
            ++running_;
            workers_.emplace_back([this, task = std::move(task)] {
                task();
                --running_;
            });
            return true;
        };
    }

    // Lets the main loop work (tasks may wait for it) until no task runs; false on time-out.
    bool wait_idle() {
        return webview::gtk::pump_until([this] { return running_ == 0; });
    }

    void join() {
        wait_idle();
        std::lock_guard lock(mutex_);
        for (auto& worker : workers_)
            worker.join();
        workers_.clear();
    }

private:
    std::mutex mutex_;
    std::atomic<int> running_{0};
    std::vector<std::thread> workers_;
};

}  // namespace vpn::shell::testing
