/*
 * Translates between operation codes and request words through one table, in which a word's index
 * is its enum value.
 */
#include "host/host_operation.h"

#include <cstddef>

namespace vpn {

// Keep this in enum order: "connect" sits at index 11 because Connect is 11. A word out of place
// would select another operation.
const std::array<std::string_view, host_operation_count> host_operation_words = {
    "status",
    "signIn",
    "switchAccount",
    "reopenSignIn",
    "cancelSignIn",
    "cancelOnboarding",
    "signOut",
    "admit",
    "redeemPromo",
    "setup",
    "uninstall",
    "connect",
    "disconnect",
    "settings",
    "rules",
    "filtering",
    "dismissRulesNotice",
    "devices",
    "revoke",
    "quit",
    "openBilling",
    "openSystemSettings",
    "checkUpdates",
    "update",
};

std::string_view host_operation_word(HostOperation operation) {
    // at() throws for a value outside the table, such as 24.
    return host_operation_words.at(static_cast<std::size_t>(operation));
}

Result<HostOperation> visit_host_operation(std::string_view text) {
    for (std::size_t index = 0; index < host_operation_words.size(); ++index) {
        if (host_operation_words[index] == text) {
            return static_cast<HostOperation>(index);
        }
    }
    return codes::invalid_request;
}

}  // namespace vpn
