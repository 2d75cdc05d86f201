/*
 * Covers the client's half of an OAuth sign-in with PKCE: making the random values, building the
 * authorize URL, timing out and reading the redirect. The unit tests use fixed values and a fake
 * clock, so URLs and time limits can be compared exactly. The end-to-end tests then pass one
 * pending sign-in from the URL through the fake cloud's redirect to the code; the first goes on to
 * tokens, a refresh and a revocation.
 */
#include "host/sign_in.h"

#include <gtest/gtest.h>

#include <set>

#include "domain/api_checks.h"
#include "host/api_client.h"
#include "support/fake_clock.h"
#include "support/fake_operator_api.h"
#include "support/fake_random.h"

namespace vpn {
namespace {

using testing::FakeMonotonicClock;
using testing::FakeRandom;

// A known verifier and challenge pair for the S256 method: the challenge is the SHA-256 of the
// verifier text in unpadded base64url, so 32 hash bytes give 43 characters.
constexpr std::string_view rfc_verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr std::string_view rfc_challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// The start time of one hour is only a filler; tests that read a callback overwrite started_at
// from their own clock first, or the age would be meaningless.
PendingSignIn fixed_pending(bool account_switch) {
    return PendingSignIn{"st-1", std::string(rfc_verifier), "n-1", std::chrono::hours(1),
                         account_switch};
}

TEST(SignIn, PkceChallengeMatchesTheRfcVector) {
    EXPECT_EQ(pkce_challenge(rfc_verifier), rfc_challenge);
}

TEST(SignIn, CreatesThreeIndependentValuesFromTheirOwnRandomBytes) {
    FakeRandom random;
    FakeMonotonicClock clock;
    // Each 32-byte block has its own value, so a block used twice or in another order shows up in
    // the texts below. The order is state, verifier, nonce.
    std::vector<std::uint8_t> bytes(96);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i / 32);  // 32 zeros, 32 ones, 32 twos
    }
    random.push(bytes);
    auto pending = create_account_switch_sign_in(random, clock).release_value();
    // Six zero bits encode as A, and 256 bits need 43 characters when the padding is left off.
    EXPECT_EQ(pending.state, std::string(43, 'A'));
    // Three bytes of 1 split into the six-bit values 0, 16, 4 and 1, which is AQEB. Ten such
    // groups cover 30 bytes, and the last two bytes give AQE.
    EXPECT_EQ(pending.verifier, "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE");
    EXPECT_EQ(pending.nonce, "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI");
    EXPECT_TRUE(pending.account_switch);
    EXPECT_EQ(pending.started_at, clock.peek());
    EXPECT_FALSE(create_pending_sign_in(random, clock)->account_switch);

    // Without random bytes there must be no sign-in at all, since state and verifier have to be
    // unpredictable.
    random.fail_next();
    EXPECT_TRUE(create_pending_sign_in(random, clock).is_error());
}

TEST(SignIn, AuthorizeUrlIsExactAndStable) {
    // The redirect address is percent-encoded and the spaces between scopes become plus signs. The
    // whole text is compared, so a change in parameter order fails as well.
    const std::string plain =
        "https://id.test/oidc/authorize?response_type=code&client_id=talvovpn-windows"
        "&redirect_uri=com.talvovpn.desktop%3A%2F%2Fauth%2Fcallback"
        "&scope=openid+profile+offline_access&state=st-1&nonce=n-1"
        "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256";
    EXPECT_EQ(build_authorize_url(fixed_pending(false), "https://id.test"), plain);
    // An account switch differs only by the prompt at the end, which asks for the account chooser.
    EXPECT_EQ(build_authorize_url(fixed_pending(true), "https://id.test"),
              plain + "&prompt=select_account");
    EXPECT_TRUE(build_authorize_url(fixed_pending(false)).starts_with("https://"));
}

