#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vpn {

// A one-permit lock that admits waiters strictly in the order they arrived. std::mutex and
// std::counting_semaphore make no such promise, and operations queued behind the host's operation
// lock must run in the order they were admitted.
class TicketLock {
  public:
    TicketLock() = default;
    TicketLock(const TicketLock&) = delete;
    TicketLock& operator=(const TicketLock&) = delete;

    // Waits for every earlier caller to have had its turn.
    void acquire();
    // Takes the permit only when it is free and nobody is queued for it.
    bool try_acquire();
    void release();
    // Callers queued behind the holder (0 when the lock is free or only held).
    std::uint64_t waiting() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

// Holds the permit for a scope.
class TicketGuard {
  public:
    explicit TicketGuard(TicketLock& lock) : lock_(&lock) { lock_->acquire(); }
    ~TicketGuard() {
        if (lock_ != nullptr) {
            lock_->release();
        }
    }
    TicketGuard(const TicketGuard&) = delete;
    TicketGuard& operator=(const TicketGuard&) = delete;

  private:
    TicketLock* lock_;
};

}  // namespace vpn
