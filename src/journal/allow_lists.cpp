/*
 * Decides which event names and string words a diagnostic record may carry, by exact lookup in two
 * fixed tables. Each table is indexed by a hash set built on the first call that needs it, so
 * later lookups do not walk the array. The value test goes through the value lookup, so the two
 * cannot disagree about a word. Nothing changes after that first build, and the functions may be
 * called in any order.
 */
#include "journal/allow_lists.h"

#include <unordered_set>

namespace vpn {

// clang-format off
const std::array<std::string_view, 33> diagnostic_events = {
    "apiResponse", "apiResponseFailure", "clockChanged", "dnsDisabled", "dnsEnabled",
    "environmentChanged", "exportFinished", "healthFailed", "heartbeat", "ipcFinished",
    "logsDropped", "nativeStage", "networkCheck", "operationFinished", "operationStarted", "panic",
    "previousRunIncomplete", "processStarted", "processStopped", "readinessProbe",
    "recoveryStarted", "resourceSample", "routingConfiguration", "routingDiagnostic",
    "routingExited", "routingFallback", "routingForcedStop", "routingLaunch", "routingStarted",
    "routingStopped", "startupCheckpoint", "stateChanged", "uiEvent",
};

// The count must match both the number of entries here and the declaration in the header. An entry
// removed without lowering it leaves an empty view at the end, and the empty string would then
// count as a listed word; one entry too many does not compile.
const std::array<std::string_view, 202> diagnostic_values = {
    "jobCreate", "jobConfigure", "spawn", "assignJob", "configWrite", "readyRead", "readyParse",
    "readyTimeout", "coreEntry", "coreConfig", "coreCreate", "coreStart", "coreReady",
    "coreWaitDriverLoad", "coreWaitAdapter", "coreWaitTunSession", "coreWaitDnsConfig",
    "coreWaitTunConfig", "coreWaitTunStart", "coreWaitCache", "coreWaitWireguard",
    "coreWaitNetwork", "coreWaitOther", "access", "accessSource", "access_required", "activating",
    "addressInUse", "admit", "already_redeemed", "apiResponse", "api_unreachable",
    "approvalRequired", "authenticationTimedOut", "authenticationUnavailable", "busy",
    "cancelSignIn", "cancelled", "capacity", "checkUpdates", "checking", "cleanExit",
    "clockChanged", "code", "configRead", "confirmUpdate", "confirmed", "conflict",
    "conflictingNetwork", "connect", "connected", "connecting", "createdAt", "credentialRestore",
    "device", "deviceCount", "deviceLimit", "device_limit", "device_revoked", "devices",
    "disconnect", "disconnected", "disconnecting", "dismissRulesNotice", "dnsServers",
    "dnsUnavailable", "downloading", "duplicate_domain", "earlyEntry", "endpointPort",
    "enforcement", "engineError", "enginePanic", "expired", "export", "failed", "filtering",
    "forbidden", "getClientAccount", "getClientDevices", "grantExpiresAt", "grantSource",
    "heartbeat", "id", "idle", "installUpdate", "installationRequired", "installing", "invalid",
    "invalidConfiguration", "invalidMessage", "invalidResponse", "invalid_domain", "invalid_promo",
    "invalid_request", "invalid_response", "invite_required", "ipc", "jsError",
    "keychainUnavailable", "leaseExpiresAt", "loading", "loggerWrite", "message", "moduleInventory",
    "mtu", "nativeRequest", "navigationFailure", "networkChanged", "networkUnavailable",
    "node_unavailable", "none", "notFound", "not_found", "openBilling", "openSystemSettings",
    "packetTooLarge", "pageLoad", "panic", "permissionDenied", "policy", "postClientDevice",
    "postClientPromoRedeem", "postClientRenew", "postClientRevoke", "prepareUpdate", "profile",
    "promo_already_redeemed", "promo_exhausted", "promo_exists", "promo_expired", "promo_invalid",
    "promo_not_eligible", "queueOverflow", "quit", "rate_limited", "ready", "rebootRequired",
    "redeemPromo", "resourceError", "restarting", "revision", "revoke", "role", "rolledBack",
    "routingFailed", "rules", "serverPublicKey", "serviceUnavailable", "settings", "setup",
    "setupFailed", "setupRequired", "setupSignatureInvalid", "signIn", "signInRequired", "signOut",
    "signedOut", "signingIn", "sleep", "socketAddressUnavailable", "socketAlreadyConnected",
    "socketRebindFailed", "stale", "startup", "startupComplete", "state", "state_changed", "status",
    "storageUnavailable", "subject", "successful", "suspended", "switchAccount", framework_ready_stage,
    "timeout", "tooLarge", "too_many_domains", "uiContentTerminated", "uiReady",
    "uiHookUnavailable", "unauthorized", "unavailable", "unavailableOrUnsupported",
    "uncleanExitUnknown", "priorRunWithoutCleanMarker", "unhandledRejection", "uninstall",
    "unknown", "unreachable", "unsigned", "untrustedPeer", "update", "updateFailed",
    "updateInvalid", "updateNeedsSpace", "updateRequired", "updateRolledBack", "updateUnavailable",
    "updating", "valid", "wake",
};
// clang-format on

bool is_diagnostic_event(std::string_view name) {
    // Built once, on the first call; concurrent first callers wait until it is complete. The set
    // holds views of the string literals, not copies, which works because literals live as long as
    // the program.
    static const std::unordered_set<std::string_view> index(diagnostic_events.begin(),
                                                            diagnostic_events.end());
    return index.contains(name);
}

bool is_diagnostic_value(std::string_view word) {
    // An unlisted word comes back as "unknown" and so differs from the input: "busy" gives "busy"
    // and passes, while "Busy" gives "unknown" and fails. The word "unknown" itself passes,
    // because it is listed and also equals the fallback.
    return lookup_diagnostic_value(word) == word;
}

std::string_view lookup_diagnostic_value(std::string_view word) {
    static const std::unordered_set<std::string_view> index(diagnostic_values.begin(),
                                                            diagnostic_values.end());
    auto found = index.find(word);
    // Returns the set's view rather than `word`, although the two compare equal: `word` may point
    // into a buffer that the caller soon frees, while the entry points to a literal.
    return found == index.end() ? std::string_view("unknown") : *found;
}

}  // namespace vpn
