#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace vpn {

// The operations a host request may name. The order is fixed: the index is the operation's code.
enum class HostOperation : std::uint8_t {
    Status = 0,
    SignIn = 1,
    SwitchAccount = 2,
    ReopenSignIn = 3,
    CancelSignIn = 4,
    CancelOnboarding = 5,
    SignOut = 6,
    Admit = 7,
    RedeemPromo = 8,
    Setup = 9,
    Uninstall = 10,
    Connect = 11,
    Disconnect = 12,
    Settings = 13,
    Rules = 14,
    Filtering = 15,
    DismissRulesNotice = 16,
    Devices = 17,
    Revoke = 18,
    Quit = 19,
    OpenBilling = 20,
    OpenSystemSettings = 21,
    CheckUpdates = 22,
    Update = 23,
};

inline constexpr std::size_t host_operation_count = 24;

// The request words, by operation code.
extern const std::array<std::string_view, host_operation_count> host_operation_words;

std::string_view host_operation_word(HostOperation operation);

// Exact and case-sensitive: "Connect" is no operation. Fails with "invalid_request".
Result<HostOperation> visit_host_operation(std::string_view text);

}  // namespace vpn
