#pragma once

#include <iosfwd>
#include <string_view>

namespace vpn {

// A failure travels as a short fixed text. The text always has static lifetime (a literal or one
// of the constants below), so codes can be copied, stored and compared freely.
class ErrorCode {
public:
    constexpr ErrorCode() = default;
    // Only for literals and other texts of static lifetime.
    explicit constexpr ErrorCode(std::string_view static_text) : text_(static_text) {}

    constexpr std::string_view text() const { return text_; }
    friend constexpr bool operator==(ErrorCode a, ErrorCode b) { return a.text_ == b.text_; }

private:
    std::string_view text_;
};

// Prints the code's text (test failure messages show it instead of raw bytes).
std::ostream& operator<<(std::ostream& out, ErrorCode code);

namespace codes {
// Access and sign-in.
inline constexpr ErrorCode paused{"paused"};
inline constexpr ErrorCode expired{"expired"};
inline constexpr ErrorCode suspended{"suspended"};
inline constexpr ErrorCode invite_required{"invite_required"};
inline constexpr ErrorCode forbidden{"forbidden"};
inline constexpr ErrorCode not_found{"not_found"};
inline constexpr ErrorCode sign_in_required{"signInRequired"};
// Promo codes.
inline constexpr ErrorCode promo_format{"promo_format"};
inline constexpr ErrorCode promo_invalid{"promo_invalid"};
inline constexpr ErrorCode promo_expired{"promo_expired"};
inline constexpr ErrorCode promo_disabled{"promo_disabled"};
inline constexpr ErrorCode promo_exhausted{"promo_exhausted"};
inline constexpr ErrorCode promo_not_eligible{"promo_not_eligible"};
inline constexpr ErrorCode promo_unlimited_access{"promo_unlimited_access"};
inline constexpr ErrorCode promo_already_redeemed{"promo_already_redeemed"};
// Devices and server capacity.
inline constexpr ErrorCode device_limit{"device_limit"};
inline constexpr ErrorCode device_revoked{"device_revoked"};
inline constexpr ErrorCode node_unavailable{"node_unavailable"};
inline constexpr ErrorCode capacity{"capacity"};
inline constexpr ErrorCode rate_limited{"rate_limited"};
inline constexpr ErrorCode conflict{"conflict"};
inline constexpr ErrorCode unavailable{"unavailable"};
// Requests and replies.
inline constexpr ErrorCode invalid_request{"invalid_request"};
inline constexpr ErrorCode invalid_response{"invalid_response"};
inline constexpr ErrorCode busy{"busy"};
// Domain rules.
inline constexpr ErrorCode invalid_domain{"invalid_domain"};
inline constexpr ErrorCode duplicate_domain{"duplicate_domain"};
inline constexpr ErrorCode too_many_domains{"too_many_domains"};
// Updates.
inline constexpr ErrorCode update_failed{"updateFailed"};
inline constexpr ErrorCode update_invalid{"updateInvalid"};
inline constexpr ErrorCode update_rolled_back{"updateRolledBack"};
inline constexpr ErrorCode update_required{"updateRequired"};
// Tunnel, network and service.
inline constexpr ErrorCode routing_failed{"routingFailed"};
inline constexpr ErrorCode dns_unavailable{"dnsUnavailable"};
inline constexpr ErrorCode conflicting_network{"conflictingNetwork"};
inline constexpr ErrorCode network_unavailable{"networkUnavailable"};
inline constexpr ErrorCode service_unavailable{"serviceUnavailable"};
// Local machine.
inline constexpr ErrorCode storage_unavailable{"storageUnavailable"};
inline constexpr ErrorCode permission_denied{"permissionDenied"};

// Codes the host raises itself and never accepts from outside.
inline constexpr ErrorCode invalid_configuration{"invalidConfiguration"};
inline constexpr ErrorCode cancelled{"cancelled"};
inline constexpr ErrorCode authentication_timed_out{"authenticationTimedOut"};
inline constexpr ErrorCode invalid_callback{"invalidCallback"};
inline constexpr ErrorCode state_changed{"stateChanged"};
inline constexpr ErrorCode setup_failed{"setupFailed"};
inline constexpr ErrorCode setup_timed_out{"setupTimedOut"};
inline constexpr ErrorCode approval_required{"approvalRequired"};
inline constexpr ErrorCode invalid_message{"invalidMessage"};
inline constexpr ErrorCode update_unavailable{"updateUnavailable"};
}  // namespace codes

}  // namespace vpn
