/*
 * Closures posted from other threads pass through one mutex-guarded deque to the thread that calls
 * drain() or wait_pop(). Tasks are moved out under the lock but run outside it, so a running task
 * may post again or close the queue without deadlocking. close() sets the flag and empties the
 * deque in one locked step, so nothing can be queued behind it.
 */
#include "webview/main_queue.h"

#include <future>

#include "webview/errors.h"

namespace vpn::webview {

bool MainQueue::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
    // Called with the lock released, so the hook may use the queue itself. It is read without the
    // lock too, so it must be set before other threads post.
    if (on_posted) {
        on_posted();
    }
    return true;
}

Result<void> MainQueue::run_sync(std::function<void()> task) {
    // Posting from the main thread and then waiting would block the very thread that has to run
    // the task.
    if (on_main_thread()) {
        if (closed()) {
            return errors::loop_ended;
        }
        task();
        return ok();
    }
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    // A dropped task destroys its promise unfulfilled, which breaks the future below.
    if (!post([task = std::move(task), done = std::move(done)]() mutable {
            task();
            done->set_value();
        })) {
        return errors::loop_ended;
    }
    try {
        future.get();
    } catch (const std::future_error&) {
        return errors::loop_ended;
    }
    return ok();
}

std::size_t MainQueue::drain() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) {
                return ran;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
        ++ran;
    }
}

std::optional<std::function<void()>> MainQueue::wait_pop() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return closed_ || !tasks_.empty(); });
    if (tasks_.empty()) {
        return std::nullopt;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
}

void MainQueue::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(tasks_);
    }
    wake_.notify_all();
    // Destroyed outside the lock: a dropped task's captures may post or wake waiters.
    dropped.clear();
}

bool MainQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace vpn::webview
