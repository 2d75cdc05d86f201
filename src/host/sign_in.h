#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/random.h"
#include "base/result.h"
#include "host/host_state.h"

namespace vpn {

inline constexpr std::string_view sign_in_scope = "openid profile offline_access";
inline constexpr std::chrono::seconds sign_in_lifetime{180};
inline constexpr std::size_t max_callback_url_bytes = 8'192;

// A new browser sign-in: state, PKCE verifier and nonce from their own 32 random bytes each.
// Fails only when the random source does.
Result<PendingSignIn> create_pending_sign_in(RandomSource& random = system_random(),
                                             MonotonicClock& clock = system_monotonic_clock());
// The same for "switch account": the sign-in page is asked to offer the account choice.
Result<PendingSignIn> create_account_switch_sign_in(
    RandomSource& random = system_random(), MonotonicClock& clock = system_monotonic_clock());

// The PKCE S256 challenge: URL-safe Base64 without padding of SHA-256 of the verifier.
std::string pkce_challenge(std::string_view verifier);

// The authorisation URL; the same pending sign-in always gives the same text.
std::string build_authorize_url(const PendingSignIn& pending);
std::string build_authorize_url(const PendingSignIn& pending, std::string_view sign_in_base);

// Checks the redirect and returns the authorisation code, or "authenticationTimedOut",
// "invalidCallback" or "cancelled". Expiry is decided before the URL is looked at.
Result<std::string> read_sign_in_callback(const PendingSignIn& pending, std::string_view url,
                                          MonotonicClock& clock = system_monotonic_clock());

// 180 whole seconds or more since `start`; a clock that reads earlier is not expired.
bool is_sign_in_expired(std::chrono::nanoseconds start,
                        MonotonicClock& clock = system_monotonic_clock());

// Some pair of the query has the decoded key "error".
bool has_error_parameter(std::string_view query);

}  // namespace vpn
