#pragma once

#include <memory>
#include <optional>

#include "domain/preferences.h"
#include "domain/vault.h"
#include "host/host_state.h"
#include "support/fake_operator_api.h"
#include "support/fake_vpn_service.h"
#include "support/host_fakes.h"

namespace vpn::testing {

// A host signed in as user 42 ("alice") with tokens the fake cloud issued, a fake service that
// keeps private keys in its records, and a state ready to connect: signed in, access active,
// setup complete, the service installed, phase "disconnected".
class CloudHost {
public:
    static constexpr std::uint64_t user_id = 42;

    explicit CloudHost(FakeServiceSettings settings = keeping_secrets());

    static FakeServiceSettings keeping_secrets();

    Host& host() { return *host_; }
    HostDependencies& dependencies() { return fakes.dependencies(); }

    // Copies under the vault lock, and as credentials.bin would load now.
    Vault vault();
    Vault stored_vault();
    std::optional<Preferences> stored_preferences();
    // Changes the vault in memory under its lock (nothing is saved).
    void edit_vault(const std::function<void(Vault&)>& change);
    // Runs `look` on the state under the state lock.
    template <typename Look>
    auto with_state(Look look) {
        std::lock_guard lock(host_->state_lock());
        return look(host_->state());
    }

    // The commands the service received, by operation ("start", "stop", ...).
    std::vector<FakeExchange> service_commands(const std::string& operation) const;

    FakeOperatorApi cloud;
    FakeHostDependencies fakes;
    FakeVpnService service;
    FakeOperatorApi::IssuedTokens tokens;

private:
    std::shared_ptr<Host> host_;
};

}  // namespace vpn::testing
