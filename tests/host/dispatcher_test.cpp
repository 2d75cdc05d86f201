/*
 * Exercises the host dispatcher: how a request is checked, handed to the executor, journalled and
 * answered with the rendered state. Most tests set the host state or script the executor, clear
 * the captured events, run one operation and then compare the JSON answer with the journal. The
 * clearing matters because a poll also journals a change of phase or error since the last
 * rendering. The last test needs no host and calls rules_pending directly on a HostState.
 */
#include "host/dispatcher.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "domain/rules.h"
#include "host/host_test_support.h"

namespace vpn {
namespace {

using nlohmann::json;
using testing::HostEntryFixture;

using DispatcherTest = HostEntryFixture;

// Copies the events of one kind in their original order, so a test can count them without caring
// what else was journalled.
std::vector<HostEvent> events_of(const std::vector<HostEvent>& events, HostEventKind kind) {
    std::vector<HostEvent> out;
    for (const HostEvent& event : events) {
        if (event.event == kind) {
            out.push_back(event);
        }
    }
    return out;
}

TEST_F(DispatcherTest, StateRightAfterLoad) {
    json state = run("status");
    // The whole state is compared, so a key added to or removed from the answer shows up here. The
    // revision is 1 because this is the first rendering after load.
    json expected = {
        {"appVersion", "0.2.35"},
        {"autoConnect", true},
        {"busy", false},
        {"connectedSince", nullptr},
        {"desiredConnected", false},
        {"devices", json::array()},
        {"filteringEnabled", true},
        {"helperInstalled", false},
        {"language", "en"},
        {"launchAtLogin", false},
        {"loginApprovalRequired", false},
        {"pendingPromo", ""},
        {"phase", "loading"},
        {"platform", "windows"},
        {"receivedBytes", 0},
        {"revision", 1},
        {"rules", convert_rules_to_json(make_default_rules())},
        {"rulesNotice", nullptr},
        {"rulesPending", false},
        {"sentBytes", 0},
        {"setupComplete", false},
        {"setupState", "unknown"},
        {"showTrafficSpeed", false},
        {"statisticsAvailable", false},
        {"systemLanguage", "en"},
        {"updateRequired", false},
        {"username", nullptr},
    };
    EXPECT_EQ(state, expected);
    // Guards the comparison above, which would also hold if both rule lists were empty.
    EXPECT_FALSE(state["rules"].empty());
    // Sorted keys on the wire.
    EXPECT_TRUE(write_json_compact(state).starts_with(
        R"({"appVersion":"0.2.35","autoConnect":true,"busy":false,)"));
}

TEST_F(DispatcherTest, EveryPollTakesARevisionAndOnlyAChangeIsJournalled) {
    json first = run("status");
    json second = run("status");
    EXPECT_EQ(second["revision"], first["revision"].get<std::uint64_t>() + 1);
    // The revision is the one expected difference. Once it is levelled, the two answers must be
    // equal in everything else.
    second["revision"] = first["revision"];
    EXPECT_EQ(first, second);

    auto events = fakes.host_events();
    // Polls write no operation events; the first rendering after load always writes a change.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, HostEventKind::state_changed);
    // "loading" is not a journal phase.
    EXPECT_EQ(events[0].phase, "unknown");
    EXPECT_FALSE(events[0].code.has_value());
    ASSERT_TRUE(events[0].trace_id.has_value());
    // A poll has no journalled operation of its own, so the change it notices carries the trace id
    // as its operation id.
    EXPECT_EQ(events[0].operation_id, events[0].trace_id);
}

TEST_F(DispatcherTest, StateChangedSummary) {
    // Uses up the change that the first rendering writes, so the table starts from a known
    // summary: loading, no error.
    run("status");
    // The rows depend on their order: each is compared with the summary the row before it left
    // behind, so moving one changes what is expected of the next.
    struct Case {
        Phase phase;
        json error;
        bool written;
        std::optional<std::string> phase_word;
        std::optional<std::string> code;
    };
    // The first "dnsUnavailable" is a change and is written; the same again is not. "promo_format"
    // is not a journal code and becomes "unknown". The empty string then counts as no error, which
    // is a change once more. In the last row the phase differs, but its word is not one of the
    // journal's, so it too becomes "unknown".
    const std::vector<Case> cases = {
        {Phase::Loading, nullptr, false, {}, {}},
        // A missing, null or non-string error all read as no error.
        {Phase::Loading, 5, false, {}, {}},
        {Phase::Disconnected, nullptr, true, "disconnected", {}},
        {Phase::Disconnected, "dnsUnavailable", true, "disconnected", "dnsUnavailable"},
        {Phase::Disconnected, "dnsUnavailable", false, {}, {}},
        {Phase::Disconnected, "promo_format", true, "disconnected", "unknown"},
        {Phase::Disconnected, "", true, "disconnected", {}},
        {Phase::Uninstalled, "", true, "unknown", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.dump() + " " + std::string(render_phase_word(c.phase)));
        set_state([&](HostState& state) {
            state.phase = c.phase;
            state.status_map["error"] = c.error;
        });
        fakes.clear_captures();
        run("status");
        auto changes = events_of(fakes.host_events(), HostEventKind::state_changed);
        ASSERT_EQ(changes.size(), c.written ? 1u : 0u);
        if (c.written) {
            EXPECT_EQ(changes[0].phase, c.phase_word);
            EXPECT_EQ(changes[0].code, c.code);
        }
    }
}

TEST_F(DispatcherTest, RequestSizeLimitCountsCompactTextWithRawUtf8) {
    // The size of the request with an empty pad. The pad fills exactly what is left up to the
    // wanted total.
    const std::size_t around =
        write_json_compact(json{{"operation", "status"}, {"pad", ""}}).size();
    // Fills the pad with two-byte letters and adds a one-byte "x" when the rest is odd: 5 bytes
    // become two letters and an "x". The total must not be below the size of the empty request, or
    // the subtraction wraps around.
    auto request_of = [&](std::size_t bytes) {
        std::string pad;
        while (pad.size() + 2 <= bytes - around) {
            pad += "\xc3\xa9";  // two bytes raw, six if it were escaped
        }
        if (pad.size() < bytes - around) {
            pad += "x";
        }
        return json{{"operation", "status"}, {"pad", pad}};
    };
    // Exactly at the limit and nearly all of it two-byte letters. Counted in escaped form, this
    // request would be about three times too large and be refused.
    json largest = request_of(max_host_request_bytes);
    ASSERT_EQ(write_json_compact(largest).size(), max_host_request_bytes);
    json too_large = request_of(max_host_request_bytes + 1);
    ASSERT_EQ(write_json_compact(too_large).size(), max_host_request_bytes + 1);

    auto refused = entry().run_host_operation(too_large);
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error(), codes::invalid_request);
    // The size is checked first, so an oversized request neither loads a host nor leaves an event
    // in the journal.
    EXPECT_EQ(entry().existing_host(), nullptr);
    EXPECT_TRUE(fakes.host_events().empty());

