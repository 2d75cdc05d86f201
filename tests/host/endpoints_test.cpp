/*
 * Checks where the host's endpoints come from and how routing entries are parsed.
 * resolve_endpoints starts from the compiled-in deployment values and lets VPN_DEV_ variables
 * replace them only when development overrides are enabled. The tests set those variables through
 * scoped guards and branch on the build's flag, so they hold in both kinds of build.
 * parse_connect_to is tested directly first, then through the variable that feeds it.
 */
#include "host/endpoints.h"

#include <gtest/gtest.h>

#include "deployment_config.h"
#include "support/temp_dir.h"

namespace vpn {
namespace {

TEST(Endpoints, CompiledInValuesWhenNothingOverrides) {
    // The variables are pinned for the length of the test, so overrides from a developer's own
    // shell can't change the result.
    testing::ScopedEnv api("VPN_DEV_API_BASE", std::nullopt);
    testing::ScopedEnv ca("VPN_DEV_CA_FILE", "");
    testing::ScopedEnv socket("VPN_DEV_SERVICE_SOCKET", std::nullopt);
    Endpoints endpoints = resolve_endpoints();
    EXPECT_EQ(endpoints.api_base, deployment::api_base);
    EXPECT_EQ(endpoints.sign_in_server, deployment::sign_in_server);
    EXPECT_FALSE(endpoints.trusted_ca_file.has_value());
    EXPECT_EQ(endpoints.service_socket, default_service_socket);
}

TEST(Endpoints, EnvironmentOverridesOnlyInDevelopmentBuilds) {
    testing::ScopedEnv api("VPN_DEV_API_BASE", "https://127.0.0.1:8443");
    testing::ScopedEnv ca("VPN_DEV_CA_FILE", "/tmp/ca.pem");
    testing::ScopedEnv socket("VPN_DEV_SERVICE_SOCKET", "/tmp/service.sock");
    Endpoints endpoints = resolve_endpoints();
    // In a build without overrides the same variables are set, and the else branch proves that
    // they have no effect.
    if (development_overrides_enabled()) {
        EXPECT_EQ(endpoints.api_base, "https://127.0.0.1:8443");
        EXPECT_EQ(endpoints.trusted_ca_file, std::filesystem::path("/tmp/ca.pem"));
        EXPECT_EQ(endpoints.service_socket, "/tmp/service.sock");
    } else {
        EXPECT_EQ(endpoints.api_base, deployment::api_base);
        EXPECT_FALSE(endpoints.trusted_ca_file.has_value());
        EXPECT_EQ(endpoints.service_socket, default_service_socket);
    }
}

TEST(Endpoints, ConnectToEntriesParseOrFailWhole) {
    struct Case {
        const char* text;
        bool valid;
        std::size_t entries;
    };
    // An entry reads host:port:to_host:to_port, with commas between entries. An IPv6 target needs
    // brackets because its own colons would be taken as separators. One bad entry fails the whole
    // text, as do a trailing comma, port 0 and a port above 65535 such as 70000.
    const Case cases[] = {
        {"", true, 0},
        {"api.test:443:127.0.0.1:40123", true, 1},
        {"api.test:443:127.0.0.1:40123,id.test:443:127.0.0.1:40123", true, 2},
        {"api.test:443:[::1]:8443", true, 1},
        {"api.test:443:127.0.0.1", false, 0},
        {"api.test:443:127.0.0.1:40123,", false, 0},
        {"api.test:443:127.0.0.1:40123,id.test:0:127.0.0.1:1", false, 0},
        {"api.test:443:127.0.0.1:70000", false, 0},
        {"api.test:44x:127.0.0.1:1", false, 0},
        {":443:127.0.0.1:1", false, 0},
        {"api.test:443::1", false, 0},
        {"api.test:443:::1:1", false, 0},
        {"api test:443:127.0.0.1:1", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_connect_to(c.text);
        ASSERT_EQ(parsed.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(parsed->size(), c.entries);
        } else {
            EXPECT_EQ(parsed.error(), codes::invalid_configuration);
        }
    }
    auto two = parse_connect_to("api.test:443:127.0.0.1:40123,id.test:8443:[::1]:9");
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two.value()[0].host, "api.test");
    EXPECT_EQ(two.value()[0].port, 443);
    EXPECT_EQ(two.value()[0].to_host, "127.0.0.1");
    EXPECT_EQ(two.value()[0].to_port, 40123);
    EXPECT_EQ(two.value()[1].port, 8443);
    // The brackets stay part of to_host.
    EXPECT_EQ(two.value()[1].to_host, "[::1]");
    EXPECT_EQ(two.value()[1].to_port, 9);
}

TEST(Endpoints, ConnectToVariableRoutesOnlyWhenWellFormed) {
    {
        testing::ScopedEnv routes("VPN_DEV_CONNECT_TO", "api.test:443:127.0.0.1:40123");
        const auto endpoints = resolve_endpoints();
        EXPECT_EQ(endpoints.connect_to.size(), development_overrides_enabled() ? 1u : 0u);
    }
    {
        // One bad entry drops the good one beside it.
        testing::ScopedEnv routes("VPN_DEV_CONNECT_TO",
                                  "api.test:443:127.0.0.1:40123,id.test:443:127.0.0.1");
        EXPECT_TRUE(resolve_endpoints().connect_to.empty());
    }
    {
        testing::ScopedEnv routes("VPN_DEV_CONNECT_TO", "");
        EXPECT_TRUE(resolve_endpoints().connect_to.empty());
    }
}

TEST(Deployment, SettingsAreFilledIn) {
    EXPECT_TRUE(deployment::api_base.starts_with("https://"));
    EXPECT_TRUE(deployment::sign_in_server.starts_with("https://"));
    // Ten full groups of 3 bytes and one group of 2 give 11 x 4 = 44 characters, padding included.
    // Only the length is checked here.
    EXPECT_EQ(deployment::update_public_key.size(), 44u);  // 32 bytes in standard Base64
    EXPECT_EQ(deployment::legacy_marketplace_domains.size(), 2u);
    // Pinned on purpose: a new version number has to be changed here too.
    EXPECT_EQ(deployment::app_version, "0.2.35");
}

}  // namespace
}  // namespace vpn
