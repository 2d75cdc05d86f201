/*
 * Brings account data from the API into the host state: access and limits, the device list, and
 * the result of redeeming a waiting promo code. No state lock is held while a request runs; it is
 * taken briefly to copy values out or in, after the reply has passed its check. A failed request
 * or check therefore leaves the state as it was. The device list also needs the vault, whose lock
 * is released before the state lock is taken.
 */
#include "host/account.h"

#include <mutex>
#include <string>
#include <utility>

#include "domain/api_checks.h"
#include "domain/preferences.h"
#include "host/api_client.h"

namespace vpn {
namespace {

// An absent member becomes an explicit null, so the key exists in the result whether or not the
// API sent it.
nlohmann::json member_or_null(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nlohmann::json(nullptr) : *found;
}

// The phase the account refresh may not touch: sign-in and update flows own it.
bool keeps_own_phase(Phase phase) {
    return phase == Phase::SigningIn || phase == Phase::Updating || phase == Phase::Restarting;
}

}  // namespace

nlohmann::json make_device_entry(const nlohmann::json& device, const Uuid& id,
                                 const std::optional<Uuid>& own_device) {
    nlohmann::json entry = nlohmann::json::object();
    // Also false when no identity is known for the account on this computer.
    entry["current"] = own_device.has_value() && *own_device == id;
    entry["enforcement"] = member_or_null(device, "enforcement");
    entry["id"] = id.to_string();
    entry["lastHandshakeAt"] = member_or_null(device, "lastHandshakeAt");
    entry["name"] = member_or_null(device, "name");
    entry["status"] = member_or_null(device, "status");
    return entry;
}

Result<void> refresh_account(Host& host, const HostDependencies& dependencies) {
    // Read before the request goes out: if it is 4 here and 5 once the reply has been checked, a
    // cancelling operation came in between and the result is dropped.
    const std::uint64_t revision = host.revision_counter().load();
    ApiReply reply = TRY(send_api_request(host.api(), HttpMethod::get, "/client/account"));
    const nlohmann::json account = TRY(check_account_reply(reply.user_id, std::move(reply.body)));
    if (host.revision_counter().load() != revision) {
        return codes::cancelled;
    }

    std::lock_guard lock(host.state_lock());
    HostState& state = host.state();
    nlohmann::json& map = state.status_map;
    map["access"] = account.at("access");
    map["grantExpiresAt"] = member_or_null(account, "grantExpiresAt");
    map["deviceLimit"] = member_or_null(account, "deviceLimit");
    state.last_account_refresh = get_unix_seconds(*dependencies.wall);
    if (!keeps_own_phase(state.phase)) {
        const Phase before = state.phase;
        recompute_phase(state);
        // The status map knows no transition under way; the connect or stop that runs knows.
        if (state.phase == Phase::Disconnected &&
            (before == Phase::Connecting || before == Phase::Disconnecting)) {
            // So Connecting recomputed as Disconnected stays Connecting, while a recomputed phase
            // other than Disconnected stands.
            state.phase = before;
        }
    }
    return ok();
}

Result<void> fetch_devices(Host& host, const HostDependencies& /*dependencies*/) {
    const ApiReply reply = TRY(send_api_request(host.api(), HttpMethod::get, "/client/devices"));
    if (!reply.body.is_array() || reply.body.size() > max_device_entries) {
        return codes::invalid_response;
    }

    nlohmann::json entries = nlohmann::json::array();
    {
        auto vault = host.api().lock_vault();
        std::optional<Uuid> own_device;
        // Looks up the user the request was sent for, not the current session, so an account
        // switch in the meantime can't mark another account's device as current.
        if (const auto found = vault->identities.find(reply.user_id);
            found != vault->identities.end()) {
            own_device = found->second.id;
        }
        for (const nlohmann::json& device : reply.body) {
            const Uuid id = TRY(check_device_reply(device, reply.user_id, std::nullopt));
            entries.push_back(make_device_entry(device, id, own_device));
        }
    }

    std::lock_guard lock(host.state_lock());
    host.state().status_map["devices"] = std::move(entries);
    return ok();
}

Result<void> redeem_promo(Host& host, const HostDependencies& dependencies) {
    std::string code;
    {
        std::lock_guard lock(host.state_lock());
        code = host.state().preferences.pending_promo;
    }
    if (code.empty()) {
        return ok();
    }
    ApiReply reply = TRY(send_api_request(host.api(), HttpMethod::post, "/client/promo/redeem",
                                          nlohmann::json{{"code", code}}));
    // Just the outcome of the check counts. A refused or malformed reply returns here with the
    // code still in the preferences, ready for another try.
    TRY(check_account_reply(reply.user_id, std::move(reply.body)));

    std::lock_guard lock(host.state_lock());
    Preferences& preferences = host.state().preferences;
    preferences.pending_promo.clear();
    // If this save fails, the caller gets its error although the code is already cleared in
    // memory.
    return save_preferences(preferences, dependencies.load.storage);
}

}  // namespace vpn
