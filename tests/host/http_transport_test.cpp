#include "host/http_transport.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_operator_api.h"
#include "support/temp_dir.h"

namespace vpn {
namespace {

using testing::FakeOperatorApi;
using testing::PlainTrap;
using testing::scripted;
using testing::ScriptedReply;

HttpRequest get(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

// The config must be one that make_curl_transport accepts, because the result is unwrapped without
// looking at its error.
std::shared_ptr<HttpTransport> transport_for(HttpTransportConfig config) {
    return make_curl_transport(std::move(config)).release_value();
}

class HttpTransportTest : public ::testing::Test {
protected:
    HttpTransportTest() { cloud.add_user(42, "alice"); }

    Result<HttpReply> fetch(const std::string& path) {
        return transport->send(get("https://api.test" + path));
    }

    FakeOperatorApi cloud;
    // Must stay declared after `cloud`: its initializer reads the server's config, and members are
    // initialized in declaration order.
    std::shared_ptr<HttpTransport> transport = transport_for(cloud.transport_config());
};

TEST(HttpTransportConfig, ProductionUsesTheSystemStoreAndFixedLimits) {
    const HttpTransportConfig config = production_http_config();
    EXPECT_EQ(config.connect_timeout, std::chrono::seconds(10));
    EXPECT_EQ(config.total_timeout, std::chrono::seconds(20));
    EXPECT_FALSE(config.trusted_ca_pem);
    EXPECT_TRUE(config.connect_to.empty());
}

TEST_F(HttpTransportTest, ProductionConfigFollowsTheDevelopmentRouteAndAuthority) {
    testing::TempDir folder;
    testing::write_file(folder / "ca.pem", cloud.ca().pem());
    testing::ScopedEnv ca("VPN_DEV_CA_FILE", (folder / "ca.pem").string());
    // The route reads name:port:address:port, so a connection meant for api.test:443 goes to the
    // fake's port on 127.0.0.1. Both variables must be in place before production_http_config()
    // runs.
    testing::ScopedEnv routes("VPN_DEV_CONNECT_TO",
                              "api.test:443:127.0.0.1:" + std::to_string(cloud.port()));
    const HttpTransportConfig config = production_http_config();
    // Without development overrides the variables must have no effect. The test ends here, since
    // with no route a request would go out for the real api.test.
    if (!development_overrides_enabled()) {
        EXPECT_TRUE(config.connect_to.empty());
        return;
    }
    auto reply = transport_for(config)->send(get("https://api.test/client/account"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(cloud.requests().at(0).host, "api.test");
}

TEST_F(HttpTransportTest, ReadsStatusAndBodyUnderTheRealName) {
    // An unusual status such as 418 must come back as a reply with its body, not as a transport
    // error.
    cloud.script("/client/account", scripted(418, "{\"x\":1}"));
    auto reply = fetch("/client/account");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 418);
    EXPECT_EQ(std::string(reply->body.begin(), reply->body.end()), "{\"x\":1}");
    EXPECT_EQ(reply->body_state, BodyState::complete);
    EXPECT_EQ(cloud.requests().at(0).host, "api.test");
}

TEST_F(HttpTransportTest, CapsTheBodyAtExactlyTheLimit) {
    // The limit is inclusive: exactly max_reply_body_bytes is complete, one byte more is
    // too_large. Going over it is still a reply with a status; only body_state tells the
    // difference.
    for (std::size_t size : {max_reply_body_bytes, max_reply_body_bytes + 1}) {
        cloud.script("/client/account", scripted(200, std::string(size, ' ')));
        auto reply = fetch("/client/account");
        ASSERT_TRUE(reply.has_value());
        const bool fits = size == max_reply_body_bytes;
        EXPECT_EQ(reply->body_state, fits ? BodyState::complete : BodyState::too_large);
        EXPECT_LE(reply->body.size(), max_reply_body_bytes);
    }
}

TEST_F(HttpTransportTest, TellsABrokenBodyFromAMissingHead) {
    ScriptedReply broken = scripted(500, std::string(1000, 'x'));
    // The body is 1000 bytes but breaks off after 10. The head has arrived by then, so the caller
    // gets status 500 with a broken body instead of an error.
    broken.break_after = 10;
    cloud.script("/client/account", broken);
    auto reply = fetch("/client/account");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->body_state, BodyState::broken);

    HttpTransportConfig quick = cloud.transport_config();
    quick.total_timeout = std::chrono::milliseconds(300);
    ScriptedReply slow = scripted(200, "{}");
    // With a 5 s delay against a 300 ms limit no head arrives in time, so there is no status to
    // report and the result is an error.
    slow.delay = std::chrono::seconds(5);
    cloud.script("/client/account", slow);
    EXPECT_EQ(transport_for(quick)->send(get("https://api.test/client/account")).error(),
              codes::timeout);

    // A per-request limit (the revocation's) overrides the client's own.
    cloud.script("/client/account", slow);
    HttpRequest limited = get("https://api.test/client/account");
    limited.total_timeout = std::chrono::milliseconds(300);
    EXPECT_EQ(transport->send(std::move(limited)).error(), codes::timeout);
}

TEST_F(HttpTransportTest, ARefusedConnectionIsNotATimeout) {
    HttpTransportConfig config = cloud.transport_config();
    // Nothing listens on the unused port, so the connection is refused at once. That must stay
    // distinct from the timeout code.
    config.connect_to = {ConnectTo{"api.test", 443, "127.0.0.1", testing::unused_port()}};
    EXPECT_EQ(transport_for(config)->send(get("https://api.test/client/account")).error(),
              codes::api_unreachable);
}

TEST_F(HttpTransportTest, DoesNotFollowRedirects) {
    ScriptedReply redirect = scripted(302, "");
    // The target is a path on the same server, so a followed redirect would show up in the count
    // for /client/devices below.
    redirect.headers = {{"Location", "https://api.test/client/devices"}};
    cloud.script("/client/account", redirect);
    auto reply = fetch("/client/account");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 302);
    ASSERT_TRUE(reply->location.has_value());
    EXPECT_EQ(std::string_view(*reply->location), "https://api.test/client/devices");
    EXPECT_EQ(cloud.count("/client/devices"), 0u);
}

TEST_F(HttpTransportTest, TrustsOnlyTheGivenAuthorityAndName) {
    // The system store does not know the test authority.
    HttpTransportConfig system_store = production_http_config();
    // Keeps the route to the fake, so the connection reaches it and only the trust in its
    // certificate can fail.
    system_store.connect_to = cloud.transport_config().connect_to;
    EXPECT_EQ(transport_for(system_store)->send(get("https://api.test/client/account")).error(),
              codes::api_unreachable);

    // A server whose certificate comes from another authority.
    FakeOperatorApi stranger;
    HttpTransportConfig other_ca = stranger.transport_config();
    // The route still leads to `stranger`, but the trusted authority is now that of `cloud`.
    other_ca.trusted_ca_pem = cloud.ca().pem();
    EXPECT_EQ(transport_for(other_ca)->send(get("https://api.test/client/account")).error(),
              codes::api_unreachable);

    // The right authority, but a certificate for another name.
    FakeOperatorApi misnamed({.dns_names = {"elsewhere.test"}});
    EXPECT_EQ(transport_for(misnamed.transport_config())
                  ->send(get("https://api.test/client/account"))
                  .error(),
              codes::api_unreachable);
    // Each failure came during the TLS handshake, before a request was sent.
    EXPECT_EQ(stranger.requests().size() + misnamed.requests().size(), 0u);
}

TEST_F(HttpTransportTest, RefusesPlainHttpBeforeConnecting) {
    PlainTrap trap;
    // The first two URLs point at the trap's port, so an attempt to connect would be counted. The
    // upper-case scheme guards against a check that compares case.
    for (const std::string& url :
         std::vector<std::string>{"http://127.0.0.1:" + std::to_string(trap.port()) + "/x",
                                  "HTTP://127.0.0.1:" + std::to_string(trap.port()) + "/x",
                                  "ftp://127.0.0.1/x", "not a url"}) {
        EXPECT_EQ(transport->send(get(url)).error(), codes::api_unreachable) << url;
    }
    EXPECT_EQ(trap.hits(), 0u);
}

TEST_F(HttpTransportTest, IgnoresProxyVariables) {
    PlainTrap trap;
    const std::string proxy = "http://127.0.0.1:" + std::to_string(trap.port());
    testing::ScopedEnv https_lower("https_proxy", proxy);
    testing::ScopedEnv https_upper("HTTPS_PROXY", proxy);
    testing::ScopedEnv all("ALL_PROXY", proxy);
    testing::ScopedEnv all_lower("all_proxy", proxy);
    // An inherited exemption could keep the proxy out of use and let the test pass without proving
    // anything.
    testing::ScopedEnv no_proxy("NO_PROXY", std::nullopt);
    // Built after the variables are set, so it would pick them up even if they were read at
    // creation; the fixture's transport already existed.
    auto fresh = transport_for(cloud.transport_config());
    cloud.script("/client/account", scripted(200, "{}"));
    auto reply = fresh->send(get("https://api.test/client/account"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(trap.hits(), 0u);
}

}  // namespace
}  // namespace vpn