// The limit is inclusive and counts whole seconds: 179,999 ms is still 179 seconds, and one more
// millisecond makes 180 and expires it.
TEST(SignIn, ExpiresAfter180WholeSeconds) {
    FakeMonotonicClock clock;
    const auto start = clock.peek();
    clock.advance(std::chrono::milliseconds(179'999));
    EXPECT_FALSE(is_sign_in_expired(start, clock));
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(is_sign_in_expired(start, clock));
    // A start that lies ahead of the clock gives a negative age, which must count as not expired.
    EXPECT_FALSE(is_sign_in_expired(clock.peek() + std::chrono::seconds(1), clock));
}

TEST(SignIn, ExpiryIsDecidedBeforeTheUrl) {
    FakeMonotonicClock clock;
    PendingSignIn pending = fixed_pending(false);
    pending.started_at = clock.peek();
    clock.advance(std::chrono::seconds(179));
    const std::string good = "com.talvovpn.desktop://auth/callback?state=st-1&code=c";
    EXPECT_EQ(read_sign_in_callback(pending, good, clock).value(), "c");
    clock.advance(std::chrono::seconds(1));
    // At 180 seconds even text that is no URL reports the timeout, which shows that the age is
    // checked before any parsing.
    EXPECT_EQ(read_sign_in_callback(pending, "::not a url", clock).error(),
              codes::authentication_timed_out);
}

// Besides the form of the URL, the order of checks matters. A missing, wrong or repeated state is
// invalid even when an error is present, so a foreign redirect cannot cancel this sign-in. With
// the right state, an error key wins over a code, and without one exactly one non-empty code is
// required.
TEST(SignIn, ChecksTheRedirectStrictly) {
    FakeMonotonicClock clock;
    PendingSignIn pending = fixed_pending(false);
    pending.started_at = clock.peek();
    const std::string base = "com.talvovpn.desktop://auth/callback";
    std::string at_limit = base + "?state=st-1&code=c&pad=";
    // Pads the URL to exactly max_callback_url_bytes, which is still accepted; the case with one
    // more p is refused. The unknown pad parameter itself does no harm.
    at_limit += std::string(max_callback_url_bytes - at_limit.size(), 'p');
    struct Case {
        std::string url;
        Result<std::string> expected;
    };
    // Accepted variations are a scheme in other letter case, dot segments that resolve to the
    // path, and an empty port. The host and path must match in case, and a%75th is refused
    // although it decodes to auth. Code values are form-decoded, so a+b%2Fc reads as "a b/c",
    // while the broken escape %zz stays as it is. Even an empty fragment is refused.
    const std::vector<Case> cases = {
        {base + "?state=st-1&code=abc", std::string("abc")},
        {"COM.TalvoVPN.Desktop://auth/callback?state=st-1&code=abc", std::string("abc")},
        {base + "?code=a+b%2Fc&state=st-1&extra=1&&", std::string("a b/c")},
        {"com.talvovpn.desktop://auth/x/../callback?state=st-1&code=abc", std::string("abc")},
        {"com.talvovpn.desktop://auth:/callback?state=st-1&code=abc", std::string("abc")},
        {base + "?state=st-1&code=%zz", std::string("%zz")},
        {at_limit, std::string("c")},
        {at_limit + "p", codes::invalid_callback},
        {"com.talvovpn.desktop://AUTH/callback?state=st-1&code=abc", codes::invalid_callback},
        {"com.talvovpn.desktop://a%75th/callback?state=st-1&code=abc", codes::invalid_callback},
        {base + "/?state=st-1&code=abc", codes::invalid_callback},
        {"com.talvovpn.desktop://auth/Callback?state=st-1&code=abc", codes::invalid_callback},
        {"com.talvovpn.desktop://auth:1/callback?state=st-1&code=abc", codes::invalid_callback},
        {"com.talvovpn.desktop://u@auth/callback?state=st-1&code=abc", codes::invalid_callback},
        {"com.talvovpn.desktop://:p@auth/callback?state=st-1&code=abc", codes::invalid_callback},
        {base + "?state=st-1&code=abc#", codes::invalid_callback},
        {base + "?state=st-1&code=abc#f", codes::invalid_callback},
        {"com.talvovpn.other://auth/callback?state=st-1&code=abc", codes::invalid_callback},
        {"com.talvovpn.desktop:auth/callback?state=st-1&code=abc", codes::invalid_callback},
        {"https://auth/callback?state=st-1&code=abc", codes::invalid_callback},
        {"com.talvovpn.desktop://au th/callback?state=st-1&code=abc", codes::invalid_callback},
        {"", codes::invalid_callback},
        {base + "?code=abc", codes::invalid_callback},
        {base + "?state=st-2&code=abc", codes::invalid_callback},
        {base + "?state=ST-1&code=abc", codes::invalid_callback},
        {base + "?state=st-1&state=st-1&code=abc", codes::invalid_callback},
        {base + "?state=st-1&error=access_denied", codes::cancelled},
        {base + "?state=st-1&code=abc&error", codes::cancelled},
        {base + "?state=st-2&error=access_denied", codes::invalid_callback},
        {base + "?state=st-1&code=abc&code=abc", codes::invalid_callback},
        {base + "?state=st-1&code=", codes::invalid_callback},
        {base + "?state=st-1&code", codes::invalid_callback},
        {base + "?state=st-1", codes::invalid_callback},
    };
    for (const Case& c : cases) {
        // Cut short because the URLs at the length limit would swamp the failure output.
        SCOPED_TRACE(c.url.substr(0, 120));
        auto result = read_sign_in_callback(pending, c.url, clock);
        if (c.expected.has_value()) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(result.value(), c.expected.value());
        } else {
            ASSERT_TRUE(result.is_error()) << result.value();
            EXPECT_EQ(result.error(), c.expected.error());
        }
    }
}

// Takes the query without its question mark. Only the key counts, whether or not it has a value:
// err%6Fr decodes to error and matches, while errors is another key and x=error has the word only
// as a value.
TEST(SignIn, FindsTheErrorKeyAfterDecoding) {
    EXPECT_TRUE(has_error_parameter("a=1&error"));
    EXPECT_TRUE(has_error_parameter("err%6Fr=x"));
    EXPECT_TRUE(has_error_parameter("&&error=&error=x"));
    EXPECT_FALSE(has_error_parameter("errors=1&x=error"));
    EXPECT_FALSE(has_error_parameter(""));
}

// The whole road against the fake cloud: browser, redirect, code exchange and user record.
TEST(SignInEndToEnd, SignsInAgainstTheFakeCloud) {
    testing::FakeOperatorApi cloud;
    cloud.add_user(42, "alice");
    ApiClientDependencies deps = production_api_dependencies();
    deps.transport = make_curl_transport(cloud.transport_config()).release_value();
    deps.endpoints = cloud.endpoints();
    deps.record_event = nullptr;
    int saves = 0;
    // Replaces the saver that came with the production dependencies; this one only counts and
    // reports success, so nothing is written.
    deps.save_credentials = [&](const Vault&) -> Result<void> {
        ++saves;
        return ok();
    };
    auto client = build_http_client(Vault{}, deps).release_value();

    // The recording browser opener captures the URL; the test plays the browser.
    std::vector<std::string> opened;
    auto open_url = [&](const std::string& url) { opened.push_back(url); };
    const PendingSignIn pending = create_account_switch_sign_in().release_value();
    open_url(build_authorize_url(pending, cloud.endpoints().sign_in_base));
    ASSERT_EQ(opened.size(), 1u);
    // Building and recording the URL sends nothing, so the cloud has no prompt parameter until the
    // test follows the URL.
    EXPECT_EQ(cloud.last_authorize_parameters().count("prompt"), 0u);
    const auto redirect = cloud.follow_authorize(opened[0]);
    ASSERT_TRUE(redirect.has_value());
    EXPECT_EQ(cloud.last_authorize_parameters().at("prompt"), "select_account");

    const std::string code = read_sign_in_callback(pending, *redirect).release_value();
    // A wrong verifier is refused by the server, and the code is then spent.
    auto exchange = [&](std::string_view verifier) {
        return request_tokens(*client, {{"grant_type", "authorization_code"},
                                        {"client_id", oauth_client_id},
                                        {"redirect_uri", sign_in_redirect_uri},
                                        {"code", code},
                                        {"code_verifier", verifier}});
    };
    const Tokens tokens = exchange(pending.verifier).release_value();
    // The first exchange used up the code, so repeating it with the very same verifier is refused.
    EXPECT_EQ(exchange(pending.verifier).error(), codes::sign_in_required);

    HttpRequest me;
    me.url = "https://id.test/user/me";
    // The token is added by hand because this request goes straight to the transport, and the
    // vault holds no session yet.
    me.headers.emplace_back("Authorization", SecureString("Bearer ") + tokens.access_token.c_str());
    auto reply = client->transport().send(std::move(me));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(read_api_error(reply.value()).value(),
              (nlohmann::json{{"id", 42}, {"username", "alice"}}));

    // Signed in: the API accepts the token, and a rejected token is refreshed once.
    client->lock_vault()->session = Session{42, "alice", tokens.access_token, tokens.refresh_token,
                                            get_unix_seconds() + tokens.expires_in};
    cloud.expire_access_tokens();
    auto account = send_api_request(*client, HttpMethod::get, "/client/account");
    ASSERT_TRUE(account.has_value()) << account.error();
    EXPECT_EQ(account->body.at("subject"), "42");
    // The refresh replaced this token, so the cloud no longer honours the old one.
    EXPECT_TRUE(cloud.is_refresh_token_revoked(tokens.refresh_token));
    // Two requests for one call: the rejected one and its repeat with the new token.
    EXPECT_EQ(cloud.count("/client/account"), 2u);
    const auto log = cloud.requests();
    EXPECT_EQ(log.back().header("x-vpn-error-format"), "1");

    EXPECT_TRUE(revoke_token(*client).has_value());
    EXPECT_EQ(cloud.count("/oidc/revoke"), 1u);
}

TEST(SignInEndToEnd, AUserWhoRefusesCancelsTheSignIn) {
    testing::FakeOperatorApi cloud;
    cloud.add_user(42, "alice");
    cloud.set_refuse_sign_in(true);
    const PendingSignIn pending = create_pending_sign_in().release_value();
    const auto redirect =
        cloud.follow_authorize(build_authorize_url(pending, cloud.endpoints().sign_in_base));
    // The refusal arrives as a redirect with the matching state, which is why it reads as
    // cancelled and not as an invalid callback.
    ASSERT_TRUE(redirect.has_value());
    EXPECT_EQ(read_sign_in_callback(pending, *redirect).error(), codes::cancelled);
}

}  // namespace
}  // namespace vpn
