#pragma once

#include <chrono>
#include <optional>

#include "base/result.h"
#include "base/uuid.h"
#include "host/host_dependencies.h"
#include "host/host_state.h"

namespace vpn {

class ApiClient;

// Revokes one device of the signed-in account. True when it was this computer's device, whose
// identity is then forgotten and the vault saved; another device, even of the same account,
// leaves the identities alone.
Result<bool> revoke_device(ApiClient& client, const Uuid& device_id,
                           std::optional<std::chrono::nanoseconds> deadline = std::nullopt);

// Quitting keeps the session and the stored wishes for the next start; signing out forgets them.
enum class SignOutMode { SignOut, Quit };

// Stops the tunnel (a failure changes nothing), drops the wish to be connected and any pending
// sign-in, and unless quitting revokes the refresh token and forgets the session. Takes the state
// lock and the vault lock one after the other, never together; the caller must hold neither.
Result<void> sign_out_user(Host& host, const HostDependencies& dependencies, SignOutMode mode);

}  // namespace vpn
