/*
 * Drives the functions that fold service replies and service manager words into HostState, with no
 * service running. Each test builds a state and its input by hand, makes the call, and compares
 * the phase, the flags and the status_map keys. The time is a constant and preference saves go to
 * a recorder, so back-off times and writes can be checked exactly. apply_status_reply changes the
 * state in place and returns follow-ups that the tests only read. Where a test applies several
 * replies to one state, their order matters, because each starts from what the last one left.
 */
#include "host/maintenance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/host_fakes.h"

namespace vpn {
namespace {

using nlohmann::json;

// A fixed time in seconds, so a reconnect time can be compared exactly: a wait of 8 gives
// 1,700,000,008.
constexpr std::uint64_t now = 1'700'000'000;

// The default version has to equal the one the host takes as its own: the tests expect no update
// for 0.2.35 and an update for 0.2.36. Statistics are available just when the reply is connected.
Reply reply_of(std::string phase, bool connected, std::string version = "0.2.35") {
    Reply reply;
    reply.phase = std::move(phase);
    reply.connected = connected;
    reply.version = std::move(version);
    reply.statistics_available = connected;
    return reply;
}

// Signed in as alice with access, the service set up, nothing connected.
HostState ready_state(Phase phase = Phase::Disconnected) {
    HostState state;
    state.status_map = make_initial_status_map(testing::signed_in_vault(), 0x0409);
    state.status_map["access"] = "active";
    state.status_map["setupComplete"] = true;
    state.status_map["helperInstalled"] = true;
    state.status_map["setupState"] = "ready";
    // The phase is a field of its own beside the map, so a test can pair any phase with a finished
    // setup, and override single keys afterwards.
    state.phase = phase;
    return state;
}

// Records each save; fails while `fail` is set.
struct SaveRecorder {
    std::vector<Preferences> saved;
    bool fail = false;

