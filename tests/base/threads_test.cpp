/*
 * Runs the thread helpers for real and checks names, results and lifetimes. A detached thread has
 * no handle to join, so it reports through a promise. Waits on futures are bounded, so that a
 * missing report fails the test and does not hang it.
 */
#include "base/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <string>

namespace vpn {
namespace {

std::string current_thread_name() {
    // Fifteen bytes and the terminator; the longer name comes back as "a-name-longer-t".
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

constexpr auto bound = std::chrono::seconds(30);

TEST(Threads, ADetachedThreadRunsTheWorkUnderItsNameCutToWhatTheSystemKeeps) {
    for (const std::string name : {"agent-endpoint", "a-name-longer-than-fifteen-bytes"}) {
        std::promise<std::string> seen;
        auto named = seen.get_future();
        ASSERT_TRUE(spawn_detached(
            name, [&seen] { seen.set_value(current_thread_name()); }, IfNoThread::Report));
        ASSERT_EQ(named.wait_for(bound), std::future_status::ready);
        EXPECT_EQ(named.get(), name.substr(0, 15));
    }
}

TEST(Threads, AStoppableThreadIsAskedToStopAndJoinedWhenItsHandleGoes) {
    std::promise<std::string> seen;
    auto named = seen.get_future();
    // Needs no atomic: it is read after the handle's destructor has requested the stop and joined
    // the thread.
    bool stopped = false;
    {
        std::jthread thread = start_stoppable_thread(
            "reporter",
            [&](std::stop_token stop) {
                seen.set_value(current_thread_name());
                // Far longer than any test: only the stop can end it.
                stopped = !sleep_until_stopped(std::chrono::hours(1), stop);
            },
            IfNoThread::EndProcess);
        ASSERT_TRUE(thread.joinable());
        ASSERT_EQ(named.wait_for(bound), std::future_status::ready);
    }
    EXPECT_EQ(named.get(), "reporter");
    EXPECT_TRUE(stopped);
}

TEST(Threads, SleepSaysWhetherItWasStopped) {
    std::stop_source stop;
    EXPECT_TRUE(sleep_until_stopped(std::chrono::milliseconds(1), stop.get_token()));
    stop.request_stop();
    // The stop was requested beforehand, so this must return at once and not after an hour.
    EXPECT_FALSE(sleep_until_stopped(std::chrono::hours(1), stop.get_token()));
}

TEST(Threads, ASizedThreadRunsTheBodyBeforeTheCallReturns) {
    bool ran = false;
    ASSERT_TRUE(run_on_sized_thread(1 << 20, [&] { ran = true; }));
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace vpn
