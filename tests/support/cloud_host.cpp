/*
 * Sets up a signed-in host on top of a fake cloud and a fake service, and lets tests look at its
 * state. The constructor's order matters: the service socket, the transport, the endpoints and the
 * saved vault are all in place before load_host runs. Later reads either take the vault in memory
 * under its lock or load the files again from storage.
 */
#include "support/cloud_host.h"

#include <utility>

#include "base/verify.h"
#include "host/http_transport.h"

namespace vpn::testing {

FakeServiceSettings CloudHost::keeping_secrets() {
    FakeServiceSettings settings;
    settings.keep_secrets = true;
    return settings;
}

CloudHost::CloudHost(FakeServiceSettings settings)
    : service(fakes.storage.root.path() / "service.sock", std::move(settings)) {
    VPN_VERIFY(service.start());
    fakes.use_service_socket(service.socket_path());
    fakes.transport = make_curl_transport(cloud.transport_config()).release_value();
    fakes.endpoints = cloud.endpoints();

    cloud.add_user(user_id, "alice");
    tokens = cloud.issue_tokens(user_id);
    Vault vault;
    // The same tokens the cloud has just issued, valid for an hour from the fake clock's default
    // time.
    vault.session = Session{user_id, "alice", tokens.access_token, tokens.refresh_token,
                            FakeWallClock::default_unix_seconds + 3600};
    fakes.save_vault(vault);
    host_ = fakes.load_host();

    with_state([](HostState& state) {
        state.status_map["access"] = "active";
        state.status_map["setupComplete"] = true;
        state.status_map["helperInstalled"] = true;
        // The user has not asked for the tunnel yet.
        state.desired_connected = false;
        // Must follow the changes above, as the phase is worked out from the state they leave.
        recompute_phase(state);
    });
}

Vault CloudHost::vault() {
    // The temporary guard lives to the end of this statement, so the copy is finished before the
    // lock is released.
    return host_->api().lock_vault().vault();
}

Vault CloudHost::stored_vault() {
    auto loaded = load_vault(fakes.storage.file(std::string(credentials_file_name)),
                             fakes.storage.protection);
    VPN_VERIFY(loaded.has_value());
    return loaded.release_value();
}

std::optional<Preferences> CloudHost::stored_preferences() {
    auto loaded =
        load_preferences(fakes.storage.file(std::string(preferences_file_name)), fakes.languages);
    // Any load error, whatever its cause, reads as no preferences.
    if (loaded.is_error()) {
        return std::nullopt;
    }
    return loaded.release_value();
}

void CloudHost::edit_vault(const std::function<void(Vault&)>& change) {
    auto guard = host_->api().lock_vault();
    // Runs with the lock held, so the callback should be short.
    change(guard.vault());
}

std::vector<FakeExchange> CloudHost::service_commands(const std::string& operation) const {
    std::vector<FakeExchange> out;
    for (FakeExchange& exchange : service.exchanges()) {
        if (exchange.operation == operation) {
            out.push_back(std::move(exchange));
        }
    }
    return out;
}

}  // namespace vpn::testing
