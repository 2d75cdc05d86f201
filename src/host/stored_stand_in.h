#pragma once

// Temporary until the host state module lands with the pending sign-in record; removed on that
// merge (the record there has the same fields).

#include <chrono>
#include <string>

#include "domain/vault.h"

namespace vpn {

struct PendingSignIn {
    std::string state;
    std::string verifier;
    std::string nonce;
    std::chrono::nanoseconds started_at{};  // monotonic
    bool account_switch = false;
};

}  // namespace vpn
