/*
 * Translates between outside text and the program's own error codes and account states, by linear
 * search through two constant tables. Unknown text ends in a fixed fallback code on the error side
 * and in an empty optional on the state side, so callers must handle the second case themselves.
 */
#include "domain/error_codes.h"

#include <array>
#include <utility>

#include "base/verify.h"

namespace vpn {
namespace {

// A code that has a constant but no entry here is normalized to invalid_response.
constexpr std::array known_codes{
    codes::paused,
    codes::expired,
    codes::suspended,
    codes::invite_required,
    codes::forbidden,
    codes::not_found,
    codes::sign_in_required,
    codes::promo_format,
    codes::promo_invalid,
    codes::promo_expired,
    codes::promo_disabled,
    codes::promo_exhausted,
    codes::promo_not_eligible,
    codes::promo_unlimited_access,
    codes::promo_already_redeemed,
    codes::device_limit,
    codes::device_revoked,
    codes::node_unavailable,
    codes::capacity,
    codes::rate_limited,
    codes::conflict,
    codes::unavailable,
    codes::invalid_request,
    codes::invalid_response,
    codes::busy,
    codes::invalid_domain,
    codes::duplicate_domain,
    codes::too_many_domains,
    codes::update_failed,
    codes::update_invalid,
    codes::update_rolled_back,
    codes::update_required,
    codes::routing_failed,
    codes::dns_unavailable,
    codes::conflicting_network,
    codes::network_unavailable,
    codes::service_unavailable,
    codes::storage_unavailable,
    codes::permission_denied,
};
// Change this count together with the list; it stops the build when an entry is added or dropped
// unnoticed.
static_assert(known_codes.size() == 39);

// Serves both directions, so the two lookups cannot disagree on a spelling.
constexpr std::array<std::pair<AccessState, std::string_view>, 5> access_states{{
    {AccessState::Active, "active"},
    {AccessState::Paused, "paused"},
    {AccessState::Expired, "expired"},
    {AccessState::Suspended, "suspended"},
    {AccessState::InviteRequired, "invite_required"},
}};

}  // namespace

ErrorCode normalize_error_code(std::string_view text) {
    for (ErrorCode code : known_codes) {
        if (code.text() == text) {
            return code;
        }
    }
    // An alias, tried once no table entry has matched; without it this word would become
    // invalid_response.
    if (text == "unauthorized") {
        return codes::sign_in_required;
    }
    return codes::invalid_response;
}

std::string_view access_state_text(AccessState state) {
    for (const auto& [value, text] : access_states) {
        if (value == state) {
            return text;
        }
    }
    // Each enumerator has a row, so a new one without a row would end up here.
    VPN_UNREACHABLE();
}

std::optional<AccessState> parse_access_state(std::string_view text) {
    for (const auto& [value, word] : access_states) {
        if (word == text) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace vpn
