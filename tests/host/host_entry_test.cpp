/*
 * Sends whole requests through the host entry point, with the executor, clocks, storage and
 * journal faked, and checks the answer, the journal records and the counters left behind. The
 * concurrency tests share one pattern: block the work by holding the executor or the operation
 * lock, wait until a counter shows that the other requests have arrived, then release, join and
 * look. Waiting on those counters, not on time, is what fixes the order of arrival. The matrix
 * tests reuse one loaded host for their rows, so a row must set again whatever an earlier one
 * changed.
 */
#include "host/host_entry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/trace_scope.h"
#include "host/api_client.h"
#include "host/host_test_support.h"

namespace vpn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
using testing::HostEntryFixture;

using HostEntryTest = HostEntryFixture;

// One row of the matrix. An empty executor_result lets connect succeed, and a null stored_error
// means that no error is shown. When recorded is false, action and outcome are not looked at.
struct IpcCase {
    const char* name;
    json request;
    std::chrono::milliseconds dispatch_time;
    std::optional<ErrorCode> executor_result;
    json stored_error;
    bool queue_ready;
    bool recorded;
    std::string action;
    std::string outcome;
};

TEST_F(HostEntryTest, IpcFinishedMatrix) {
    // The journal hook captures this variable by reference and is installed once, so assigning it
    // in the loop decides how far the clock moves during the next request.
    std::chrono::milliseconds dispatch_time{0};
    // The dispatcher's first step stands in for its whole run time.
    fakes.dependencies().start_host_journal = [&] { fakes.monotonic.advance(dispatch_time); };
    const json status{{"operation", "status"}};
    const json connect{{"operation", "connect"}};
    const json none;
    // A successful status is journalled only once it is slow: 999 ms leaves no record, 1000 ms
    // leaves one with durationMs 1000. A status that shows an error is journalled even at 0 ms.
    // Requests whose operation is missing, misspelt or not text are recorded under "unknown", so
    // text sent by the caller does not reach the journal's action.
    const std::vector<IpcCase> cases = {
        // name, request, dispatch time, executor result, stored error, queue ready, recorded,
        // action, outcome
        {"quick status", status, 999ms, {}, none, true, false, "", ""},
        {"slow status", status, 1000ms, {}, none, true, true, "status", "successful"},
        {"status showing an error",
         status,
         0ms,
         {},
         "serviceUnavailable",
         true,
         true,
         "status",
         "failed"},
        {"connect", connect, 0ms, {}, none, true, true, "connect", "successful"},
        {"failing connect", connect, 0ms, codes::device_limit, none, true, true, "connect",
         "failed"},
        {"reopenSignIn",
         {{"operation", "reopenSignIn"}},
         0ms,
         {},
         none,
         true,
         true,
         "unknown",
         "successful"},
        {"cancelOnboarding",
         {{"operation", "cancelOnboarding"}},
         0ms,
         {},
         none,
         true,
         true,
         "unknown",
         "successful"},
        // The refusal is only in the journal; the answer is the state as stored.
        {"wrong case",
         {{"operation", "Status"}},
         0ms,
         {},
         none,
         true,
         true,
         "unknown",
         "successful"},
        {"no operation", json::object(), 0ms, {}, none, true, true, "unknown", "successful"},
        {"number", {{"operation", 7}}, 0ms, {}, none, true, true, "unknown", "successful"},
        {"not an object",
         json::array({"status"}),
         0ms,
         {},
         none,
         true,
         true,
         "unknown",
         "successful"},
        {"diagnostics on the public road",
         {{"operation", "diagnostics"}},
         0ms,
         {},
         none,
         true,
         true,
         "unknown",
         "failed"},
        {"journal not started", connect, 0ms, {}, none, false, false, "", ""},
    };
    for (const IpcCase& c : cases) {
        SCOPED_TRACE(c.name);
        dispatch_time = c.dispatch_time;
        fakes.runtime_queue_ready = c.queue_ready;
        // The host outlives the row, so a null here also removes the error that an earlier row
        // stored.
        set_state([&](HostState& state) { state.status_map["error"] = c.stored_error; });
        if (c.executor_result) {
            executor.fail(HostOperation::Connect, *c.executor_result);
        } else {
            executor.succeed(HostOperation::Connect);
        }
        // Drops what was captured before this request, so that the count below is for this request
        // alone.
        fakes.clear_captures();

        auto answer = entry().run_host_operation(c.request);
        auto records = fakes.runtime_records();
        // Leaving out the record does not affect the request itself, which still has to give an
        // answer.
        if (!c.recorded) {
            EXPECT_TRUE(records.empty());
            EXPECT_TRUE(answer.has_value());
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        // The whole object is compared, so an extra key fails as well. The duration follows the
        // monotonic clock and the timestamp the wall clock: in the slow status row the first is
        // 1000 while the second still shows the fake clock's starting time.
        const json expected{{"schemaVersion", 2},
                            {"timestampMs", testing::FakeWallClock::default_unix_seconds * 1000},
                            {"event", "ipcFinished"},
                            {"action", c.action},
                            {"durationMs", c.dispatch_time.count()},
                            {"outcome", c.outcome}};
        EXPECT_EQ(records[0], expected);
    }
}

TEST_F(HostEntryTest, LoadFailureFailsTheRequestAndTheNextOneLoadsAgain) {
    // Preferences that cannot be read fail the load; once they are gone the defaults load.
    fakes.storage.put("preferences.json", "{");
    // The journal starts before the load, so a load that fails is still journalled.
    EXPECT_EQ(entry().get_host().error(), codes::storage_unavailable);
    EXPECT_EQ(fakes.journal_starts, 1u);
    auto failed = entry().run_host_operation(json{{"operation", "status"}});
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error(), codes::storage_unavailable);
    // A failed load keeps no host, which is what makes the next request read the files again. The
    // maintenance loop has to wait for a host that loaded.
    EXPECT_EQ(entry().existing_host(), nullptr);
    EXPECT_EQ(fakes.maintenance_spawns, 0u);
    ASSERT_EQ(fakes.runtime_records().size(), 1u);
    EXPECT_EQ(fakes.runtime_records()[0]["outcome"], "failed");
    // No operation events without a host.
    EXPECT_TRUE(fakes.host_events().empty());

    std::filesystem::remove(fakes.storage.file("preferences.json"));
    EXPECT_EQ(run("status")["phase"], "loading");
    // This load keeps its host and starts the loop. The count of one also shows that the two
    // failed attempts started none.
    EXPECT_NE(entry().existing_host(), nullptr);
    EXPECT_EQ(fakes.maintenance_spawns, 1u);
}