    EXPECT_EQ(run_request(largest)["phase"], "loading");
}

TEST_F(DispatcherTest, UnknownOrWrongCaseOperationIsJournalledAndChangesNothing) {
    set_state([](HostState& state) { state.status_map["error"] = "serviceUnavailable"; });
    // Renders once so that the new error is already journalled; otherwise its state change would
    // be mixed into the events counted below.
    run("status");
    fakes.clear_captures();

    json answer = run("Connect");
    // The answer keeps the error stored before. The invalid_request of an unknown name goes to the
    // journal alone, while the same code returned by an executor is stored, as the next test
    // shows.
    EXPECT_EQ(answer["error"], "serviceUnavailable");
    EXPECT_TRUE(executor.calls().empty());
    auto events = fakes.host_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, HostEventKind::operation_started);
    // The name as it was sent does not reach the journal; the action is written as "unknown".
    EXPECT_EQ(events[0].action, "unknown");
    EXPECT_EQ(events[1].event, HostEventKind::operation_finished);
    EXPECT_EQ(events[1].code, "invalid_request");
    EXPECT_EQ(events[1].duration_ms, 0u);
}

TEST_F(DispatcherTest, OperationFinishedCodesAndTheStoredError) {
    struct Case {
        std::optional<ErrorCode> result;
        bool revision_moves;
        std::optional<std::string> journal_code;
        json stored;
    };
    // The journal code and the stored error follow separate rules. A cancelled operation is
    // journalled but leaves no error in the state. promo_format and state_changed are "unknown" in
    // the journal, yet the state gets their own text, which for the latter is "stateChanged".
    const std::vector<Case> cases = {
        {{}, false, {}, nullptr},
        {codes::device_limit, false, "device_limit", "device_limit"},
        {codes::busy, false, "busy", "busy"},
        {codes::cancelled, false, "cancelled", nullptr},
        {codes::invalid_request, false, "invalid_request", "invalid_request"},
        {codes::promo_format, false, "unknown", "promo_format"},
        {codes::state_changed, false, "unknown", "stateChanged"},
        // The revision moved while the operation ran: its failure is stale.
        {codes::device_limit, true, "device_limit", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result ? std::string(c.result->text()) : "success");
        if (c.result) {
            executor.fail(HostOperation::Devices, *c.result);
        } else {
            executor.succeed(HostOperation::Devices);
        }
        // The hook runs while the operation is under way, so the added revision looks like a
        // change made by someone else in the meantime.
        executor.set_hook([&](Host& host, HostOperation) {
            if (c.revision_moves) {
                host.revision_counter().fetch_add(1);
            }
        });
        // An old error is put in place first. Rows that expect null therefore show that it is
        // cleared, even when the new failure is dropped as stale.
        set_state([](HostState& state) { state.status_map["error"] = "serviceUnavailable"; });
        fakes.clear_captures();

        json answer = run("devices");
        EXPECT_EQ(answer["error"], c.result == codes::busy ? json("busy") : c.stored);
        auto finished = events_of(fakes.host_events(), HostEventKind::operation_finished);
        ASSERT_EQ(finished.size(), 1u);
        EXPECT_EQ(finished[0].action, "devices");
        EXPECT_EQ(finished[0].code, c.journal_code);
    }
}

