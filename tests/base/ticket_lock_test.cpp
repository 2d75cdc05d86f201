/*
 * Checks that the ticket lock excludes, serves in order and refuses try_acquire while held. Two
 * tests hold the lock themselves and poll waiting() until a thread has queued, which fixes the
 * order of events without sleeps. Threads are joined before their results are read.
 */
#include "base/ticket_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace vpn {
namespace {

TEST(TicketLock, TryAcquireOnlyWhenFreeAndNobodyQueued) {
    TicketLock lock;
    EXPECT_TRUE(lock.try_acquire());
    // Refused even to the thread that holds it.
    EXPECT_FALSE(lock.try_acquire());

    std::atomic<bool> waiter_in{false};
    std::jthread waiter([&] {
        lock.acquire();
        waiter_in = true;
        lock.release();
    });
    while (lock.waiting() == 0) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(waiter_in);
    lock.release();
    waiter.join();
    EXPECT_TRUE(waiter_in);
    EXPECT_TRUE(lock.try_acquire());
    lock.release();
}

TEST(TicketLock, WaitersAreServedInArrivalOrder) {
    TicketLock lock;
    lock.acquire();
    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::jthread> waiters;
    constexpr int count = 6;
    for (int i = 0; i < count; ++i) {
        // Start each waiter only after the previous one has taken its ticket, so arrival order is
        // known.
        waiters.emplace_back([&, i] {
            TicketGuard guard(lock);
            std::lock_guard g(order_mutex);
            order.push_back(i);
        });
        // The count only grows while this thread holds the lock: after waiter 2 has queued it is
        // 3, and the loop ends.
        while (lock.waiting() <= static_cast<std::uint64_t>(i)) {
            std::this_thread::yield();
        }
    }
    lock.release();
    // Destroying the jthreads joins them, so order can be read without its mutex.
    waiters.clear();
    ASSERT_EQ(order.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    }
}

TEST(TicketLock, MutualExclusionUnderContention) {
    TicketLock lock;
    int counter = 0;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                // Every pass adds exactly one, queued or not; as counter is a plain int,
                // overlapping holders could lose additions.
                if (i % 2 == 0) {
                    TicketGuard guard(lock);
                    ++counter;
                } else if (lock.try_acquire()) {
                    ++counter;
                    lock.release();
                } else {
                    TicketGuard guard(lock);
                    ++counter;
                }
            }
        });
    }
    threads.clear();
    EXPECT_EQ(counter, 4 * 2000);
}

}  // namespace
}  // namespace vpn