// Languages whose every question waits until both loaders have asked it.
class MeetingLanguages : public testing::FakeUiLanguages {
public:
    std::uint16_t default_ui_language() override {
        meet_.arrive_and_wait();
        return FakeUiLanguages::default_ui_language();
    }

private:
    // Two parties, one for each loading thread. A lone loader would block here for ever, so this
    // fake fits only a test in which two loads run at once.
    std::barrier<> meet_{2};
};

TEST_F(HostEntryTest, ConcurrentFirstCallsKeepOneHostAndStartOneLoop) {
    // Both loaders meet inside the load before either may finish.
    MeetingLanguages languages;
    fakes.dependencies().load.languages = &languages;
    // Called here first, so that neither thread below makes the first call to entry().
    entry();
    std::shared_ptr<Host> first;
    std::shared_ptr<Host> second;
    std::thread a([&] { first = entry().get_host().value(); });
    std::thread b([&] { second = entry().get_host().value(); });
    a.join();
    b.join();
    // The barrier proves that both loads were running, yet both callers get the same pointer: the
    // first host to be kept wins and the other is dropped. Two hosts would mean two states and two
    // maintenance loops.
    EXPECT_EQ(first, second);
    EXPECT_EQ(entry().existing_host(), first);
    EXPECT_EQ(fakes.maintenance_spawns, 1u);
}

// One row of the matrix. In expected, null means that no scan ran and the key is absent, while an
// empty array means that a scan ran but gave no usable list.
struct ConflictCase {
    const char* name;
    Phase phase;
    json error;
    bool scan_throws = false;
    bool bad_name = false;
    json expected;  // null: no key
};

