#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/uuid.h"
#include "host/host_dependencies.h"
#include "host/host_state.h"

namespace vpn {

// A devices reply of more elements than this is refused whole.
inline constexpr std::size_t max_device_entries = 100;

// One element of the state's "devices": {current, enforcement, id, lastHandshakeAt, name,
// status}, keys in byte order, the id in lower-case hyphenated form, the other values copied as
// the API sent them (they are data: the page shows them as text only).
nlohmann::json make_device_entry(const nlohmann::json& device, const Uuid& id,
                                 const std::optional<Uuid>& own_device);

// Reads the account and copies "access", "grantExpiresAt" and "deviceLimit" into the state (null
// when absent), then brings the phase up to date without undoing a connect or disconnect under
// way. "cancelled" and nothing stored when a cancelling operation was admitted meanwhile.
Result<void> refresh_account(Host& host, const HostDependencies& dependencies);

// Replaces the state's "devices" with the account's devices. One element that fails its check
// rejects the whole list and the old one stays.
Result<void> fetch_devices(Host& host, const HostDependencies& dependencies);

// Redeems the promo code waiting in the preferences, if any, and clears it once the API took it.
// The account of the reply is not stored; callers refresh the account next.
Result<void> redeem_promo(Host& host, const HostDependencies& dependencies);

}  // namespace vpn