    // The returned function holds a pointer to this recorder, so the recorder must outlive it.
    // `fail` is read at the time of each save, and a failed save adds nothing to `saved`.
    std::function<Result<void>(const Preferences&)> save() {
        return [this](const Preferences& preferences) -> Result<void> {
            if (fail) {
                return codes::storage_unavailable;
            }
            saved.push_back(preferences);
            return ok();
        };
    }
};

TEST(ParseServiceState, FollowsTheServiceOnlyInItsOwnPhases) {
    struct Row {
        Phase current;
        const char* word;
        bool version_differs;
        std::optional<Phase> next;  // none: "invalid_response"
    };
    // The rows fix the order of the checks. The current phase comes first: Loading with "paused"
    // stays Loading. The word comes next: an empty word is an error even when the version differs.
    // Then the version: Disconnecting with "connected" and another version gives Update. Only
    // after that does the word choose the phase. Words are matched by case, so "Connected" is
    // refused.
    const std::vector<Row> rows = {
        {Phase::Connected, "connected", false, Phase::Connected},
        {Phase::Connected, "disconnected", false, Phase::Disconnected},
        {Phase::Disconnected, "connecting", false, Phase::Connecting},
        {Phase::Connecting, "disconnecting", false, Phase::Disconnecting},
        {Phase::Setup, "connected", false, Phase::Connected},
        {Phase::Update, "disconnected", false, Phase::Disconnected},
        {Phase::Disconnecting, "connected", true, Phase::Update},
        {Phase::Connected, "paused", false, std::nullopt},
        {Phase::Connected, "Connected", false, std::nullopt},
        {Phase::Connected, "", true, std::nullopt},
        // Phases the service does not drive ignore even a word nobody knows.
        {Phase::Loading, "paused", true, Phase::Loading},
        {Phase::SignedOut, "connected", false, Phase::SignedOut},
        {Phase::SigningIn, "connected", true, Phase::SigningIn},
        {Phase::Access, "connected", false, Phase::Access},
        {Phase::Updating, "disconnected", true, Phase::Updating},
        {Phase::Restarting, "connected", false, Phase::Restarting},
        {Phase::Uninstalled, "connected", false, Phase::Uninstalled},
    };
    for (const Row& row : rows) {
        const Result<Phase> next = parse_service_state(row.current, row.word, row.version_differs);
        const std::string label = std::string(render_phase_word(row.current)) + "/" + row.word;
        if (row.next) {
            ASSERT_TRUE(next.has_value()) << label;
            EXPECT_EQ(next.value(), *row.next) << label;
        } else {
            ASSERT_TRUE(next.is_error()) << label;
            EXPECT_EQ(next.error(), codes::invalid_response) << label;
        }
    }
}

TEST(StaleServiceUnavailable, OnlyACleanConnectedReplyWhileConnectedClearsIt) {
    const Reply clean = reply_of("connected", true);
    const std::optional<std::string> error = "serviceUnavailable";
    // This is the one combination that counts as stale. Each check below changes a single
    // condition, so a failure names the condition that is no longer tested.
    EXPECT_TRUE(is_stale_service_unavailable(Phase::Connected, error, clean));

    Reply with_error = clean;
    with_error.error = "dnsUnavailable";
    EXPECT_FALSE(is_stale_service_unavailable(Phase::Connected, error, with_error));
    EXPECT_FALSE(is_stale_service_unavailable(Phase::Disconnected, error, clean));
    EXPECT_FALSE(is_stale_service_unavailable(Phase::Connected, std::nullopt, clean));
    EXPECT_FALSE(is_stale_service_unavailable(Phase::Connected, "routingFailed", clean));
    EXPECT_FALSE(is_stale_service_unavailable(Phase::Connected, error,
                                              reply_of("connected", true, "0.2.36")));
    // The phase word and the connected flag are both needed: this reply has the flag without the
    // word, and the next one has the word without the flag.
    EXPECT_FALSE(
        is_stale_service_unavailable(Phase::Connected, error, reply_of("connecting", true)));
    EXPECT_FALSE(
        is_stale_service_unavailable(Phase::Connected, error, reply_of("connected", false)));
}

TEST(ServiceUnreachable, StoresTheManagersWordAndFallsBackToSetup) {
    struct Row {
        const char* word;
        Phase before;
        bool username;
        const char* setup_state;
        Phase after;
    };
    // "running" is stored as "unreachable", because the manager sees a service that does not
    // answer; the other words are stored as they are. Connected, Disconnected, Disconnecting,
    // Update and Setup end in Setup, while SignedOut, SigningIn, Access and Updating keep their
    // phase.
    const std::vector<Row> rows = {
        {"running", Phase::Connected, true, "unreachable", Phase::Setup},
        {"missing", Phase::Disconnected, true, "missing", Phase::Setup},
        {"stopped", Phase::Disconnecting, true, "stopped", Phase::Setup},
        {"starting", Phase::Update, true, "starting", Phase::Setup},
        {"unknown", Phase::Setup, true, "unknown", Phase::Setup},
        {"missing", Phase::SignedOut, false, "missing", Phase::SignedOut},
        {"running", Phase::Access, true, "unreachable", Phase::Access},
        {"stopped", Phase::Updating, true, "stopped", Phase::Updating},
        {"missing", Phase::SigningIn, false, "missing", Phase::SigningIn},
        // "loading" first becomes what the username says, then falls back like any other phase.
        {"running", Phase::Loading, true, "unreachable", Phase::Setup},
        {"running", Phase::Loading, false, "unreachable", Phase::SignedOut},
    };
    for (const Row& row : rows) {
        HostState state = ready_state(row.before);
        if (!row.username) {
            // A null username is what marks the state as signed out, which decides where Loading
            // goes.
            state.status_map["username"] = nullptr;
        }
        // These start as true, as do helperInstalled and setupComplete from ready_state, so a
        // false afterwards shows that the call cleared them.
        state.tunnel_active = true;
        state.service_connected = true;
        state.status_map["statisticsAvailable"] = true;
        apply_service_unreachable(state, row.word);
        const std::string label =
            std::string(row.word) + "/" + std::string(render_phase_word(row.before));
        EXPECT_EQ(state.status_map["setupState"], row.setup_state) << label;
        EXPECT_EQ(state.phase, row.after) << label;
        EXPECT_FALSE(state.tunnel_active) << label;
        EXPECT_FALSE(state.service_connected) << label;
        for (const char* key : {"statisticsAvailable", "helperInstalled", "setupComplete"}) {
            EXPECT_EQ(state.status_map[key], false) << label << " " << key;
        }
    }
}

TEST(StatusReply, ConnectionFlagsAndTheWishAfterADrop) {
    struct Row {
        const char* name;
        Phase before;
        Reply reply;
        bool auto_connect;
        bool resume;
        bool tunnel_active;
        bool service_connected;
        bool desired_after;
        bool backed_off;
    };
    // A drop is a "disconnected" reply while the phase was Connected or Connecting. It backs off
    // and ends the wish to be connected, unless auto-connect or a resume after an update keeps it.
    // "disconnected" while already Disconnected is no drop, so wish and back-off stay untouched,
    // and neither is "disconnecting". While connecting, the tunnel already counts as active
    // although the service is not yet connected.
    const std::vector<Row> rows = {
        {"drop while connected", Phase::Connected, reply_of("disconnected", false), false, false,
         false, false, false, true},
        {"drop with auto-connect", Phase::Connected, reply_of("disconnected", false), true, false,
         false, false, true, true},
        {"drop while resuming", Phase::Connecting, reply_of("disconnected", false), false, true,
         false, false, true, true},
        {"still coming up", Phase::Connecting, reply_of("connecting", false), false, false, true,
         false, true, false},
        {"idle stays idle", Phase::Disconnected, reply_of("disconnected", false), false, false,
         false, false, true, false},
        {"going down", Phase::Connected, reply_of("disconnecting", false), false, false, false,
         false, true, false},
    };
    for (const Row& row : rows) {
        HostState state = ready_state(row.before);
        // The wish starts as true in each row, so a false afterwards can only come from the drop.
        state.desired_connected = true;
        state.preferences.auto_connect = row.auto_connect;
        state.preferences.resume_after_update = row.resume;
        state.reconnect_backoff_secs = 8;
        SaveRecorder saves;
        (void)apply_status_reply(state, row.reply, now, saves.save());
        EXPECT_EQ(state.tunnel_active, row.tunnel_active) << row.name;
        EXPECT_EQ(state.service_connected, row.service_connected) << row.name;
        EXPECT_EQ(state.desired_connected, row.desired_after) << row.name;
        // The current back-off is used first and doubled afterwards: 8 gives a reconnect at now +
        // 8 and leaves 16 for the next drop. Without a drop the time stays 0 and the back-off 8.
        EXPECT_EQ(state.next_reconnect_at, row.backed_off ? now + 8 : 0) << row.name;
        EXPECT_EQ(state.reconnect_backoff_secs, row.backed_off ? 16u : 8u) << row.name;
    }
}

TEST(StatusReply, BackOffDoublesToItsCapAndAConnectedReportResetsIt) {
    HostState state = ready_state(Phase::Connected);
    std::vector<std::uint64_t> waits;
    // Seven rounds reach the cap twice. From the initial 2 the waits double to 32, and the next
    // doubling, 64, is cut to 60 and stays there.
    for (int drop = 0; drop < 7; ++drop) {
        push_reconnect_back_off(state, now);
        waits.push_back(state.next_reconnect_at - now);
    }
    EXPECT_EQ(waits, (std::vector<std::uint64_t>{2, 4, 8, 16, 32, 60, 60}));

    SaveRecorder saves;
    (void)apply_status_reply(state, reply_of("connected", true), now, saves.save());
    // A connected report cancels the planned reconnect and puts the back-off at its starting value
    // of 2, so the next drop waits briefly again.
    EXPECT_EQ(state.next_reconnect_at, 0u);
    EXPECT_EQ(state.reconnect_backoff_secs, 2u);
    EXPECT_TRUE(state.tunnel_active && state.service_connected);
}

TEST(StatusReply, WritesTheServiceKeysAndKeepsTheLastProgress) {
    HostState state = ready_state(Phase::Connected);
    // The first reply below carries no progress, so this value must survive it.
    state.status_map["updateProgress"] = {{"phase", "downloading"}};
    Reply reply = reply_of("connected", true);
    reply.received_bytes = 4096;
    reply.sent_bytes = 1024;
    reply.device_id = Uuid::parse("6F1C2A9E-3B1D-4C5E-9F00-112233445566");
    reply.filtering_enabled = true;
    reply.policy = PolicyInput{
        {RuleInput{*Uuid::parse("be200000-0000-4000-8000-000000000001"), "*.example", true}}};
    SaveRecorder saves;
    (void)apply_status_reply(state, reply, now, saves.save());
    // A reference, so the checks after the second reply read the updated map.
    json& map = state.status_map;
    // The id was given in upper case and is written in lower case.
    EXPECT_EQ(map["deviceID"], "6f1c2a9e-3b1d-4c5e-9f00-112233445566");
    EXPECT_EQ(map["appliedRules"], convert_rules_to_json(reply.policy->rules));
    EXPECT_EQ(map["appliedFilteringEnabled"], true);
    EXPECT_EQ(map["helperInstalled"], true);
    EXPECT_EQ(map["setupComplete"], true);
    EXPECT_EQ(map["setupState"], "ready");
    EXPECT_EQ(map["updateRequired"], false);
    EXPECT_EQ(map["statisticsAvailable"], true);
    EXPECT_EQ(map["receivedBytes"], 4096u);
    EXPECT_EQ(map["sentBytes"], 1024u);
    EXPECT_EQ(map["updateProgress"], (json{{"phase", "downloading"}}));
    EXPECT_EQ(map["error"], nullptr);

    // A fresh reply with no device, policy or filtering value. Those three keys must turn null
    // instead of keeping what the first reply wrote, unlike updateProgress, which changes only
    // when a reply brings progress.
    reply = reply_of("disconnected", false);
    reply.update_progress = Progress{"downloading", "0.2.36", 40, std::nullopt};
    (void)apply_status_reply(state, reply, now, saves.save());
    EXPECT_EQ(map["deviceID"], nullptr);
    EXPECT_EQ(map["appliedRules"], nullptr);
    EXPECT_EQ(map["appliedFilteringEnabled"], nullptr);
    EXPECT_EQ(map["updateProgress"], serialize_progress(*reply.update_progress));
}

TEST(StatusReply, AnotherServiceVersionAsksForTheUpdateAndIsNotConfirmed) {
    HostState state = ready_state(Phase::Connected);
    // Incomplete setup is what normally asks for a confirmation, so here only the differing
    // version can hold it back.
    state.status_map["setupComplete"] = false;
    SaveRecorder saves;
    const ReplyFollowUp follow_up =
        apply_status_reply(state, reply_of("connected", true, "0.2.36"), now, saves.save());
    EXPECT_EQ(state.phase, Phase::Update);
    EXPECT_EQ(state.status_map["updateRequired"], true);
    EXPECT_FALSE(follow_up.confirm_version);
    EXPECT_FALSE(follow_up.install_update);
}

TEST(StatusReply, ConfirmsThisVersionOnlyWhileSetupWasNotComplete) {
    HostState state = ready_state(Phase::Loading);
    state.status_map["setupComplete"] = false;
    SaveRecorder saves;
    // The first reply finds setup incomplete, asks for the confirmation and marks setup complete.
    // The second is identical but runs on the same state, so it must not ask again.
    EXPECT_TRUE(apply_status_reply(state, reply_of("disconnected", false), now, saves.save())
                    .confirm_version);
    EXPECT_EQ(state.phase, Phase::Disconnected);
    EXPECT_FALSE(apply_status_reply(state, reply_of("disconnected", false), now, saves.save())
                     .confirm_version);
}

TEST(StatusReply, LoadingBecomesWhatTheUsernameSays) {
    // Loading is settled by the username before the service's word is applied. Signed in,
    // "connected" then leads to Connected; signed out, the phase becomes SignedOut, which the
    // service does not drive.
    for (const bool signed_in : {true, false}) {
        HostState state = ready_state(Phase::Loading);
        if (!signed_in) {
            state.status_map["username"] = nullptr;
        }
        SaveRecorder saves;
        (void)apply_status_reply(state, reply_of("connected", true), now, saves.save());
        EXPECT_EQ(state.phase, signed_in ? Phase::Connected : Phase::SignedOut);
    }
}

TEST(StatusReply, ErrorsFromTheServiceAreNormalised) {
    struct Row {
        std::optional<std::string> reply_error;
        const char* phase_word;
        json error;
        Phase phase;
    };
    // A known error is stored as it is, and "unauthorized" becomes "signInRequired". Other text,
    // such as markup, is replaced by "invalid_response", so text from outside does not reach the
    // status map.
    const std::vector<Row> rows = {
        {"dnsUnavailable", "connected", "dnsUnavailable", Phase::Connected},
        {"unauthorized", "connected", "signInRequired", Phase::Connected},
        {"<b>boom</b>", "connected", "invalid_response", Phase::Connected},
        // An unknown phase word keeps the phase and says why.
        {std::nullopt, "sleeping", "invalid_response", Phase::Disconnected},
    };
    for (const Row& row : rows) {
        HostState state = ready_state(Phase::Disconnected);
        // The comparison goes through std::string to compare the characters; two plain pointers
        // would compare addresses.
        Reply reply = reply_of(row.phase_word, row.phase_word == std::string("connected"));
        reply.error = row.reply_error;
        SaveRecorder saves;
        (void)apply_status_reply(state, reply, now, saves.save());
        EXPECT_EQ(state.status_map["error"], row.error) << row.reply_error.value_or("-");
        EXPECT_EQ(state.phase, row.phase) << row.reply_error.value_or("-");
    }
}

TEST(StatusReply, StaleServiceUnavailableIsClearedAndTheStoredWishReturns) {
    for (const bool stored_wish : {true, false}) {
        HostState state = ready_state(Phase::Connected);
        state.status_map["error"] = "serviceUnavailable";
        // The live wish and the stored one are separate fields. Starting the live one at false
        // makes the stored true case prove that the value is copied back when the error is
        // cleared.
        state.desired_connected = false;
        state.preferences.desired_connected = stored_wish;
        SaveRecorder saves;
        (void)apply_status_reply(state, reply_of("connected", true), now, saves.save());
        EXPECT_EQ(state.status_map["error"], nullptr);
        EXPECT_EQ(state.desired_connected, stored_wish);
    }
}

TEST(StatusReply, UpdateProgressDrivesTheInstall) {
    struct Row {
        const char* name;
        Phase before;
        Progress progress;
        bool save_fails;
        json error;
        Phase after;
        bool install;
    };
    // "ready" asks for the install only in Updating, and only once the resume wish is saved: a
    // failed save gives "storageUnavailable", no install, and the phase stays Updating. A failure
    // or rollback ends Updating in Disconnected but leaves a connected phase alone. The error
    // comes from the progress, with "updateFailed" when it has none and "invalid_response" for
    // unknown text.
    const std::vector<Row> rows = {
        {"ready while updating",
         Phase::Updating,
         {"ready", "0.2.36", 100, std::nullopt},
         false,
         nullptr,
         Phase::Updating,
         true},
        {"ready, save fails",
         Phase::Updating,
         {"ready", "0.2.36", 100, std::nullopt},
         true,
         "storageUnavailable",
         Phase::Updating,
         false},
        {"ready but not updating",
         Phase::Connected,
         {"ready", "0.2.36", 100, std::nullopt},
         false,
         nullptr,
         Phase::Connected,
         false},
        {"rolled back",
         Phase::Updating,
         {"rolledBack", "0.2.36", 0, "updateRolledBack"},
         false,
         "updateRolledBack",
         Phase::Disconnected,
         false},
        {"failed without a word",
         Phase::Updating,
         {"failed", "0.2.36", 0, std::nullopt},
         false,
         "updateFailed",
         Phase::Disconnected,
         false},
        {"failed with outside text",
         Phase::Updating,
         {"failed", "0.2.36", 0, "<img src=x>"},
         false,
         "invalid_response",
         Phase::Disconnected,
         false},
        {"failed while connected",
         Phase::Connected,
         {"failed", "0.2.36", 0, "updateFailed"},
         false,
         "updateFailed",
         Phase::Connected,
         false},
    };
    for (const Row& row : rows) {
        HostState state = ready_state(row.before);
        state.desired_connected = true;
        SaveRecorder saves;
        saves.fail = row.save_fails;
        // The reply agrees with the starting phase, so a change of phase can only come from the
        // progress.
        Reply reply = reply_of(row.before == Phase::Connected ? "connected" : "disconnected",
                               row.before == Phase::Connected);
        reply.update_progress = row.progress;
        const ReplyFollowUp follow_up = apply_status_reply(state, reply, now, saves.save());
        EXPECT_EQ(follow_up.install_update, row.install) << row.name;
        EXPECT_EQ(state.status_map["error"], row.error) << row.name;
        EXPECT_EQ(state.phase, row.after) << row.name;
        // The install may go ahead only with the resume wish already written, and written once.
        if (row.install) {
            ASSERT_EQ(saves.saved.size(), 1u) << row.name;
            EXPECT_TRUE(saves.saved[0].resume_after_update) << row.name;
        }
    }
}

TEST(StatusReply, TheResumeWishEndsOnceConnected) {
    HostState state = ready_state(Phase::Connecting);
    state.preferences.resume_after_update = true;
    SaveRecorder saves;
    (void)apply_status_reply(state, reply_of("connecting", false), now, saves.save());
    // A reply that is still connecting neither clears the wish nor saves anything.
    EXPECT_TRUE(state.preferences.resume_after_update);
    EXPECT_TRUE(saves.saved.empty());
    (void)apply_status_reply(state, reply_of("connected", true), now, saves.save());
    EXPECT_FALSE(state.preferences.resume_after_update);
    // The count covers both replies, so the single save belongs to the connected one, and it
    // stores the cleared flag.
    ASSERT_EQ(saves.saved.size(), 1u);
    EXPECT_FALSE(saves.saved[0].resume_after_update);
}

}  // namespace
}  // namespace vpn
