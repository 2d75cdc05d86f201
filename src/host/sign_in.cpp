/*
 * Runs the browser part of an OpenID Connect code sign-in with PKCE: it builds the address to open
 * and reads the code from the callback. A PendingSignIn links the two steps, and the same one must
 * be used for both. Its state has to come back unchanged, its start time limits how long the
 * callback is accepted, and its verifier enters the address only as a hash.
 */
#include "host/sign_in.h"

#include <array>
#include <cstdint>
#include <optional>

#include "base/base64.h"
#include "base/secure_bytes.h"
#include "base/sha256.h"
#include "base/url.h"
#include "host/api_client.h"

namespace vpn {

namespace {

// The callback arrives at sign_in_redirect_uri, so that address must use this scheme too; change
// them together.
constexpr std::string_view callback_scheme = "com.talvovpn.desktop";

// The value of a key that occurs exactly once; a repeated key counts as absent.
std::optional<std::string> single_value(
    const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view key) {
    std::optional<std::string> found;
    int count = 0;
    for (const auto& [name, value] : pairs) {
        if (name == key) {
            ++count;
            found = value;
        }
    }
    // Equal repeats are refused as well: "state=a&state=a" gives nothing. A lone "code=" gives an
    // empty string, which is not the same as absent.
    return count == 1 ? found : std::nullopt;
}

}  // namespace

Result<PendingSignIn> create_pending_sign_in(RandomSource& random, MonotonicClock& clock) {
    return make_pending_sign_in(false, random, clock);
}

Result<PendingSignIn> create_account_switch_sign_in(RandomSource& random, MonotonicClock& clock) {
    return make_pending_sign_in(true, random, clock);
}

// The hash form that "S256" names in the authorize address; the two must change together.
std::string pkce_challenge(std::string_view verifier) {
    return base64url_encode(sha256(verifier));
}

std::string build_authorize_url(const PendingSignIn& pending) {
    return build_authorize_url(pending, production_endpoints().sign_in_base);
}

// The path is appended as is, so a base ending in a slash would give "//oidc/authorize".
std::string build_authorize_url(const PendingSignIn& pending, std::string_view sign_in_base) {
    const std::string challenge = pkce_challenge(pending.verifier);
    std::string url(sign_in_base);
    url += "/oidc/authorize";
    char separator = '?';
    auto pair = [&](std::string_view name, std::string_view value) {
        url += separator;
        separator = '&';
        // Encoding both sides keeps an "&" or "=" inside a value from starting another parameter.
        append_form_encoded(url, name);
        url += '=';
        append_form_encoded(url, value);
    };
    pair("response_type", "code");
    pair("client_id", oauth_client_id);
    pair("redirect_uri", sign_in_redirect_uri);
    pair("scope", sign_in_scope);
    pair("state", pending.state);
    pair("nonce", pending.nonce);
    pair("code_challenge", challenge);
    pair("code_challenge_method", "S256");
    if (pending.account_switch) {
        pair("prompt", "select_account");
    }
    return url;
}

bool is_sign_in_expired(std::chrono::nanoseconds start, MonotonicClock& clock) {
    const auto now = clock.now();
    // A clock reading before the start gives no usable age, so the attempt counts as still valid.
    if (now < start) {
        return false;
    }
    // The age is cut to whole seconds, and one equal to the lifetime has already expired.
    return std::chrono::duration_cast<std::chrono::seconds>(now - start) >= sign_in_lifetime;
}

// Unlike single_value, a repeated or empty "error" counts here.
bool has_error_parameter(std::string_view query) {
    for (const auto& [name, value] : parse_form_pairs(query)) {
        if (name == "error") {
            return true;
        }
    }
    return false;
}

Result<std::string> read_sign_in_callback(const PendingSignIn& pending, std::string_view text,
                                          MonotonicClock& clock) {
    // Checked first, so a late callback reports the time-out even when its text is malformed.
    if (is_sign_in_expired(pending.started_at, clock)) {
        return codes::authentication_timed_out;
    }
    // Bounds the text before any parsing work is done on it.
    if (text.size() > max_callback_url_bytes) {
        return codes::invalid_callback;
    }
    auto parsed = parse_url(text);
    if (parsed.is_error()) {
        return codes::invalid_callback;
    }
    const Url& url = parsed.value();
    // The host of this scheme is opaque: kept as written, so "AUTH" or "a%75th" do not match.
    const bool host_ok = url.host && url.host->kind == HostKind::opaque && url.host->name == "auth";
    if (url.scheme != callback_scheme || !host_ok || url.opaque_path ||
        url.path_text() != "/callback" || !url.username.empty() || !url.password.empty() ||
        url.port || url.fragment) {
        return codes::invalid_callback;
    }
    const std::string_view query = url.query ? std::string_view(*url.query) : std::string_view();
    const auto pairs = parse_form_pairs(query);
    const auto state = single_value(pairs, "state");
    // Comes before the error check: a callback with a foreign state is invalid and cannot pass as
    // a cancellation of this sign-in. A missing query ends here too.
    if (!state || *state != pending.state) {
        return codes::invalid_callback;
    }
    // Wins over a code, so a query carrying both is a cancellation.
    if (has_error_parameter(query)) {
        return codes::cancelled;
    }
    auto code = single_value(pairs, "code");
    if (!code || code->empty()) {
        return codes::invalid_callback;
    }
    return std::move(*code);
}

}  // namespace vpn
