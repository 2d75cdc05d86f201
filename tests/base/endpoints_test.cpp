/*
 * Checks which addresses resolve_endpoints returns when the VPN_DEV_ variables are unset, empty or
 * set, and that the deployment constants are filled in. The ScopedEnv objects must exist before
 * the call, since the result depends on the environment at that moment.
 */
#include "base/endpoints.h"

#include <gtest/gtest.h>

#include "deployment_config.h"
#include "support/temp_dir.h"

namespace vpn {
namespace {

TEST(Endpoints, CompiledInValuesWhenNothingOverrides) {
    testing::ScopedEnv api("VPN_DEV_API_BASE", std::nullopt);
    // Empty rather than unset: it must count as no override and leave the path absent, not present
    // and empty.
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
    // Both outcomes are asserted, so the test holds in either kind of build; without development
    // overrides the same variables must change nothing.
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

TEST(Deployment, SettingsAreFilledIn) {
    EXPECT_TRUE(deployment::api_base.starts_with("https://"));
    EXPECT_TRUE(deployment::sign_in_server.starts_with("https://"));
    // 32 bytes make 11 groups of three, the last one padded, at four characters each: 44.
    EXPECT_EQ(deployment::update_public_key.size(), 44u);  // 32 bytes in standard Base64
    EXPECT_EQ(deployment::legacy_marketplace_domains.size(), 2u);
    EXPECT_EQ(deployment::app_version, "0.2.35");
}

}  // namespace
}  // namespace vpn