TEST_F(HostEntryTest, NetworkConflictsMatrix) {
    fakes.conflicts = {{"AdGuard", "AdGuardHome.exe", 412, "dnsListener"},
                       {"OpenVPN", "OPENVPN.EXE", 77, "runningApp"}};
    const json listed = json::array({{{"evidence", "dnsListener"},
                                      {"name", "AdGuard"},
                                      {"pid", 412},
                                      {"process", "AdGuardHome.exe"}},
                                     {{"evidence", "runningApp"},
                                      {"name", "OpenVPN"},
                                      {"pid", 77},
                                      {"process", "OPENVPN.EXE"}}});
    // A scan needs both the disconnected phase and one of three errors: dnsUnavailable,
    // routingFailed or conflictingNetwork. The last four rows break one of these conditions each
    // and must answer without the key.
    const std::vector<ConflictCase> cases = {
        {"dns", Phase::Disconnected, "dnsUnavailable", false, false, listed},
        {"routing", Phase::Disconnected, "routingFailed", false, false, listed},
        {"conflicting", Phase::Disconnected, "conflictingNetwork", false, false, listed},
        {"scan fails", Phase::Disconnected, "dnsUnavailable", true, false, json::array()},
        {"name not text", Phase::Disconnected, "dnsUnavailable", false, true, json::array()},
        {"other error", Phase::Disconnected, "serviceUnavailable", false, false, nullptr},
        {"no error", Phase::Disconnected, nullptr, false, false, nullptr},
        {"connected", Phase::Connected, "dnsUnavailable", false, false, nullptr},
        {"connecting", Phase::Connecting, "routingFailed", false, false, nullptr},
    };
    for (const ConflictCase& c : cases) {
        SCOPED_TRACE(c.name);
        fakes.scan_throws = c.scan_throws;
        // The byte 0xff cannot occur in UTF-8, so this name cannot become JSON text. One such name
        // empties the whole list, including the valid first entry, but the status request still
        // succeeds.
        fakes.conflicts[1].process = c.bad_name ? std::string("open\xffvpn") : "OPENVPN.EXE";
        set_state([&](HostState& state) {
            state.phase = c.phase;
            state.status_map["error"] = c.error;
            // A key left over in the stored map never leaks into an answer that has no list.
            state.status_map["networkConflicts"] = json::array({"stale"});
        });
        // Comparing the count before and after shows whether a scan ran at all, which the answer
        // alone cannot tell when the list is absent.
        const std::size_t scans = fakes.scans;
        json answer = run("status");
        if (c.expected.is_null()) {
            EXPECT_FALSE(answer.contains("networkConflicts"));
            EXPECT_EQ(fakes.scans, scans);
        } else {
            EXPECT_EQ(answer["networkConflicts"], c.expected);
            EXPECT_EQ(fakes.scans, scans + 1);
        }
    }
}

TEST_F(HostEntryTest, ConflictScanIsNotPartOfTheRecordedDuration) {
    // The scan takes five seconds on the fake clock. A duration measured after it would be 5000
    // instead of 0.
    fakes.dependencies().scan_network_conflicts = [this] {
        fakes.monotonic.advance(5s);
        return std::vector<NetworkConflict>{};
    };
    set_state([](HostState& state) {
        state.phase = Phase::Disconnected;
        state.status_map["error"] = "routingFailed";
    });
    EXPECT_EQ(run("status")["networkConflicts"], json::array());
    ASSERT_EQ(fakes.runtime_records().size(), 1u);
    EXPECT_EQ(fakes.runtime_records()[0]["durationMs"], 0);
}

// Connect occupies the executor while two more requests arrive. redeemPromo is turned away at
// once, whereas disconnect is admitted and waits its turn behind connect.
TEST_F(HostEntryTest, RefusedAtOnceWhilePendingAndCancellingOperationsQueue) {
    executor.hold(HostOperation::Connect);
    set_state([](HostState& state) { state.status_map["error"] = "serviceUnavailable"; });
    auto connect = start({{"operation", "connect"}});
    // Connect must be inside the executor before the next request is sent, otherwise redeemPromo
    // could be the one admitted.
    ASSERT_TRUE(executor.wait_for_calls(1));

    // Answered at once with "busy", which is shown but not stored.
    json busy = run("redeemPromo");
    EXPECT_EQ(busy["error"], "busy");
    EXPECT_EQ(busy["busy"], true);
    {
        // The null shows two things: admitting connect cleared the stored "serviceUnavailable",
        // and the refusal did not write "busy" in its place. The block gives the state lock back
        // before the next request starts.
        auto loaded = host();
        std::lock_guard lock(loaded->state_lock());
        EXPECT_EQ(loaded->state().status_map["error"], nullptr);
    }

    auto disconnect = start({{"operation", "disconnect"}});
    // Disconnect is now parked on the operation lock, so the single executor call counted below is
    // still connect.
    ASSERT_TRUE(eventually([&] { return host()->operation_lock().waiting() == 1; }));
    EXPECT_EQ(executor.calls().size(), 1u);
    executor.release();
    connect.join();
    disconnect.join();
    EXPECT_EQ(executor.calls(),
              (std::vector<HostOperation>{HostOperation::Connect, HostOperation::Disconnect}));
    EXPECT_EQ(host()->pending_counter().load(), 0u);
    EXPECT_EQ(run("status")["busy"], false);
}

