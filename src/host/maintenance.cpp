/*
 * Runs the background pass that keeps the host's shared state in step with the VPN service, the
 * account and the device's lease. A pass asks the service for its status over the pipe, folds the
 * answer into the state, acts on the follow-ups, then maintains the account and tunnel, and last
 * looks for updates. State is read and written under the state lock, while pipe calls and API
 * requests run without it. The revision counter guards those unlocked stretches: the pass notes it
 * at the start and gives up where it finds that another operation has moved it. The free functions
 * after the unnamed namespace hold the state transitions and take the clock value or the save
 * callback as arguments.
 */
#include "host/maintenance.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/threads.h"
#include "deployment_config.h"
#include "domain/api_checks.h"
#include "domain/error_codes.h"
#include "domain/rules.h"
#include "domain/service_command.h"
#include "domain/vault.h"
#include "host/account.h"
#include "host/api_client.h"
#include "host/connect.h"
#include "host/host_error.h"
#include "host/sign_in.h"
#include "host/update_check.h"

namespace vpn {
namespace {

// The API codes that take the device's lease away for good; everything else may pass.
bool loses_lease(ErrorCode code) {
    // Any code not listed leaves the stored profile alone, and a later due pass renews again.
    return code == codes::expired || code == codes::forbidden || code == codes::suspended ||
           code == codes::not_found || code == codes::sign_in_required ||
           code == codes::device_revoked;
}

// Phases "setup" to "disconnecting": the ones the service's state drives.
bool follows_service(Phase phase) {
    // The range test relies on the declaration order of Phase: an enumerator placed between these
    // two becomes service-driven as well.
    return phase >= Phase::Setup && phase <= Phase::Disconnecting;
}

// A missing key, a null and a value of another type all give nullopt, so callers need no separate
// check for a cleared entry. The result is a copy and stays valid when the map changes.
std::optional<std::string> string_at(const nlohmann::json& map, const char* key) {
    const auto found = map.find(key);
    if (found == map.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

// Ends the loading phase on the first answer or failure of the service. It has to run before the
// phase is judged by follows_service, because the phase chosen here is the one that the service's
// word may then replace.
void leave_loading(HostState& state) {
    if (state.phase == Phase::Loading) {
        const auto username = state.status_map.find("username");
        const bool known = username != state.status_map.end() && username->is_string();
        state.phase = known ? Phase::Disconnected : Phase::SignedOut;
    }
}

bool stays_connected(const Preferences& preferences) {
    return preferences.auto_connect || preferences.resume_after_update;
}

// Works on the phase left by the previous pass, so it must run before the reply's own phase is
// stored. Otherwise the state would already say Disconnected and a dropped connection could not be
// told from one that was down all along.
void apply_connection_flags(HostState& state, const Reply& reply, std::uint64_t now) {
    // Still coming up: the tunnel exists but carries nothing yet.
    if (!reply.connected && reply.phase == "connecting") {
        // Returning here keeps the back-off as it is: only a reply that reports a real connection
        // resets it.
        state.service_connected = false;
        state.tunnel_active = true;
        return;
    }
    state.tunnel_active = reply.connected;
    state.service_connected = reply.connected;
    // A drop is the service saying "disconnected" while the host still believed it was connecting
    // or connected. The back-off is pushed whether or not the wish to be connected survives.
    if (reply.phase == "disconnected" &&
        (state.phase == Phase::Connecting || state.phase == Phase::Connected)) {
        // A drop the user did not ask for is only repaired when the user wants that.
        if (!stays_connected(state.preferences)) {
            state.desired_connected = false;
        }
        push_reconnect_back_off(state, now);
    }
    if (reply.connected) {
        // Zero makes the next reconnect due at once, and the wait after a later failure starts
        // again from the initial 2 seconds.
        state.next_reconnect_at = 0;
        state.reconnect_backoff_secs = initial_reconnect_backoff_secs;
    }
}

// Values the reply lacks are written as null rather than skipped, so details of an earlier reply
// do not linger. This also sets "setupComplete", so a caller that needs the earlier value must
// read it first.
void write_service_status(nlohmann::json& map, const Reply& reply) {
    map["deviceID"] =
        reply.device_id ? nlohmann::json(reply.device_id->to_string()) : nlohmann::json(nullptr);
    map["appliedRules"] =
        reply.policy ? convert_rules_to_json(reply.policy->rules) : nlohmann::json(nullptr);
    map["appliedFilteringEnabled"] = reply.filtering_enabled
                                         ? nlohmann::json(*reply.filtering_enabled)
                                         : nlohmann::json(nullptr);
    map["helperInstalled"] = true;
    map["setupComplete"] = true;
    map["setupState"] = "ready";
    // Any difference counts, whether the service is older or newer than this client.
    map["updateRequired"] = reply.version != deployment::app_version;
    map["statisticsAvailable"] = reply.statistics_available;
    map["receivedBytes"] = reply.received_bytes;
    map["sentBytes"] = reply.sent_bytes;
    // A reply without progress says nothing about the update, so the last word stays.
    if (reply.update_progress) {
        map["updateProgress"] = serialize_progress(*reply.update_progress);
    }
}

// The update stages the service reports. True when the install may start.
bool apply_update_progress(HostState& state, const Progress& progress,
                           const std::function<Result<void>(const Preferences&)>& save) {
    nlohmann::json& map = state.status_map;
    if (progress.phase == "rolledBack" || progress.phase == "failed") {
        // The service's text is outside input: only known codes reach the windows.
        map["error"] = progress.error ? std::string(normalize_error_code(*progress.error).text())
                                      : std::string(codes::update_failed.text());
        // Only a host that was waiting for the update changes phase; in other phases a repeated
        // failure report just sets the error.
        if (state.phase == Phase::Updating) {
            state.phase = Phase::Disconnected;
        }
        return false;
    }
    // Requiring Updating means a "ready" that arrives in another phase starts no install.
    if (progress.phase == "ready" && state.phase == Phase::Updating) {
        // Stored first, so the connection comes back after the restart.
        state.preferences.resume_after_update = state.desired_connected;
        // If the wish to resume cannot be stored, the install is held back, since the restart
        // would lose it.
        if (save(state.preferences).is_error()) {
            map["error"] = std::string(codes::storage_unavailable.text());
            return false;
        }
        return true;
    }
    return false;
}

// The device and lease the renewal is for.
struct LeaseHolder {
    std::uint64_t user_id = 0;
    Uuid device_id;
};

// Copies the user and device out of the vault so that its lock is released before the renewal
// request goes out. Without a session, an identity for its user or a stored profile there is
// nothing to renew.
std::optional<LeaseHolder> lease_holder(Host& host) {
    auto vault = host.api().lock_vault();
    if (!vault->session) {
        return std::nullopt;
    }
    const std::uint64_t user_id = vault->session->user_id;
    const auto found = vault->identities.find(user_id);
    if (found == vault->identities.end() || !found->second.profile) {
        return std::nullopt;
    }
    return LeaseHolder{user_id, found->second.id};
}

Result<void> renew_lease(Host& host, const LeaseHolder& holder) {
    ApiClient& api = host.api();
    const ApiReply reply =
        TRY(send_api_request(api, HttpMethod::post, "/client/renew",
                             nlohmann::json{{"deviceID", holder.device_id.to_string()}}));
    // The reply must match the user and device asked about before anything in it is used; a
    // mismatch returns here with the vault untouched.
    TRY(check_active_device(reply.body, holder.user_id, holder.device_id));
    const auto state = reply.body.find("state");
    // Still pending, or any other word: the lease stays as it is until the next renewal.
    if (state == reply.body.end() || *state != "ready") {
        return ok();
    }
    // Parsed before the vault is locked, so a malformed profile ends the renewal and the old one
    // stays in place.
    Profile profile = TRY(read_leased_profile(reply.body, holder.device_id));

    // The vault was unlocked during the request, so the identity is looked up afresh instead of
    // being carried over from lease_holder.
    auto vault = api.lock_vault();
    const auto found = vault->identities.find(holder.user_id);
    // A new identity made meanwhile has a lease of its own.
    if (found != vault->identities.end() && found->second.id == holder.device_id) {
        found->second.profile = std::move(profile);
    }
    return api.dependencies().save_credentials(vault.vault());
}

// The lease is gone for good: the tunnel stops and the profile goes, so nothing reconnects with
// it. Raising the revision drops a connect that still waits for its turn.
// False when another operation moved the revision first; the pass then ends.
bool give_up_lease(Host& host, const HostDependencies& dependencies, std::uint64_t pass_revision,
                   const LeaseHolder& holder, ErrorCode code) {
    // The exchange overwrites its first argument on failure, hence the local copy. With a pass
    // revision of 7, a counter still at 7 becomes 8 and the work goes on; a counter already at 8
    // gives false and nothing is changed.
    std::uint64_t expected = pass_revision;
    if (!host.revision_counter().compare_exchange_strong(expected, pass_revision + 1)) {
        return false;
    }
    (void)stop_tunnel(host, dependencies);
    {
        // This block ends the vault lock before the state lock is taken below, so the two are not
        // held together here.
        ApiClient& api = host.api();
        auto vault = api.lock_vault();
        if (const auto found = vault->identities.find(holder.user_id);
            found != vault->identities.end()) {
            found->second.profile.reset();
        }
        (void)api.dependencies().save_credentials(vault.vault());
    }
    // Called before the state lock is taken; the error and phase written afterwards therefore have
    // the last word.
    apply_host_error(host, dependencies, code);
    std::lock_guard lock(host.state_lock());
    HostState& state = host.state();
    state.desired_connected = false;
    state.status_map["error"] = std::string(code.text());
    state.phase = code == codes::sign_in_required ? Phase::SignedOut : Phase::Access;
    return true;
}

bool has_session(Host& host) {
    auto vault = host.api().lock_vault();
    return vault->session.has_value();
}

void install_update(Host& host, const HostDependencies& dependencies) {
    // The state lock is taken only after the service has answered, so a slow pipe does not block
    // readers of the state.
    const Result<Reply> reply =
        dependencies.service_pipe->send_service_command(Command::InstallUpdate{});
    std::lock_guard lock(host.state_lock());
    HostState& state = host.state();
    // A failed exchange and a reply that carries an error are treated alike. On success the phase
    // becomes Restarting, which makes later passes return at once.
    if (reply.has_value() && !reply->error) {
        state.status_map["error"] = nullptr;
        state.phase = Phase::Restarting;
    } else {
        state.status_map["error"] = std::string(codes::update_failed.text());
    }
}

// Steps 6 to 10 of a pass: the account, the reconnect and the lease. False when the pass ends.
bool maintain_account(Host& host, const HostDependencies& dependencies,
                      std::uint64_t pass_revision) {
    // Without a session there is no account work, but true lets the pass go on to the update
    // check.
    if (!has_session(host)) {
        return true;
    }
    bool due = false;
    {
        // The comparison is strict: after a refresh stamped 1000 the next is due from 1061, not at
        // 1060.
        std::lock_guard lock(host.state_lock());
        // Moves only on success, so a failing refresh is tried again on every pass.
        due = get_unix_seconds(*dependencies.wall) >
              host.state().last_account_refresh + account_refresh_interval_secs;
    }
    if (due) {
        const Result<void> refreshed = refresh_account(host, dependencies);
        // "unavailable" is dropped, so a passing outage does not disturb what the user sees.
        if (refreshed.is_error() && refreshed.error() != codes::unavailable) {
            apply_host_error(host, dependencies, refreshed.error());
        }
    }

    bool reconnect = false;
    bool stop = false;
    {
        std::lock_guard lock(host.state_lock());
        const HostState& state = host.state();
        const std::optional<std::string> access = string_at(state.status_map, "access");
        // A missing access word blocks a reconnect, yet it does not stop a running tunnel:
        // stopping needs a word that is present and not "active". Both decisions are taken under
        // one lock and carried out after it is released.
        reconnect = state.desired_connected &&
                    get_unix_seconds(*dependencies.wall) >= state.next_reconnect_at &&
                    state.phase == Phase::Disconnected && access == "active";
        stop = state.tunnel_active && access && *access != "active";
    }
    if (stop) {
        (void)stop_tunnel(host, dependencies);
    } else if (reconnect) {
        const Result<void> connected =
            connect_tunnel(host, dependencies, host.revision_counter().load());
        if (connected.is_error()) {
            // The counter moved during the attempt, so another operation owns the state now and
            // this failure must not overwrite its result.
            if (host.revision_counter().load() != pass_revision) {
                return false;
            }
            apply_host_error(host, dependencies, connected.error());
            std::lock_guard lock(host.state_lock());
            HostState& state = host.state();
            // Unless the user wants to stay connected, one failed attempt clears the wish, and
            // later passes stop trying.
            state.desired_connected = state.desired_connected && stays_connected(state.preferences);
            push_reconnect_back_off(state, get_unix_seconds(*dependencies.wall));
        }
    }

    // Stopping or connecting can take a while, so the revision is checked again before the lease
    // is touched.
    if (host.revision_counter().load() != pass_revision) {
        return false;
    }
    // Uses the answer from before the refresh. A successful refresh moves the timestamp, so asking
    // again here would skip the renewal. A failed refresh does not prevent the renewal either.
    if (!due) {
        return true;
    }
    const std::optional<LeaseHolder> holder = lease_holder(host);
    if (!holder) {
        return true;
    }
    const Result<void> renewed = renew_lease(host, *holder);
    if (renewed.is_error() && loses_lease(renewed.error())) {
        return give_up_lease(host, dependencies, pass_revision, *holder, renewed.error());
    }
    return true;
}

void check_for_update_when_due(Host& host, const HostDependencies& dependencies) {
    {
        std::lock_guard lock(host.state_lock());
        HostState& state = host.state();
        const std::uint64_t now = get_unix_seconds(*dependencies.wall);
        // A check stamped 1000 blocks further ones up to and including 22600; the next may run at
        // 22601.
        if (now <= state.last_update_check + update_check_interval_secs) {
            return;
        }
        // Stamped before the check, so a failing check waits for the next period as well.
        state.last_update_check = now;
    }
    (void)check_for_update(host, dependencies);
}

void run_pass(Host& host, const HostDependencies& dependencies) {
    std::uint64_t pass_revision = 0;
    {
        std::lock_guard lock(host.state_lock());
        HostState& state = host.state();
        // In these phases the service is not asked at all, so no reply can pull the host out of
        // them.
        if (state.phase == Phase::Restarting || state.phase == Phase::Uninstalled) {
            return;
        }
        // Handled before the service is contacted, so an abandoned sign-in expires even when the
        // pipe fails.
        if (state.pending_sign_in &&
            is_sign_in_expired(state.pending_sign_in->started_at, *dependencies.monotonic)) {
            state.pending_sign_in.reset();
            state.phase = Phase::SignedOut;
            state.status_map["error"] = std::string(codes::authentication_timed_out.text());
        }
        pass_revision = host.revision_counter().load();
    }

    const Result<Reply> reply = dependencies.service_pipe->send_service_command(Command::Status{});
    // An operation that ran during the exchange makes this reply out of date; applying it could
    // undo what that operation wrote.
    if (host.revision_counter().load() != pass_revision) {
        return;
    }
    // Set only when the exchange failed, so reply.value() below is reached only with a real reply.
    // The service manager is queried before the state lock is taken.
    std::optional<std::string_view> manager_word;
    if (reply.is_error()) {
        manager_word = query_service_state(dependencies);
    }

    ReplyFollowUp follow_up;
    {
        std::lock_guard lock(host.state_lock());
        HostState& state = host.state();
        if (manager_word) {
            apply_service_unreachable(state, *manager_word);
        } else {
            const StorageContext& storage = dependencies.load.storage;
            // The save callback runs inside this call, with the state lock held, so it must not
            // take that lock itself.
            follow_up =
                apply_status_reply(state, reply.value(), get_unix_seconds(*dependencies.wall),
                                   [&storage](const Preferences& preferences) {
                                       return save_preferences(preferences, storage);
                                   });
        }
    }
    // The follow-ups wait until the lock is released, because install_update takes it again.
    if (follow_up.confirm_version) {
        confirm_running_version(dependencies);
    }
    if (follow_up.install_update) {
        install_update(host, dependencies);
    }

    if (!maintain_account(host, dependencies, pass_revision)) {
        return;
    }
    check_for_update_when_due(host, dependencies);
}

}  // namespace

// The wait is set from the current back-off before that is doubled. Starting at 2 with now at 100,
// the reconnect is due at 102 and the back-off becomes 4; repeated failures give 8, 16, 32 and
// then 60, as 64 is capped.
void push_reconnect_back_off(HostState& state, std::uint64_t now) {
    state.next_reconnect_at = now + state.reconnect_backoff_secs;
    state.reconnect_backoff_secs =
        std::min(state.reconnect_backoff_secs * 2, max_reconnect_backoff_secs);
}

void apply_service_unreachable(HostState& state, std::string_view manager_word) {
    leave_loading(state);
    state.tunnel_active = false;
    state.service_connected = false;
    nlohmann::json& map = state.status_map;
    map["statisticsAvailable"] = false;
    map["helperInstalled"] = false;
    // Clearing this also makes the next status reply count as the first one, so the running
    // version is confirmed again once the service answers.
    map["setupComplete"] = false;
    // Running without answering its pipe is a different fault from not running at all.
    map["setupState"] = manager_word == "running" ? "unreachable" : std::string(manager_word);
    if (follows_service(state.phase)) {
        state.phase = Phase::Setup;
    }
}

// The order of steps matters: the old setup flag and old phase are read before they are
// overwritten, update progress may change the phase that the service's word is then mapped from,
// and the stale error test needs the new phase.
ReplyFollowUp apply_status_reply(
    HostState& state, const Reply& reply, std::uint64_t now,
    const std::function<Result<void>(const Preferences&)>& save_preferences) {
    leave_loading(state);
    nlohmann::json& map = state.status_map;
    const auto setup = map.find("setupComplete");
    const bool was_set_up = setup != map.end() && *setup == true;
    const bool other_version = reply.version != deployment::app_version;

    ReplyFollowUp follow_up;
    apply_connection_flags(state, reply, now);
    write_service_status(map, reply);
    if (reply.update_progress) {
        follow_up.install_update =
            apply_update_progress(state, *reply.update_progress, save_preferences);
    }

    const Result<Phase> phase = parse_service_state(state.phase, reply.phase, other_version);
    if (phase.is_error()) {
        // An unknown phase word shows an error but leaves the phase as it was; the flags and
        // figures from the same reply are kept.
        map["error"] = std::string(phase.error().text());
    } else {
        state.phase = phase.value();
    }

    if (is_stale_service_unavailable(state.phase, string_at(map, "error"), reply)) {
        map["error"] = nullptr;
        // Takes up the stored wish to be connected again; an unset preference adds nothing.
        state.desired_connected =
            state.desired_connected || state.preferences.desired_connected == true;
    }
    // The wish to resume is spent once the connection is really back, so it does not affect later
    // drops.
    if (state.phase == Phase::Connected && state.preferences.resume_after_update &&
        reply.connected) {
        state.preferences.resume_after_update = false;
        (void)save_preferences(state.preferences);
    }
    // Comes last so that an error the service reports now replaces whatever the steps above wrote
    // or cleared.
    if (reply.error) {
        map["error"] = std::string(normalize_error_code(*reply.error).text());
    }
    // Until the first reply after a start, the service may still wait for word that the update
    // it installed came up.
    follow_up.confirm_version = !was_set_up && !other_version;
    return follow_up;
}

Result<Phase> parse_service_state(Phase current, std::string_view word, bool version_differs) {
    // Returns before the word is read, so an unknown word is no error in phases the service does
    // not drive.
    if (!follows_service(current)) {
        return current;
    }
    Phase mapped = Phase::Disconnected;
    if (word == "connected") {
        mapped = Phase::Connected;
    } else if (word == "connecting") {
        mapped = Phase::Connecting;
    } else if (word == "disconnected") {
        mapped = Phase::Disconnected;
    } else if (word == "disconnecting") {
        mapped = Phase::Disconnecting;
    } else {
        return codes::invalid_response;
    }
    // The version is weighed only after the word is recognised: "connected" from another version
    // gives Update, while an unknown word still fails.
    return version_differs ? Phase::Update : mapped;
}

bool is_stale_service_unavailable(Phase phase, const std::optional<std::string>& error,
                                  const Reply& reply) {
    return phase == Phase::Connected && error == codes::service_unavailable.text() &&
           reply.version == deployment::app_version && reply.phase == "connected" &&
           reply.connected && !reply.error;
}

std::string_view query_service_state(const HostDependencies& dependencies) {
    return dependencies.service_manager->query(vpn_service_name);
}

void confirm_running_version(const HostDependencies& dependencies) {
    // The task holds its own copy of the pipe handle instead of a reference to the dependencies.
    dependencies.spawn_detached([pipe = dependencies.service_pipe] {
        (void)pipe->send_service_command(
            Command::ConfirmUpdate{std::string(deployment::app_version)});
    });
}

void run_maintenance_tick(Host& host, const HostDependencies& dependencies) {
    // Checked before the lock is tried, so a waiting operation goes ahead of the pass.
    if (host.pending_counter().load() != 0) {
        return;
    }
    if (!host.operation_lock().try_acquire()) {
        return;
    }
    // Releases the lock on every way out of the pass, its early returns and exceptions included.
    struct Release {
        TicketLock& lock;
        ~Release() { lock.release(); }
    } release{host.operation_lock()};
    run_pass(host, dependencies);
}

void run_maintenance_loop(Host& host, HostDependencies& dependencies, std::stop_token stop) {
    // A stop request is seen between passes; a pass already running is finished first.
    while (!stop.stop_requested()) {
        run_maintenance_tick(host, dependencies);
        dependencies.sleep(maintenance_pause, stop);
    }
}

void start_maintenance_loop(std::shared_ptr<Host> host, HostDependencies& dependencies) {
    // No thread to spare: the host still answers operations, it only stops following the
    // service on its own. Named, so that its wake-ups can be told from the other threads'.
    (void)spawn_detached(
        maintenance_thread_name,
        [host = std::move(host), &dependencies] {
            // A default-made stop token can never report a stop, so this loop runs until the
            // process ends. The dependencies are captured by reference and must live that long,
            // while the host is kept alive by the captured share.
            run_maintenance_loop(*host, dependencies, std::stop_token{});
        },
        IfNoThread::Skip);
}

}  // namespace vpn
