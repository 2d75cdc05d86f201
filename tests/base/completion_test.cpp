/*
 * Exercises a slot that takes one value through finish and hands it out through wait_for, which
 * returns empty when the limit or a stop comes first. The value arrives before, during or after
 * the wait. The threaded cases set a promise right before the waiter calls wait_for, so the main
 * thread acts only once that thread is running.
 */
#include "base/completion.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace vpn {
namespace {

using namespace std::chrono_literals;

// Far longer than any test: only the event under test can end such a wait.
constexpr auto forever = std::chrono::hours(1);
// Kept far below forever, so a result that is ready within it was released by the event and not by
// the limit.
constexpr auto bound = 30s;

TEST(Completion, AValueFinishedBeforeTheWaitIsTakenAtOnceAndOnlyTheFirstCounts) {
    Completion<std::string> done;
    done.finish("first");
    done.finish("second");
    EXPECT_EQ(done.wait_for(0ms), "first");
}

TEST(Completion, AFinishWakesAWaiterLongBeforeItsLimit) {
    Completion<std::string> done;
    std::promise<void> waiting;
    auto taken = std::async(std::launch::async, [&] {
        // Set before the wait begins, so finish may still run first; the result is the same
        // because a finished value is kept.
        waiting.set_value();
        return done.wait_for(forever);
    });
    waiting.get_future().wait();
    done.finish("value");
    ASSERT_EQ(taken.wait_for(bound), std::future_status::ready);
    EXPECT_EQ(taken.get(), "value");
}

TEST(Completion, AWaitEndsEmptyAtItsLimitAndTheWorkerMayStillFinishAfter) {
    auto done = std::make_shared<Completion<int>>();
    EXPECT_EQ(done->wait_for(10ms), std::nullopt);
    // The waiter gave up; the worker's late finish lands in the slot it still shares.
    done->finish(7);
    EXPECT_EQ(done->wait_for(0ms), 7);
}

TEST(Completion, AStopEndsTheWaitEmptyUnlessTheValueIsAlreadyThere) {
    std::stop_source stop;
    Completion<int> done;
    std::promise<void> waiting;
    auto taken = std::async(std::launch::async, [&] {
        waiting.set_value();
        return done.wait_for(forever, stop.get_token());
    });
    waiting.get_future().wait();
    stop.request_stop();
    ASSERT_EQ(taken.wait_for(bound), std::future_status::ready);
    EXPECT_EQ(taken.get(), std::nullopt);

    // The stop stays requested, so 7 comes back only if the value is checked ahead of the stop.
    done.finish(7);
    EXPECT_EQ(done.wait_for(forever, stop.get_token()), 7);
}

}  // namespace
}  // namespace vpn