TEST_F(HostEntryTest, ConnectOvertakenWhileWaitingEndsCancelledWithoutRunning) {
    auto loaded = host();
    // The test takes the operation lock itself, so both requests have to line up behind it before
    // either can run.
    loaded->operation_lock().acquire();
    // Starts as an error, so a value found later must have been written by the request thread.
    Result<json> connect_answer = codes::unavailable;
    auto connect = start({{"operation", "connect"}}, &connect_answer);
    // Connect has to be first in the queue. Without this wait, disconnect could arrive before it
    // and would then overtake nothing.
    ASSERT_TRUE(eventually([&] { return loaded->operation_lock().waiting() == 1; }));
    auto disconnect = start({{"operation", "disconnect"}});
    ASSERT_TRUE(eventually([&] { return loaded->operation_lock().waiting() == 2; }));
    loaded->operation_lock().release();
    connect.join();
    disconnect.join();

    // Connect gets the lock first, sees that a later disconnect has replaced it and finishes
    // without reaching the executor.
    EXPECT_EQ(executor.calls(), std::vector<HostOperation>{HostOperation::Disconnect});
    // "cancelled" goes to the journal, not into the answer.
    ASSERT_TRUE(connect_answer.has_value());
    EXPECT_EQ(connect_answer->value("error", json(nullptr)), nullptr);
    bool saw_cancelled = false;
    for (const HostEvent& event : fakes.host_events()) {
        saw_cancelled |= event.event == HostEventKind::operation_finished &&
                         event.action == "connect" && event.code == "cancelled";
    }
    EXPECT_TRUE(saw_cancelled);
    EXPECT_EQ(loaded->pending_counter().load(), 0u);
}

// Devices is held in the executor and is set to fail with signInRequired once released. By then
// signOut is waiting, so the failure belongs to a session the user has already given up and must
// be dropped. The fake executor's signOut leaves the vault alone, so a session still present
// afterwards shows that the failure was not applied.
TEST_F(HostEntryTest, FailureOfAnOperationOvertakenBySignOutLeavesNoTrace) {
    fakes.save_vault(testing::signed_in_vault());
    executor.hold(HostOperation::Devices);
    executor.fail(HostOperation::Devices, codes::sign_in_required);
    auto devices = start({{"operation", "devices"}});
    ASSERT_TRUE(executor.wait_for_calls(1));
    auto sign_out = start({{"operation", "signOut"}});
    // Sign-out must be queued before the release, or devices would fail without having been
    // overtaken.
    ASSERT_TRUE(eventually([&] { return host()->operation_lock().waiting() == 1; }));
    executor.release();
    devices.join();
    sign_out.join();

    // Recorded, "signInRequired" would have cleared the session and stored the code.
    EXPECT_TRUE(host()->api().lock_vault()->session.has_value());
    EXPECT_EQ(run("status")["error"], nullptr);
}

TEST_F(HostEntryTest, QueuedOperationsRunInArrivalOrder) {
    auto loaded = host();
    loaded->operation_lock().acquire();
    std::vector<std::thread> threads;
    std::size_t queued = 0;
    for (const char* operation : {"disconnect", "signOut", "quit"}) {
        threads.push_back(start({{"operation", operation}}));
        ++queued;
        // Waiting for the queue to grow by one before starting the next thread makes the arrival
        // order certain; thread start order alone would not.
        ASSERT_TRUE(eventually([&] { return loaded->operation_lock().waiting() == queued; }));
    }
    loaded->operation_lock().release();
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(executor.calls(),
              (std::vector<HostOperation>{HostOperation::Disconnect, HostOperation::SignOut,
                                          HostOperation::Quit}));
    // The counter starts at zero and moves once for each of the three admitted requests.
    EXPECT_EQ(loaded->revision_counter().load(), 3u);
}

