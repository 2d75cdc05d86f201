/*
 * Turns a failed operation's code into changes of the shared host state. When the code demands a
 * new sign-in, the session is cleared through the API client first; the status map, the wish to
 * connect and the preferences then change under one hold of the state lock, so other holders of
 * that lock see all of it or none.
 */
#include "host/host_error.h"

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/preferences.h"
#include "host/api_client.h"

namespace vpn {

void apply_host_error(Host& host, const HostDependencies& dependencies, ErrorCode code) {
    const bool sign_in_required = code == codes::sign_in_required;
    if (sign_in_required) {
        // Outside the state lock: clearing takes the vault lock.
        (void)clear_session(host.api());
    }

    std::lock_guard lock(host.state_lock());
    HostState& state = host.state();
    if (code == codes::authentication_timed_out) {
        state.pending_sign_in.reset();
    }
    state.status_map["error"] = code == codes::cancelled ? nlohmann::json(nullptr)
                                                         : nlohmann::json(std::string(code.text()));
    if (sign_in_required) {
        state.status_map["username"] = nullptr;
        state.status_map["access"] = nullptr;
        state.status_map["devices"] = nlohmann::json::array();
        state.pending_sign_in.reset();
        state.preferences.resume_after_update = false;
        state.preferences.desired_connected = false;
        state.desired_connected = false;
        (void)save_preferences(state.preferences, dependencies.load.storage);
    }
    // Must come last, since it reads the username written above: once that is null the phase
    // becomes SignedOut, unless it is Uninstalled.
    recompute_phase(state);
}

}  // namespace vpn
