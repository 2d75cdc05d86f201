#include "base/timed_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace vpn {
namespace {

using namespace std::chrono_literals;

TEST(TimedLock, ABoundedWaitGivesUpWhileHeldAndTakesTheLockOnceReleased) {
    TimedLock lock;
    std::unique_lock holder(lock);
    EXPECT_FALSE(lock.try_lock());

    // Another thread's bounded wait ends empty while the lock stays held.
    EXPECT_FALSE(std::async(std::launch::async, [&] {
                     return std::unique_lock(lock, std::defer_lock).try_lock_for(10ms);
                 }).get());

    // A long bounded wait is answered by the release, not by its bound.
    std::promise<void> waiting;
    auto taken = std::async(std::launch::async, [&] {
        std::unique_lock waiter(lock, std::defer_lock);
        waiting.set_value();
        return waiter.try_lock_for(std::chrono::hours(1));
    });
    waiting.get_future().wait();
    holder.unlock();
    ASSERT_EQ(taken.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(taken.get());
    // The waiter's lock was released as it went out of scope.
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

}  // namespace
}  // namespace vpn