TEST_F(HostEntryTest, ThirtyTwoSimultaneousRequestsAdmitExactlyOne) {
    executor.hold(HostOperation::Devices);
    // Loads the host beforehand, so that the threads compete for admission and not for the first
    // load.
    host();
    constexpr int count = 32;
    // Lets the 32 threads go together, so that their admission checks overlap as much as possible.
    std::barrier go(count);
    std::atomic<int> busy{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&] {
            go.arrive_and_wait();
            auto answer = entry().run_host_operation(json{{"operation", "devices"}});
            if (answer.has_value() && (*answer)["error"] == "busy") {
                ++busy;
            }
        });
    }
    // The admitted one is held until every other has been answered.
    ASSERT_TRUE(eventually([&] { return busy.load() == count - 1; }));
    executor.release();
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(executor.calls().size(), 1u);
    EXPECT_EQ(host()->pending_counter().load(), 0u);
}

TEST_F(HostEntryTest, NoOpCancelsAnswerAtOnceAndTouchNoCounter) {
    executor.hold(HostOperation::Connect);
    auto connect = start({{"operation", "connect"}});
    ASSERT_TRUE(executor.wait_for_calls(1));
    auto loaded = host();
    // Read after connect was admitted, so any later change would come from the cancels.
    const std::uint64_t revision = loaded->revision_counter().load();

    // Phase "loading": not signing in, so there is nothing to cancel.
    json answer = run("cancelSignIn");
    EXPECT_NE(answer["error"], "busy");
    EXPECT_EQ(answer["busy"], true);
    set_state([](HostState& state) { state.phase = Phase::Connected; });
    EXPECT_NE(run("cancelOnboarding")["error"], "busy");

    // A cancel with nothing to cancel is answered from the current state without being admitted:
    // the revision is unchanged, the one pending request is still connect, and nobody waits for
    // the lock.
    EXPECT_EQ(loaded->revision_counter().load(), revision);
    EXPECT_EQ(loaded->pending_counter().load(), 1u);
    EXPECT_EQ(loaded->operation_lock().waiting(), 0u);
    executor.release();
    connect.join();
    EXPECT_EQ(executor.calls().size(), 1u);
}

TEST_F(HostEntryTest, TraceScopeCoversTheRequestThreadOnly) {
    std::optional<Uuid> inside;
    // Starts with a value, so finding it empty later proves that the inner thread ran and saw no
    // trace.
    std::optional<Uuid> spawned = Uuid{};
    executor.set_hook([&](Host&, HostOperation) {
        inside = TraceScope::current();
        // Joined at once, because the result is read after the request and the lambda refers to
        // local variables.
        std::thread([&] { spawned = TraceScope::current(); }).join();
    });
    run("connect");
    ASSERT_TRUE(inside.has_value());
    EXPECT_FALSE(spawned.has_value());
    // The scope ended with the request, so the calling thread carries no trace into its next work.
    EXPECT_FALSE(TraceScope::current().has_value());

    auto events = fakes.host_events();
    ASSERT_FALSE(events.empty());
    for (const HostEvent& event : events) {
        if (event.event == HostEventKind::operation_started ||
            event.event == HostEventKind::operation_finished) {
            // One id serves as both trace id and operation id when random bytes are available.
            EXPECT_EQ(event.trace_id, inside);
            EXPECT_EQ(event.operation_id, inside);
        }
    }
}

TEST_F(HostEntryTest, WithoutRandomBytesTheRequestRunsUntraced) {
    // Loads the host first, so that the failing draw below hits the request and not the load.
    host();
    fakes.clear_captures();
    // One draw fails and later ones work. The trace is lost, but the request goes on and still
    // obtains an operation id.
    fakes.random.fail_next(1);
    std::optional<Uuid> inside = Uuid{};
    executor.set_hook([&](Host&, HostOperation) { inside = TraceScope::current(); });
    json answer = run("disconnect");
    EXPECT_EQ(answer["phase"], "loading");
    EXPECT_FALSE(inside.has_value());
    auto events = fakes.host_events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_FALSE(events[0].trace_id.has_value());
    ASSERT_TRUE(events[0].operation_id.has_value());
    // Without a trace, the shared operation id is what still ties the events of one request
    // together.
    EXPECT_EQ(events[1].operation_id, events[0].operation_id);
}

}  // namespace
}  // namespace vpn