TEST_F(DispatcherTest, QuitAnswersNoErrorOnSuccessAndFlushesTheJournal) {
    set_state([](HostState& state) { state.status_map["error"] = "routingFailed"; });
    executor.set_hook([](Host& host, HostOperation) {
        // What the operation leaves stored stays; only the answer hides it.
        std::lock_guard lock(host.state_lock());
        host.state().status_map["error"] = "serviceUnavailable";
    });
    EXPECT_EQ(run("quit")["error"], nullptr);
    // The journal is flushed once for a quit; the failing quit below raises the count to 2, so
    // success is not a condition for it.
    EXPECT_EQ(fakes.flushes, 1u);
    {
        auto loaded = host();
        std::lock_guard lock(loaded->state_lock());
        EXPECT_EQ(loaded->state().status_map["error"], "serviceUnavailable");
    }

    // Without the hook, the error in the next answer comes from the failed operation and not from
    // what the hook stored.
    executor.set_hook({});
    executor.fail(HostOperation::Quit, codes::service_unavailable);
    EXPECT_EQ(run("quit")["error"], "serviceUnavailable");
    EXPECT_EQ(fakes.flushes, 2u);
}

TEST_F(DispatcherTest, ConnectedSinceIsFixedWhileConnectedAndClearedOnLeaving) {
    set_state([](HostState& state) { state.phase = Phase::Connected; });
    const std::uint64_t start = testing::FakeWallClock::default_unix_seconds;
    // The first poll that finds the host connected records the time. The poll 90 seconds later
    // must repeat it and not read the clock again.
    EXPECT_EQ(run("status")["connectedSince"], start);
    fakes.wall.advance(std::chrono::seconds(90));
    EXPECT_EQ(run("status")["connectedSince"], start);

    set_state([](HostState& state) { state.phase = Phase::Disconnected; });
    EXPECT_EQ(run("status")["connectedSince"], nullptr);
    set_state([](HostState& state) {
        // The null is in the stored map and not just in the answer, so the next connection cannot
        // pick up the old start.
        EXPECT_EQ(state.status_map["connectedSince"], nullptr);
        state.phase = Phase::Connected;
    });
    // The fake clock still stands 90 seconds past the first start, so the second connection begins
    // at start + 90.
    EXPECT_EQ(run("status")["connectedSince"], start + 90);

    // A start put in by code as a signed number is still the start, not a missing one.
    set_state([](HostState& state) { state.status_map["connectedSince"] = std::int64_t(1234); });
    fakes.wall.advance(std::chrono::seconds(5));
    EXPECT_EQ(run("status")["connectedSince"], 1234);
}

TEST(RulesPending, AgainstWhatTheServiceApplied) {
    HostState base;
    base.phase = Phase::Connected;
    base.preferences.policy.rules = make_default_rules();
    const json rules = convert_rules_to_json(base.preferences.policy.rules);
    json reversed = rules;
    std::reverse(reversed.begin(), reversed.end());
    // With fewer than two rules the reversed list would equal the original, and the "order
    // differs" case would prove nothing.
    ASSERT_GE(rules.size(), 2u);

    // The optional fields tell a missing key apart from one that is present with null or a value
    // of the wrong type.
    struct Case {
        const char* name;
        Phase phase;
        std::optional<json> applied_rules;  // none: the key is missing
        std::optional<json> applied_filtering;
        bool filtering;
        bool pending;
    };
    // Applied filtering that is missing or not a boolean counts as on: with filtering on nothing
    // is pending, with filtering off there is a change to apply. Applied rules that are missing or
    // null do not match the rules, and neither does the same list in another order. When not
    // connected nothing is pending, whatever the service last applied.
    const std::vector<Case> cases = {
        {"same rules, filtering on, applied filtering missing",
         Phase::Connected,
         rules,
         {},
         true,
         false},
        {"filtering off, applied filtering missing", Phase::Connected, rules, {}, false, true},
        {"filtering off, applied off", Phase::Connected, rules, false, false, false},
        {"applied filtering not a boolean", Phase::Connected, rules, "off", false, true},
        {"applied rules missing", Phase::Connected, {}, true, true, true},
        {"applied rules null", Phase::Connected, json(nullptr), true, true, true},
        {"order differs", Phase::Connected, reversed, true, true, true},
        {"not connected", Phase::Disconnected, json(nullptr), false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a copy of the base, so an applied key set by an earlier case
        // cannot stand in for one that should be missing.
        HostState state = base;
        state.phase = c.phase;
        state.preferences.filtering_enabled = c.filtering;
        if (c.applied_rules) {
            state.status_map["appliedRules"] = *c.applied_rules;
        }
        if (c.applied_filtering) {
            state.status_map["appliedFilteringEnabled"] = *c.applied_filtering;
        }
        EXPECT_EQ(rules_pending(state), c.pending);
    }
}

}  // namespace
}  // namespace vpn
