#pragma once

// Temporary records until the stored-state module lands; removed on that merge.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/result.h"

namespace vpn {

struct Session {
    std::uint64_t user_id = 0;
    std::string username;
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_at = 0;
};

struct Identity {};

struct Vault {
    std::optional<Session> session;
    std::map<std::uint64_t, Identity> identities;
};

inline Result<void> save_credentials(const Vault&) {
    return ok();
}

struct PendingSignIn {
    std::string state;
    std::string verifier;
    std::string nonce;
    std::chrono::nanoseconds start{0};
    bool account_switch = false;
};

}  // namespace vpn
