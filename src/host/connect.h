#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/uuid.h"
#include "domain/profile.h"
#include "host/host_dependencies.h"
#include "host/host_state.h"

namespace vpn {

// Replies examined per registration before giving up with "node_unavailable", and the pause
// before asking again while the API answers "pending".
inline constexpr int max_registration_replies = 20;
inline constexpr std::chrono::seconds registration_pause{1};

// The "device" of a registration or renewal reply must be this user's device `device_id`
// ("invalid_response" otherwise) and be "active" ("device_revoked" for anything else, absent
// included).
Result<void> check_active_device(const nlohmann::json& reply, std::uint64_t user_id,
                                 const Uuid& device_id);

// The profile of a "ready" reply: read and validated, issued for `device_id`, and with the lease
// the reply's device names. The clock is not compared here. "invalid_response", or the
// validation's "invalidConfiguration".
Result<Profile> read_leased_profile(const nlohmann::json& reply, const Uuid& device_id);

// Registers this device (creating and saving its identity on first use), obtains the leased
// profile, falling back to the stored one only when the API answers exactly "unavailable", and
// starts the tunnel through the service. `revision` is the revision counter as the caller read it;
// when the counter moves the work is dropped with "cancelled". The phase is "connecting" from the
// start and stays so on failure; the caller applies the error. Call without the state lock or the
// vault lock held.
Result<void> connect_tunnel(Host& host, const HostDependencies& dependencies,
                            std::uint64_t revision);

// Stops the tunnel and resets the traffic part of the state. When the service cannot be reached
// and none is installed, the tunnel counts as stopped. Never changes the wish to be connected.
Result<void> stop_tunnel(Host& host, const HostDependencies& dependencies);

}  // namespace vpn
