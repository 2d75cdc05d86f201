#include "host/connect.h"

#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/secure_bytes.h"
#include "deployment_config.h"
#include "domain/api_checks.h"
#include "domain/error_codes.h"
#include "domain/service_command.h"
#include "host/api_client.h"

namespace vpn {
namespace {

constexpr std::string_view device_name = "Windows PC";
constexpr std::string_view device_platform = "windows";

bool revision_moved(Host& host, std::uint64_t revision) {
    return host.revision_counter().load() != revision;
}

const nlohmann::json& member_or_null(const nlohmann::json& object, std::string_view key) {
    static const nlohmann::json null_value;
    if (!object.is_object()) {
        return null_value;
    }
    const auto found = object.find(key);
    return found == object.end() ? null_value : *found;
}

// What the service needs from the vault to start the tunnel; the key stays in zeroing memory.
struct Leased {
    Profile profile;
    SecureString private_key;
};

// The signed-in user's identity as registration needs it, copied out of the vault.
struct DeviceKey {
    std::uint64_t user_id = 0;
    Uuid id;
    SecureString private_key;
};

Result<Identity> create_identity(RandomSource& random) {
    SecureBytes key = TRY(x25519_generate_private_key(random));
    Identity identity;
    identity.id = TRY(Uuid::generate_v4(random));
    identity.private_key = base64_encode(key);
    return identity;
}

// Step one of a registration: the identity exists and the vault is saved before anything is sent,
// so a key the API may learn about is never lost.
Result<DeviceKey> prepare_identity(Host& host, const HostDependencies& dependencies) {
    ApiClient& api = host.api();
    auto vault = api.lock_vault();
    if (!vault->session) {
        return codes::sign_in_required;
    }
    const std::uint64_t user_id = vault->session->user_id;
    auto found = vault->identities.find(user_id);
    if (found == vault->identities.end()) {
        Identity created = TRY(create_identity(*dependencies.random));
        found = vault->identities.emplace(user_id, std::move(created)).first;
    }
    TRY(api.dependencies().save_credentials(vault.vault()));
    const Identity& identity = found->second;
    return DeviceKey{user_id, identity.id,
                     SecureString(identity.private_key.begin(), identity.private_key.end())};
}

Result<std::string> public_key_text(const SecureString& private_key) {
    SecureBytes secret = TRY(decode_key_base64(std::string_view(private_key)));
    const auto public_key =
        TRY(x25519_public_key(std::span<const std::uint8_t, 32>(secret.data(), 32)));
    return base64_encode(public_key);
}

Result<Profile> register_device(Host& host, const HostDependencies& dependencies,
                                std::uint64_t revision, const DeviceKey& key) {
    ApiClient& api = host.api();
    const std::string device_id = key.id.to_string();
    // Not inside the braces below: an early return from there would leak the members built so far.
    const std::string public_key = TRY(public_key_text(key.private_key));
    const nlohmann::json body = {{"appVersion", std::string(deployment::app_version)},
                                 {"deviceID", device_id},
                                 {"name", device_name},
                                 {"platform", device_platform},
                                 {"publicKey", public_key}};
    ApiReply reply = TRY(send_api_request(api, HttpMethod::post, "/client/device", body));

    for (int examined = 0;; ++examined) {
        if (examined == max_registration_replies) {
            return codes::node_unavailable;
        }
        TRY(check_active_device(reply.body, key.user_id, key.id));
        const nlohmann::json& state = member_or_null(reply.body, "state");
        if (state == "ready") {
            Profile profile = TRY(read_leased_profile(reply.body, key.id));
            if (get_unix_seconds(*dependencies.wall) >= profile.lease_expires_at) {
                return codes::invalid_response;
            }
            return profile;
        }
        if (state != "pending") {
            return codes::invalid_response;
        }
        dependencies.sleep(registration_pause, std::stop_token{});
        // A disconnect or sign-out admitted meanwhile must not wait for the API to make up its
        // mind: every other operation is refused while this one holds the operation lock.
        if (revision_moved(host, revision)) {
            return codes::cancelled;
        }
        reply = TRY(send_api_request(api, HttpMethod::post, "/client/renew",
                                     nlohmann::json{{"deviceID", device_id}}));
    }
}

// Registration, then the new profile stored with the identity it was issued for.
Result<Leased> register_and_store(Host& host, const HostDependencies& dependencies,
                                  std::uint64_t revision) {
    DeviceKey key = TRY(prepare_identity(host, dependencies));
    Profile profile = TRY(register_device(host, dependencies, revision, key));

    ApiClient& api = host.api();
    auto vault = api.lock_vault();
    if (!vault->session || vault->session->user_id != key.user_id) {
        return codes::sign_in_required;
    }
    const auto found = vault->identities.find(key.user_id);
    if (found == vault->identities.end() || found->second.id != key.id) {
        return codes::sign_in_required;
    }
    found->second.profile = profile;
    TRY(api.dependencies().save_credentials(vault.vault()));
    return Leased{std::move(profile), std::move(key.private_key)};
}

// While the API cannot be reached, the profile of an earlier connect still lets the service
// start; its lease is left for the service and the next renewal to judge.
Result<Leased> stored_profile(Host& host) {
    std::optional<Leased> leased;
    {
        auto vault = host.api().lock_vault();
        if (!vault->session) {
            return codes::sign_in_required;
        }
        const auto found = vault->identities.find(vault->session->user_id);
        if (found == vault->identities.end() || !found->second.profile) {
            return codes::unavailable;
        }
        const Identity& identity = found->second;
        leased = Leased{*identity.profile,
                        SecureString(identity.private_key.begin(), identity.private_key.end())};
    }
    TRY(validate_tunnel_profile(leased->profile));
    return std::move(*leased);
}

std::optional<Phase> reply_phase(std::string_view word) {
    if (word == "connected") {
        return Phase::Connected;
    }
    if (word == "connecting") {
        return Phase::Connecting;
    }
    if (word == "disconnected") {
        return Phase::Disconnected;
    }
    if (word == "disconnecting") {
        return Phase::Disconnecting;
    }
    return std::nullopt;
}

// The phases in which the service's word is the phase; others (signed out, access, updating...)
// belong to the host.
bool follows_service_phase(Phase phase) {
    switch (phase) {
        case Phase::Setup:
        case Phase::Update:
        case Phase::Disconnected:
        case Phase::Connecting:
        case Phase::Connected:
        case Phase::Disconnecting:
            return true;
        default:
            return false;
    }
}

}  // namespace

Result<void> check_active_device(const nlohmann::json& reply, std::uint64_t user_id,
                                 const Uuid& device_id) {
    const nlohmann::json& device = member_or_null(reply, "device");
    TRY(check_device_reply(device, user_id, device_id));
    if (member_or_null(device, "status") != "active") {
        return codes::device_revoked;
    }
    return ok();
}

Result<Profile> read_leased_profile(const nlohmann::json& reply, const Uuid& device_id) {
    Profile profile = TRY(read_profile(member_or_null(reply, "profile")));
    TRY(validate_tunnel_profile(profile));
    const nlohmann::json& lease = member_or_null(member_or_null(reply, "device"), "leaseExpiresAt");
    if (profile.device_id != device_id || !lease.is_number_unsigned() ||
        lease.get<std::uint64_t>() != profile.lease_expires_at) {
        return codes::invalid_response;
    }
    return profile;
}

Result<void> connect_tunnel(Host& host, const HostDependencies& dependencies,
                            std::uint64_t revision) {
    if (revision_moved(host, revision)) {
        return codes::cancelled;
    }
    {
        std::lock_guard lock(host.state_lock());
        const nlohmann::json& map = host.state().status_map;
        if (member_or_null(map, "remoteUpdateRequired") == true ||
            member_or_null(map, "updateRequired") == true) {
            return codes::update_required;
        }
    }
    {
        std::lock_guard lock(host.state_lock());
        host.state().phase = Phase::Connecting;
    }

    Result<Leased> registered = register_and_store(host, dependencies, revision);
    if (registered.is_error() && registered.error() == codes::unavailable) {
        registered = stored_profile(host);
    }
    Leased leased = TRY(std::move(registered));

    if (revision_moved(host, revision)) {
        return codes::cancelled;
    }
    Command::Start start;
    start.profile = std::move(leased.profile);
    start.private_key = std::move(leased.private_key);
    {
        std::lock_guard lock(host.state_lock());
        const Preferences& preferences = host.state().preferences;
        start.filtering_enabled = preferences.filtering_enabled;
        // Smart routing off means no bypass rules at all, whatever is stored.
        if (preferences.filtering_enabled) {
            start.policy = preferences.policy;
        }
    }

    const Reply reply = TRY(dependencies.service_pipe->send_service_command(std::move(start)));
    if (reply.error) {
        return normalize_error_code(*reply.error);
    }
    if (revision_moved(host, revision)) {
        // The service may already be bringing the tunnel up for a wish that no longer holds.
        (void)dependencies.service_pipe->send_service_command(Command::Stop{});
        return codes::cancelled;
    }

    std::lock_guard lock(host.state_lock());
    HostState& state = host.state();
    if (follows_service_phase(state.phase)) {
        const std::optional<Phase> phase = reply_phase(reply.phase);
        if (!phase) {
            return codes::invalid_response;
        }
        state.phase = *phase;
    }
    state.tunnel_active = reply.connected || reply.phase == "connecting";
    state.desired_connected = true;
    state.service_connected = reply.connected;
    state.status_map["error"] = nullptr;
    return ok();
}

Result<void> stop_tunnel(Host& host, const HostDependencies& dependencies) {
    const Result<Reply> reply = dependencies.service_pipe->send_service_command(Command::Stop{});
    if (reply.is_error()) {
        std::lock_guard lock(host.state_lock());
        // Without an installed service there is no tunnel that could still be up.
        if (member_or_null(host.state().status_map, "helperInstalled") == true) {
            return reply.error();
        }
    } else if (reply->error) {
        return normalize_error_code(*reply->error);
    }

    std::lock_guard lock(host.state_lock());
    HostState& state = host.state();
    state.tunnel_active = false;
    state.service_connected = false;
    nlohmann::json& map = state.status_map;
    map["statisticsAvailable"] = false;
    map["receivedBytes"] = std::uint64_t{0};
    map["sentBytes"] = std::uint64_t{0};
    map["appliedRules"] = nullptr;
    map["appliedFilteringEnabled"] = nullptr;
    if (state.phase == Phase::Connected) {
        state.phase = Phase::Disconnected;
    }
    return ok();
}

}  // namespace vpn
