#include "host/sign_out.h"

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/api_checks.h"
#include "domain/preferences.h"
#include "host/api_client.h"
#include "host/connect.h"

namespace vpn {

Result<bool> revoke_device(ApiClient& client, const Uuid& device_id) {
    const ApiReply reply =
        TRY(send_api_request(client, HttpMethod::post, "/client/revoke",
                             nlohmann::json{{"deviceID", device_id.to_string()}}));
    // The user is the one whose token made the request, never a number from the reply.
    TRY(check_device_reply(reply.body, reply.user_id, device_id));
    const auto status = reply.body.find("status");
    if (status == reply.body.end() || *status != "revoked") {
        return codes::invalid_response;
    }

    auto vault = client.lock_vault();
    const auto found = vault->identities.find(reply.user_id);
    if (found == vault->identities.end() || found->second.id != device_id) {
        return false;
    }
    vault->identities.erase(found);
    TRY(client.dependencies().save_credentials(vault.vault()));
    return true;
}

Result<void> sign_out_user(Host& host, const HostDependencies& dependencies, SignOutMode mode) {
    TRY(stop_tunnel(host, dependencies));
    {
        std::lock_guard lock(host.state_lock());
        HostState& state = host.state();
        state.desired_connected = false;
        state.preferences.resume_after_update = false;
        if (mode == SignOutMode::SignOut) {
            state.preferences.desired_connected = false;
            state.preferences.pending_promo.clear();
        }
        state.pending_sign_in.reset();
        TRY(save_preferences(state.preferences, dependencies.load.storage));
    }
    if (mode == SignOutMode::Quit) {
        return ok();
    }

    // The state lock is released: revoking takes the vault lock, which a token refresh may hold.
    const Result<void> revoked = revoke_token(host.api());

    std::lock_guard lock(host.state_lock());
    HostState& state = host.state();
    state.status_map["username"] = nullptr;
    state.status_map["access"] = nullptr;
    state.status_map["devices"] = nlohmann::json::array();
    if (revoked.is_error()) {
        // The session is already gone from memory, so the screen must not keep showing it.
        recompute_phase(state);
        return revoked.error();
    }
    state.phase = Phase::SignedOut;
    return ok();
}

}  // namespace vpn
