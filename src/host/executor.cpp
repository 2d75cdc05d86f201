/*
 * Carries out one admitted host operation. The promo code in the request is stored first, then a
 * switch hands the request to the function for that operation. Those functions share the host's
 * state and touch it under the state lock, while service commands and the installer run with that
 * lock released. The revision counter tells long work whether a cancelling operation came in
 * meanwhile: setup compares it before and after, and revoking this device raises it. TRY leaves a
 * function at the first failure, so the order of steps decides what is already saved by then.
 */
#include "host/executor.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <utility>

#include "base/fresh_thread.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "domain/app_folders.h"
#include "domain/error_codes.h"
#include "domain/preferences.h"
#include "domain/rules.h"
#include "domain/service_command.h"
#include "host/account.h"
#include "host/api_client.h"
#include "host/connect.h"
#include "host/elevated_setup.h"
#include "host/host_error.h"
#include "host/sign_in.h"
#include "host/sign_out.h"

namespace vpn {
namespace {

using nlohmann::json;

// Both limits are inclusive and count bytes of the trimmed code: 6 and 64 pass, 5 and 65 are
// refused. Bytes equal characters here because the allowed set is plain ASCII.
constexpr std::size_t promo_min_bytes = 6;
constexpr std::size_t promo_max_bytes = 64;
// How much longer than the installer's own limit the request waits for the thread that runs it.
constexpr std::chrono::seconds setup_thread_grace{10};

// Returns a pointer into the given object, valid only while that object lives unchanged. A key
// holding JSON null still yields a pointer; only an absent key or a non-object gives nullptr.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Null and absent read the same.
const json* present_member(const json& object, std::string_view key) {
    const json* value = member(object, key);
    return value == nullptr || value->is_null() ? nullptr : value;
}

// Strict on type: 1 or "true" reads as absent. Callers choose what absence means, so the filtering
// change refuses it while the settings leave the field alone.
std::optional<bool> bool_member(const json& object, std::string_view key) {
    const json* value = member(object, key);
    if (value == nullptr || !value->is_boolean()) {
        return std::nullopt;
    }
    return value->get<bool>();
}

// Text that Uuid::parse does not accept gives none as well, so callers have one case for absent,
// mistyped and malformed ids.
std::optional<Uuid> uuid_member(const json& object, std::string_view key) {
    const json* value = member(object, key);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return Uuid::parse(value->get_ref<const std::string&>());
}

// Lower-case letters are left out because read_promo_code upper-cases first. Bytes of non-ASCII
// characters fall outside the ranges whether char is signed or not.
bool is_promo_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Takes the preferences to write as an argument, so a caller can save a changed copy and adopt it
// in memory only once the disk has accepted it.
Result<void> save(const Preferences& preferences, const HostDependencies& dependencies) {
    return save_preferences(preferences, dependencies.load.storage);
}

Result<void> apply_promo_code(Host& host, const HostDependencies& dependencies,
                              const json& request) {
    // No code leaves the stored one alone, while an empty code is a value and overwrites it.
    std::optional<std::string> code = TRY(read_promo_code(request));
    if (!code) {
        return ok();
    }
    std::lock_guard lock(host.state_lock());
    Preferences& preferences = host.state().preferences;
    preferences.pending_promo = std::move(*code);
    // Saved even when unchanged, so a failing disk is noticed before the operation runs.
    return save(preferences, dependencies);
}

// Holds rule changes back while the tunnel or the program is between two states, and once it is
// uninstalled. A missing "updateRequired" reads as JSON null, which is not equal to true, so only
// an explicit true refuses.
bool refuses_rule_changes(const HostState& state) {
    if (state.status_map.value("updateRequired", json()) == true) {
        return true;
    }
    switch (state.phase) {
        case Phase::Loading:
        case Phase::Connecting:
        case Phase::Disconnecting:
        case Phase::Updating:
        case Phase::Restarting:
        case Phase::Uninstalled:
            return true;
        default:
            return false;
    }
}

// Validates and saves under the state lock, then brings a running tunnel into line with the lock
// released. There are three ways out: not connected, where saving is enough; filtering differs
// from what the service applies, which starts the tunnel again; otherwise the new policy is sent
// to the running service.
Result<void> change_rules(Host& host, HostDependencies& dependencies, const json& request,
                          HostOperation operation) {
    Uuid device_id;
    PolicyInput policy;
    bool reconnect = false;
    {
        std::lock_guard lock(host.state_lock());
        HostState& state = host.state();
        // Checked under the same lock that covers the save, so the phase cannot change between the
        // two.
        if (refuses_rule_changes(state)) {
            return codes::busy;
        }
        // Guards against overwriting someone else's edit: the caller sends the revision its edit
        // was based on, and a mismatch with the current rules means they changed since. Without
        // the key, or with null, the change goes ahead unchecked.
        if (const json* expected = present_member(request, "expectedRulesRevision")) {
            if (!expected->is_string() ||
                expected->get_ref<const std::string&>() !=
                    compute_rules_revision(state.preferences.policy.rules)) {
                return codes::state_changed;
            }
        }
        // The edits go into a copy, so a refused request or a failed save leaves the live
        // preferences as they were.
        Preferences changed = state.preferences;
        if (operation == HostOperation::Filtering) {
            std::optional<bool> enabled = bool_member(request, "filteringEnabled");
            if (!enabled) {
                return codes::invalid_request;
            }
            changed.filtering_enabled = *enabled;
        } else {
            // A missing key is refused instead of being read as an empty list, so a request that
            // forgot it cannot wipe the rules.
            const json* rules = member(request, "rules");
            if (rules == nullptr) {
                return codes::invalid_domain;
            }
            auto read = read_rule_list(*rules);
            if (read.is_error()) {
                return codes::invalid_domain;
            }
            changed.policy.rules = std::move(read.value());
        }
        // Validation comes before the save so that rules it rejects do not reach the disk. It runs
        // for a filtering change too, on the rules already stored.
        TRY(validate_rules(changed.policy.rules));
        TRY(save(changed, dependencies));
        state.preferences = std::move(changed);

        if (state.phase != Phase::Connected) {
            // The next start carries the new rules and choice.
            return ok();
        }
        // The new preferences are saved by now; the device id is needed only to apply them to the
        // running tunnel. The error returned here therefore does not undo the change.
        std::optional<Uuid> connected_device = uuid_member(state.status_map, "deviceID");
        if (!connected_device) {
            return codes::busy;
        }
        device_id = *connected_device;
        // The service filters unless it said otherwise.
        const bool applied_filtering =
            bool_member(state.status_map, "appliedFilteringEnabled").value_or(true);
        // Compares with what the service reports, not with the previous preference. If it reports
        // true and the saved choice is now false, the tunnel is started again; if the report is
        // missing and the choice is true, both count as true and the policy command is enough. A
        // rules change can also reconnect when an earlier filtering choice has not taken effect
        // yet.
        reconnect = state.preferences.filtering_enabled != applied_filtering;
        // Copied out with the device id, because the service command below runs without the lock
        // and must not read the shared state.
        policy = effective_policy(state.preferences);
    }

    if (reconnect) {
        return connect_tunnel(host, dependencies, host.revision_counter().load());
    }
    const Reply reply =
        TRY(dependencies.service_pipe->send_service_command(Command::Policy{device_id, policy}));
    if (reply.error) {
        return normalize_error_code(*reply.error);
    }
    // The change counts as applied only when the service is connected and echoes exactly the
    // policy that was sent.
    if (!reply.connected || reply.policy != policy) {
        return codes::service_unavailable;
    }
    std::lock_guard lock(host.state_lock());
    // Uses the policy that the service confirmed, not the current preferences, which may have
    // changed while the lock was released.
    host.state().status_map["appliedRules"] = convert_rules_to_json(policy.rules);
    return ok();
}

// Each key is optional, and an absent or mistyped one leaves its setting alone. A language string
// other than the two accepted ones refuses the whole request before anything is saved.
Result<void> change_settings(Host& host, HostDependencies& dependencies, const json& request) {
    std::lock_guard lock(host.state_lock());
    Preferences& live = host.state().preferences;
    Preferences changed = live;
    if (const json* language = member(request, "language"); language && language->is_string()) {
        const auto& text = language->get_ref<const std::string&>();
        if (text != "en" && text != "ru") {
            return codes::invalid_request;
        }
        changed.language = text;
    }
    const std::optional<bool> launch = bool_member(request, "launchAtLogin");
    if (launch) {
        changed.launch_at_login = *launch;
    }
    if (auto value = bool_member(request, "autoConnect")) {
        changed.auto_connect = *value;
    }
    if (auto value = bool_member(request, "showTrafficSpeed")) {
        changed.show_traffic_speed = *value;
    }
    // Saved before the login start changes, and put back when it cannot, so memory, the file and
    // the login start never disagree.
    TRY(save(changed, dependencies));
    // Read before the move below overwrites it; the rollback needs the old value.
    const bool previous_launch = live.launch_at_login;
    live = std::move(changed);
    // Depends on the key being present, not on the value having changed, so sending the same value
    // again sets the login start again.
    if (launch) {
        auto switched =
            set_launch_at_login(*launch, make_desktop_action_context(host, dependencies));
        // Only the login start is rolled back. With language "ru" and launchAtLogin true in one
        // request, a failure here keeps "ru" and restores the old launch value. The result of the
        // second save is dropped so that the caller gets the original error.
        if (switched.is_error()) {
            live.launch_at_login = previous_launch;
            (void)save(live, dependencies);
            return switched.error();
        }
    }
    return ok();
}

// Records the wish to be connected, then starts the tunnel with the lock released. The admitted
// revision goes along so that the start can be matched against operations admitted later.
Result<void> connect(Host& host, HostDependencies& dependencies, std::uint64_t admitted_revision) {
    {
        std::lock_guard lock(host.state_lock());
        HostState& state = host.state();
        // The phase alone does not settle it: Connected without a service connection, or
        // Connecting without an active tunnel, still starts the tunnel. During an update, a
        // restart or after uninstalling, the request succeeds without doing anything.
        const bool already = (state.phase == Phase::Connecting && state.tunnel_active) ||
                             (state.phase == Phase::Connected && state.service_connected) ||
                             state.phase == Phase::Updating || state.phase == Phase::Restarting ||
                             state.phase == Phase::Uninstalled;
        if (already) {
            return ok();
        }
        // Starts the retry schedule over, so a connect that was asked for does not inherit the
        // wait built up by earlier failures.
        state.next_reconnect_at = 0;
        state.reconnect_backoff_secs = 2;
        state.preferences.desired_connected = true;
        TRY(save(state.preferences, dependencies));
    }
    return connect_tunnel(host, dependencies, admitted_revision);
}

// Serves three operations. Cancelling a sign-in drops the pending sign-in but leaves the saved
// connection wish and the tunnel alone; cancelling onboarding and disconnecting also clear that
// wish and stop the tunnel.
Result<void> cancel(Host& host, HostDependencies& dependencies, HostOperation operation) {
    const bool stops = operation != HostOperation::CancelSignIn;
    {
        std::lock_guard lock(host.state_lock());
        HostState& state = host.state();
        state.desired_connected = false;
        state.preferences.resume_after_update = false;
        if (stops) {
            state.preferences.desired_connected = false;
        }
        state.pending_sign_in.reset();
        // Saved before the tunnel is stopped, so a stop that fails still leaves the wish to stay
        // disconnected on disk.
        TRY(save(state.preferences, dependencies));
        // A username in the status map stands for a signed-in user. The phase chosen here is an
        // interim one; recompute_phase settles it at the end.
        state.phase = state.status_map.value("username", json()).is_string() ? Phase::Disconnecting
                                                                             : Phase::SignedOut;
    }
    if (stops) {
        TRY(stop_tunnel(host, dependencies));
    }
    // Locked anew because stop_tunnel runs without the lock, and the phase has to follow from the
    // state as it is afterwards.
    std::lock_guard lock(host.state_lock());
    recompute_phase(host.state());
    return ok();
}

// Switching accounts signs the current user out first, and a failure there ends the switch. If a
// session exists after that, no page is opened and the account is only refreshed.
Result<void> sign_in(Host& host, HostDependencies& dependencies, HostOperation operation) {
    const bool account_switch = operation == HostOperation::SwitchAccount;
    if (account_switch) {
        TRY(sign_out_user(host, dependencies, SignOutMode::SignOut));
    }
    bool has_session = false;
    {
        // Only to look: the account refresh takes the vault lock itself.
        auto vault = host.api().lock_vault();
        has_session = vault->session.has_value();
    }
    if (has_session) {
        return refresh_account(host, dependencies);
    }
    PendingSignIn pending =
        TRY(account_switch
                ? create_account_switch_sign_in(*dependencies.random, *dependencies.monotonic)
                : create_pending_sign_in(*dependencies.random, *dependencies.monotonic));
    const DesktopActionContext shell = make_desktop_action_context(host, dependencies);
    // Built before pending is moved into the state, since the local object cannot be relied on
    // after the move.
    const std::string url = build_authorize_url(pending, shell.sign_in_base);
    {
        // Stored before the page opens, so an answer that comes back at once finds the sign-in it
        // belongs to.
        std::lock_guard lock(host.state_lock());
        host.state().pending_sign_in = std::move(pending);
        host.state().phase = Phase::SigningIn;
    }
    auto opened = open_url(url, shell);
    // Without a page the user cannot finish this sign-in, so it is withdrawn and the phase goes
    // back to SignedOut.
    if (opened.is_error()) {
        {
            std::lock_guard lock(host.state_lock());
            host.state().pending_sign_in.reset();
        }
        std::lock_guard lock(host.state_lock());
        host.state().phase = Phase::SignedOut;
        return opened.error();
    }
    return ok();
}

// Builds the address again from the stored pending sign-in instead of creating a new one, so the
// page opened earlier and this one belong to the same attempt. With nothing pending it succeeds
// and does nothing.
Result<void> reopen_sign_in(Host& host, HostDependencies& dependencies) {
    const DesktopActionContext shell = make_desktop_action_context(host, dependencies);
    std::lock_guard lock(host.state_lock());
    // A reference into the shared state, so the lock has to stay held until the address has been
    // built from it.
    const std::optional<PendingSignIn>& pending = host.state().pending_sign_in;
    if (!pending) {
        return ok();
    }
    // The maintenance tick drops an expired sign-in; here it only refuses to reopen it.
    if (is_sign_in_expired(pending->started_at, *dependencies.monotonic)) {
        return codes::authentication_timed_out;
    }
    return open_url(build_authorize_url(*pending, shell.sign_in_base), shell);
}

// Revoking another device only refreshes the device list. Revoking this one also clears the
// connection wishes, stops the tunnel and then fetches the list.
Result<void> revoke(Host& host, HostDependencies& dependencies, const json& request) {
    const std::optional<Uuid> device_id = uuid_member(request, "deviceID");
    if (!device_id) {
        return codes::invalid_request;
    }
    const bool own = TRY(revoke_device(host.api(), *device_id));
    if (!own) {
        return fetch_devices(host, dependencies);
    }
    // Work in flight for this device is stale now. Raising the counter also stops the dispatcher
    // from recording a later failure, so this operation records its own.
    const std::uint64_t revision = host.revision_counter().fetch_add(1) + 1;
    // fetch_add returns the old value, hence the added one: a counter at 7 becomes 8 and revision
    // is 8. A failure is recorded only while the counter still reads 8; if another operation has
    // raised it to 9, the error is returned but no longer written over the newer state.
    auto recorded = [&](Result<void> result) -> Result<void> {
        if (result.is_error() && host.revision_counter().load() == revision) {
            apply_host_error(host, dependencies, result.error());
        }
        return result;
    };
    // Declared outside the block so that the failure is recorded after the state lock has been
    // released.
    Result<void> saved = ok();
    {
        std::lock_guard lock(host.state_lock());
        HostState& state = host.state();
        state.desired_connected = false;
        state.preferences.desired_connected = false;
        state.preferences.resume_after_update = false;
        saved = save(state.preferences, dependencies);
    }
    TRY(recorded(std::move(saved)));
    TRY(recorded(stop_tunnel(host, dependencies)));
    return recorded(fetch_devices(host, dependencies));
}

// `name` in the install folder, when both the folder and the program are protected from change:
// it is about to run with administrator rights.
Result<std::filesystem::path> trusted_install_program(const HostDependencies& dependencies,
                                                      std::string_view name) {
    const StorageContext& storage = dependencies.load.storage;
    const std::filesystem::path folder = TRY(resolve_install_dir(storage));
    std::filesystem::path program = folder / std::string(name);
    // Folder and program are checked separately, because in a folder open to change even a
    // protected file could be swapped for another.
    TRY(verify_protected_directory(folder, storage));
    TRY(verify_protected_directory(program, storage));
    return program;
}

// Refreshes the account, runs the installer and records the wish to connect; it starts no tunnel
// itself. The refresh comes first so that the access check sees the current account.
Result<void> run_setup(Host& host, HostDependencies& dependencies) {
    TRY(refresh_account(host, dependencies));
    {
        std::lock_guard lock(host.state_lock());
        // A missing "access" reads as null and is refused like any value other than "active".
        if (host.state().status_map.value("access", json()) != "active") {
            return codes::forbidden;
        }
    }
    // Read just before the installer work, to be compared once the installer has ended.
    const std::uint64_t revision = host.revision_counter().load();
    const std::filesystem::path program =
        TRY(trusted_install_program(dependencies, service_program_name));
    std::string argument = "--install";
    {
        std::lock_guard lock(host.state_lock());
        if (host.state().status_map.value("setupState", json()) == "unreachable") {
            argument = "--repair";
        }
    }
    const ElevatedSetupOptions options{.elevation = dependencies.elevation,
                                       .wait_limit = dependencies.setup_wait_limit};
    // The lambda copies what it needs, because after a time-out the thread goes on running when
    // this function has returned. The wait is longer than the installer's own limit, 70 s for a
    // limit of 60 s, so that limit normally ends the run first and its own result comes back.
    std::optional<Result<std::uint32_t>> finished = run_on_fresh_thread<Result<std::uint32_t>>(
        [program, argument, options] { return run_elevated_setup(program, argument, options); },
        options.wait_limit + setup_thread_grace);
    if (!finished) {
        return codes::setup_failed;
    }
    // An error from the run itself passes through unchanged; a run that ended with a non-zero exit
    // code becomes setup_failed.
    const std::uint32_t exit_code = TRY(std::move(*finished));
    if (exit_code != 0) {
        return codes::setup_failed;
    }
    if (host.revision_counter().load() != revision) {
        // A cancelling operation came in while the installer ran; its wish holds.
        return ok();
    }
    std::lock_guard lock(host.state_lock());
    HostState& state = host.state();
    state.desired_connected = true;
    state.preferences.desired_connected = true;
    return save(state.preferences, dependencies);
}

// The phase changes only after the uninstaller was started, so a failed start leaves the host
// usable. Once it is Uninstalled, connect does nothing and rule changes are refused.
Result<void> run_uninstall(Host& host, HostDependencies& dependencies) {
    const std::filesystem::path program =
        TRY(trusted_install_program(dependencies, uninstall_program_name));
    TRY(shell_execute_elevated(*dependencies.program_launcher, "runas", program.string(), "/P"));
    std::lock_guard lock(host.state_lock());
    host.state().phase = Phase::Uninstalled;
    return ok();
}

Result<void> check_for_update(Host& host, HostDependencies& dependencies) {
    // The update check may be left unset, since HostEntry does not require it, and calling an
    // empty std::function would throw.
    if (!dependencies.check_for_update) {
        return codes::unavailable;
    }
    return dependencies.check_for_update(host, dependencies);
}

// Checks again before installing, so the update handed to the service is the one that the latest
// check left in the state. Finding none is a success and leaves the phase alone.
Result<void> update(Host& host, HostDependencies& dependencies) {
    TRY(check_for_update(host, dependencies));
    std::optional<SignedUpdate> verified;
    {
        std::lock_guard lock(host.state_lock());
        // Copied under the lock because the service command is sent without it.
        verified = host.state().verified_update;
    }
    if (!verified) {
        return ok();
    }
    const Reply reply = TRY(dependencies.service_pipe->send_service_command(
        Command::PrepareUpdate{std::move(*verified)}));
    if (reply.error) {
        return normalize_error_code(*reply.error);
    }
    std::lock_guard lock(host.state_lock());
    // Set only after the service has accepted the update; a refusal keeps the previous phase.
    host.state().phase = Phase::Updating;
    return ok();
}

Result<void> dismiss_rules_notice(Host& host, HostDependencies& dependencies) {
    std::lock_guard lock(host.state_lock());
    // The copy is saved first, so the notice stays in memory when the disk refuses the change.
    Preferences changed = host.state().preferences;
    changed.rules_notice.reset();
    TRY(save(changed, dependencies));
    host.state().preferences = std::move(changed);
    return ok();
}

Result<void> run_operation(Host& host, HostDependencies& dependencies, const json& request,
                           HostOperation operation, std::uint64_t admitted_revision) {
    // There is no default case, so a compiler that warns about unhandled enumerators points out a
    // new operation that is missing here.
    switch (operation) {
        case HostOperation::SignIn:
        case HostOperation::SwitchAccount:
            return sign_in(host, dependencies, operation);
        case HostOperation::ReopenSignIn:
            return reopen_sign_in(host, dependencies);
        case HostOperation::CancelSignIn:
        case HostOperation::CancelOnboarding:
        case HostOperation::Disconnect:
            return cancel(host, dependencies, operation);
        case HostOperation::SignOut:
            return sign_out_user(host, dependencies, SignOutMode::SignOut);
        case HostOperation::Quit:
            return sign_out_user(host, dependencies, SignOutMode::Quit);
        case HostOperation::Admit:
            return refresh_account(host, dependencies);
        case HostOperation::RedeemPromo:
            // Takes no request, because apply_promo_code has already stored the code. The refresh
            // afterwards brings the account state up to date with the redemption.
            TRY(redeem_promo(host, dependencies));
            return refresh_account(host, dependencies);
        case HostOperation::Setup:
            return run_setup(host, dependencies);
        case HostOperation::Uninstall:
            return run_uninstall(host, dependencies);
        case HostOperation::Connect:
            return connect(host, dependencies, admitted_revision);
        case HostOperation::Settings:
            return change_settings(host, dependencies, request);
        case HostOperation::Rules:
        case HostOperation::Filtering:
            return change_rules(host, dependencies, request, operation);
        case HostOperation::DismissRulesNotice:
            return dismiss_rules_notice(host, dependencies);
        case HostOperation::Devices:
            return fetch_devices(host, dependencies);
        case HostOperation::Revoke:
            return revoke(host, dependencies, request);
        case HostOperation::OpenBilling:
            return open_url("https://" + dependencies.website_host + "/billing",
                            make_desktop_action_context(host, dependencies));
        case HostOperation::OpenSystemSettings:
            return shell_execute_elevated(*dependencies.program_launcher, "open", startup_apps_page,
                                          std::nullopt);
        case HostOperation::CheckUpdates:
            return check_for_update(host, dependencies);
        case HostOperation::Update:
            return update(host, dependencies);
        case HostOperation::Status:
            break;
    }
    // "status" is answered by rendering alone and never reaches here.
    return codes::invalid_request;
}

}  // namespace

// For example, " ab-12x " is trimmed and upper-cased to "AB-12X", whose 6 bytes pass, while "ab12"
// has 4 and gives promo_format. A string of spaces trims to an empty code, which skips the length
// check and is returned as a value.
Result<std::optional<std::string>> read_promo_code(const json& request) {
    const json* value = member(request, "promoCode");
    if (value == nullptr || !value->is_string()) {
        return std::optional<std::string>();
    }
    auto trimmed = trim_unicode_white_space(value->get_ref<const std::string&>());
    if (trimmed.is_error()) {
        return codes::promo_format;
    }
    std::string code(trimmed.value());
    // Changes ASCII letters only, independent of the locale; other bytes stay as they are and
    // is_promo_byte refuses them below.
    for (char& c : code) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    if (!code.empty()) {
        const bool fits = code.size() >= promo_min_bytes && code.size() <= promo_max_bytes;
        if (!fits || !std::ranges::all_of(code, is_promo_byte)) {
            return codes::promo_format;
        }
    }
    return std::optional<std::string>(std::move(code));
}

DesktopActionContext make_desktop_action_context(Host& host, const HostDependencies& dependencies) {
    // Designated initialisers must follow the order in which the struct declares its fields, so a
    // new field has to go in at its declared place.
    return DesktopActionContext{.launcher = dependencies.program_launcher,
                                .registry = dependencies.registry,
                                .storage = dependencies.load.storage,
                                .sign_in_base = host.api().dependencies().endpoints.sign_in_base,
                                .website_host = dependencies.website_host};
}

Result<void> execute_host_command(Host& host, HostDependencies& dependencies, const json& request,
                                  HostOperation operation, std::uint64_t admitted_revision) {
    // A malformed code or a failed save ends the request before the operation starts, whichever
    // operation it is. A code stored here stays stored when the operation then fails.
    TRY(apply_promo_code(host, dependencies, request));
    return run_operation(host, dependencies, request, operation, admitted_revision);
}

}  // namespace vpn
