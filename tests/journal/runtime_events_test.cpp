/*
 * Checks what a runtime event sink puts on its queue, what it counts as lost, and how long a flush
 * waits. Records go in through the sink and are popped straight from the queue the test shares
 * with it, so a writer exists only where a test plays that part itself. Both clocks are fakes: the
 * wall clock supplies timestamps, while the monotonic clock drives the page slots and the flush
 * time-out. A test has to connect a queue before it can read records back.
 */
#include "journal/runtime_events.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json_writer.h"
#include "journal/record_rules.h"
#include "support/eventually.h"
#include "support/fake_clock.h"

namespace vpn {
namespace {

using nlohmann::json;
using testing::FakeMonotonicClock;
using testing::FakeWallClock;

class RuntimeEvents : public ::testing::Test {
protected:
    // Replaces the queue on both sides at once. Until this runs, `queue` is null and next_record()
    // must not be called. A small capacity lets a test reach the full-queue case with few records.
    void connect(std::size_t capacity = journal_queue_capacity) {
        queue = std::make_shared<RuntimeRecordQueue>(capacity);
        sink.set_queue(queue);
    }
    std::string next_record() {
        std::optional<json> record = queue->try_pop();
        return record ? write_json_compact(*record) : "<none>";
    }

    FakeWallClock wall;
    FakeMonotonicClock monotonic;
    // Declared after the clocks because members are built in order and the sink is constructed
    // from both.
    RuntimeEventSink sink{wall, monotonic};
    std::shared_ptr<RuntimeRecordQueue> queue;
};

TEST_F(RuntimeEvents, NothingHappensBeforeTheQueueIsSet) {
    sink.record_runtime_event("panic", "panic", std::nullopt);
    sink.record_ui_error("index-a.js", 1, 2);
    EXPECT_FALSE(sink.offer_prepared_record(json::object()));
    sink.flush_runtime_journal();
    EXPECT_EQ(sink.dropped_records(), 0u);
    EXPECT_EQ(sink.flush_requests(), 1u);  // counted even though nothing could be offered
}

TEST_F(RuntimeEvents, RecordShapes) {
    connect();
    // An empty stage stays as "" and an absent value becomes null; neither key is left out. The
    // expected texts list keys alphabetically, not in the order they were set.
    sink.record_runtime_event("startupCheckpoint", "", std::nullopt);
    sink.record_runtime_event("uiEvent", "navigationFailure", -3);
    sink.record_ui_error(std::nullopt, 12, std::nullopt);
    sink.record_ui_error("index-x.js", 1, 2);
    const std::string ts = "1700000000000";
    EXPECT_EQ(next_record(), R"({"event":"startupCheckpoint","schemaVersion":2,"stage":"",)"
                             R"("timestampMs":)" +
                                 ts + R"(,"value":null})");
    EXPECT_EQ(next_record(), R"({"event":"uiEvent","schemaVersion":2,"stage":"navigationFailure",)"
                             R"("timestampMs":)" +
                                 ts + R"(,"value":-3})");
    EXPECT_EQ(next_record(), R"({"asset":null,"column":null,"event":"uiEvent","line":12,)"
                             R"("schemaVersion":2,"stage":"jsError","timestampMs":)" +
                                 ts + "}");
    EXPECT_EQ(next_record(), R"({"asset":"index-x.js","column":2,"event":"uiEvent","line":1,)"
                             R"("schemaVersion":2,"stage":"jsError","timestampMs":)" +
                                 ts + "}");
}

TEST_F(RuntimeEvents, PreEpochTimeIsZero) {
    connect();
    // A time before 1970 is clamped to 0, not written as a negative number.
    wall.set_unix_seconds(-5);
    sink.record_runtime_event("panic", "panic", 1);
    EXPECT_EQ(queue->try_pop().value()["timestampMs"], 0);
}

TEST_F(RuntimeEvents, OnlyRuntimeEventsCountRefusals) {
    connect();
    // 256 records fill the default queue exactly, so the 257th is the first one refused.
    for (int i = 0; i < 256; ++i) {
        sink.record_runtime_event("panic", "panic", i);
    }
    EXPECT_EQ(sink.dropped_records(), 0u);
    sink.record_runtime_event("panic", "panic", std::nullopt);
    EXPECT_EQ(sink.dropped_records(), 1u);
    // The queue is still full, so these two are refused as well, yet neither moves the counter: it
    // goes from 1 to 2 only through the uiReady call.
    sink.record_ui_error(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_FALSE(sink.offer_prepared_record(json::object()));
    sink.record_ui_event("uiReady", "main");
    EXPECT_EQ(sink.dropped_records(), 2u);  // uiReady goes through record_runtime_event

    // With the reader gone every runtime event counts, even with room in the queue.
    queue->close_reader();
    sink.record_runtime_event("panic", "panic", std::nullopt);
    sink.record_runtime_event("panic", "panic", std::nullopt);
    EXPECT_EQ(sink.dropped_records(), 4u);
    // Taking the count returns it and resets it to 0, so the same losses are not handed out twice.
    EXPECT_EQ(sink.take_dropped_records(), 4u);
    EXPECT_EQ(sink.dropped_records(), 0u);
}

// A slot holds the milliseconds since the start instant plus one: 1500 ms gives 1501. Slot 1
// belongs to "settings", slot 2 to "welcome", and the unmatched label "Settings" lands in slot 0.
// Heartbeats update a slot without queueing a record.
TEST_F(RuntimeEvents, UiSlots) {
    connect();
    struct Step {
        const char* stage;
        const char* label;
        std::size_t slot;
        std::uint64_t expected_slot;
        bool queued;
    };
    // Before the start instant is set a report stores 1.
    sink.record_ui_event("uiReady", "welcome");
    EXPECT_EQ(sink.ui_slot(2), 1u);
    // This pop also empties the queue, so each step below sees only the record it queued itself.
    EXPECT_EQ(next_record().find("\"stage\":\"uiReady\"") != std::string::npos, true);

    sink.set_start_instant();
    monotonic.advance(std::chrono::milliseconds(1500));
    const Step steps[] = {
        {"heartbeat", "settings", 1, 1501, false},
        {"uiReady", "Settings", 0, 1501, true},    // labels compare exactly
        {"resourceError", "main", 0, 1501, true},  // other stages leave the slot alone
        {"heartbeat", "welcome", 2, 1501, false},
    };
    for (const Step& step : steps) {
        sink.record_ui_event(step.stage, step.label);
        EXPECT_EQ(sink.ui_slot(step.slot), step.expected_slot) << step.stage << step.label;
        EXPECT_EQ(queue->try_pop().has_value(), step.queued) << step.stage << step.label;
    }
    EXPECT_EQ(sink.ui_slot(1), 1501u);
}

TEST_F(RuntimeEvents, FlushGivesUpAfter250Milliseconds) {
    connect();
    // Reading the clock moves it on by 2 ms, so the wait runs out without real time passing;
    // peek() looks at it without that step. The upper bound of 256 leaves room for three steps
    // beyond 250.
    monotonic.set_step(std::chrono::milliseconds(2));
    auto before = monotonic.peek();
    sink.flush_runtime_journal();
    auto waited = monotonic.peek() - before;
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LE(waited, std::chrono::milliseconds(256));
    json request = queue->try_pop().value();
    EXPECT_EQ(write_json_compact(request), R"({"event":"flush","value":1})");
}

TEST_F(RuntimeEvents, FlushReturnsAtOnceWhenTheOfferFails) {
    // One record fills this queue, so the flush request is refused. An unchanged read count shows
    // that the wait never began, though the request is still counted.
    connect(1);
    ASSERT_TRUE(sink.offer_prepared_record(json::object()));
    auto reads = monotonic.reads();
    sink.flush_runtime_journal();
    EXPECT_EQ(monotonic.reads(), reads);
    EXPECT_EQ(sink.flush_requests(), 1u);
}

TEST_F(RuntimeEvents, FlushEndsWhenTheWriterAnswers) {
    connect();
    // The fake monotonic clock stands still, so only the writer's answer can end the wait.
    const auto before = monotonic.peek();
    std::atomic<bool> returned{false};
    std::thread writer([&] {
        json request;
        // Uses the real clock, since a deadline on the frozen fake one would never arrive.
        if (queue->pop_until(std::chrono::steady_clock::now() + std::chrono::seconds(10),
                             request) == RuntimeRecordQueue::PopStatus::item) {
            // Echoing the request's number is the answer the waiting flush looks for.
            sink.set_flushed_up_to(request["value"].get<std::uint64_t>());
        }
        // A flush that misses the answer would wait forever: let it give up, failing below.
        if (!testing::eventually([&] { return returned.load(); })) {
            monotonic.advance(std::chrono::seconds(1));
        }
    });
    sink.flush_runtime_journal();
    // Must come before join(): the writer thread watches this flag, and without it would move the
    // clock and fail the last check.
    returned = true;
    writer.join();
    EXPECT_EQ(sink.flushed_up_to(), 1u);
    EXPECT_EQ(monotonic.peek(), before);
}

// The handler is a plain function pointer and can't capture anything, so its count lives outside
// the test and is reset at the start.
std::atomic<int> g_previous_calls{0};
void previous_handler(const char*) {
    g_previous_calls.fetch_add(1);
}

TEST_F(RuntimeEvents, PanicRecordsOnceThenPassesOn) {
    g_previous_calls = 0;
    connect();
    // Nobody answers the flush that record_panic makes, so 50 ms steps bring it to its 250 ms
    // limit after a few reads.
    monotonic.set_step(std::chrono::milliseconds(50));
    sink.record_panic(&previous_handler, "message that must not be recorded");
    EXPECT_EQ(g_previous_calls.load(), 1);
    std::string panic = next_record();
    EXPECT_EQ(panic, R"({"event":"panic","schemaVersion":2,"stage":"panic",)"
                     R"("timestampMs":1700000000000,"value":null})");
    // The flush request follows the panic record, so a writer reaches the panic before it answers.
    EXPECT_EQ(next_record(), R"({"event":"flush","value":1})");
    EXPECT_EQ(next_record(), "<none>");
}

}  // namespace
}  // namespace vpn
