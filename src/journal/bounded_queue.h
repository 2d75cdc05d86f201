#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace vpn {

// A bounded first-in first-out queue for many producers and one consumer. Producers never wait:
// try_push refuses when the queue is full or nobody reads it any more.
template <typename T>
class BoundedQueue {
public:
    enum class PopStatus { item, timeout, closed };

    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

    bool try_push(T item) {
        {
            std::lock_guard lock(mutex_);
            if (reader_closed_ || writer_closed_ || items_.size() >= capacity_) {
                return false;
            }
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }

    // Waits until an item arrives, the deadline passes, or the sending side is closed and drained.
    template <typename Clock, typename Duration>
    PopStatus pop_until(std::chrono::time_point<Clock, Duration> deadline, T& out) {
        std::unique_lock lock(mutex_);
        ready_.wait_until(lock, deadline, [&] { return !items_.empty() || writer_closed_; });
        if (!items_.empty()) {
            out = std::move(items_.front());
            items_.pop_front();
            return PopStatus::item;
        }
        return writer_closed_ ? PopStatus::closed : PopStatus::timeout;
    }

    // Waits as pop_until does, then takes everything queued at once, so producers find the
    // whole capacity free again while the reader works through the burst.
    template <typename Clock, typename Duration>
    PopStatus pop_all_until(std::chrono::time_point<Clock, Duration> deadline, std::deque<T>& out) {
        std::unique_lock lock(mutex_);
        ready_.wait_until(lock, deadline, [&] { return !items_.empty() || writer_closed_; });
        if (!items_.empty()) {
            out.clear();
            std::swap(out, items_);
            return PopStatus::item;
        }
        return writer_closed_ ? PopStatus::closed : PopStatus::timeout;
    }

    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) {
            return std::nullopt;
        }
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    // The reader is gone: every later offer fails and what is queued is discarded.
    void close_reader() {
        std::lock_guard lock(mutex_);
        reader_closed_ = true;
        items_.clear();
    }

    // No more items will be sent; the reader drains what is queued, then sees `closed`.
    void close_writer() {
        {
            std::lock_guard lock(mutex_);
            writer_closed_ = true;
        }
        ready_.notify_all();
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool reader_closed_ = false;
    bool writer_closed_ = false;
};

// Where producers find a writer's queue. Set once: a second writer would leave producers on a
// queue only its own thread keeps alive. Producers read it without taking a lock.
template <typename T>
class QueueSlot {
public:
    // Takes `queue` unless the slot is already set or `queue` is empty; says whether it did.
    bool set(std::shared_ptr<BoundedQueue<T>> queue) {
        std::lock_guard lock(mutex_);
        if (owner_ != nullptr || queue == nullptr) {
            return false;
        }
        owner_ = std::move(queue);
        queue_.store(owner_.get(), std::memory_order_release);
        return true;
    }
    BoundedQueue<T>* get() const { return queue_.load(std::memory_order_acquire); }
    bool is_set() const { return get() != nullptr; }

private:
    std::mutex mutex_;
    std::shared_ptr<BoundedQueue<T>> owner_;
    std::atomic<BoundedQueue<T>*> queue_{nullptr};
};

}  // namespace vpn
