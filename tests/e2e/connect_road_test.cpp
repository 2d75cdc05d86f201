/*
 * Takes one account through connect, status reads, stop and sign-out, checking the outcome from
 * several sides: the host's phase, the cloud's device and token records, and the service's
 * replies. User 42 links them, as the cloud's user, the vault's session and the key of the device
 * identity. The transport, endpoints and vault must be in place before load_host, which starts
 * from them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_service_process.h"
#include "host/connect.h"
#include "host/http_transport.h"
#include "host/sign_out.h"
#include "support/fake_operator_api.h"
#include "support/host_fakes.h"

namespace vpn {
namespace {

// The main road with both peers real: a session planted as sign-in leaves it, then connect, the
// service's traffic, stop and sign-out, against the fake cloud over TLS and the fake service as
// its own process.
TEST(ConnectRoad, ConnectReadTrafficStopAndSignOut) {
    testing::TempDir dir;
    testing::FakeServiceProcess process(dir);
    ASSERT_TRUE(process.ready());
    testing::FakeOperatorApi cloud;
    cloud.add_user(42, "alice");
    const auto tokens = cloud.issue_tokens(42);

    testing::FakeHostDependencies fakes;
    fakes.use_service_socket(process.socket());
    fakes.transport = make_curl_transport(cloud.transport_config()).release_value();
    fakes.endpoints = cloud.endpoints();
    Vault vault;
    vault.session = Session{42, "alice", tokens.access_token, tokens.refresh_token,
                            testing::FakeWallClock::default_unix_seconds + 3600};
    fakes.save_vault(vault);
    std::shared_ptr<Host> host = fakes.load_host();
    HostDependencies& deps = fakes.dependencies();
    {
        // The status entries are set under the state lock and the phase is then derived from them.
        // The scope ends before connect_tunnel, so the lock isn't held across that call.
        std::lock_guard lock(host->state_lock());
        host->state().status_map["access"] = "active";
        host->state().status_map["setupComplete"] = true;
        host->state().status_map["helperInstalled"] = true;
        recompute_phase(host->state());
    }

    ASSERT_TRUE(connect_tunnel(*host, deps, host->revision_counter().load()).has_value());
    {
        std::lock_guard lock(host->state_lock());
        EXPECT_EQ(host->state().phase, Phase::Connected);
        EXPECT_TRUE(host->state().desired_connected);
    }
    const Uuid device = host->api().lock_vault()->identities.at(42).id;
    EXPECT_EQ(cloud.device(device.to_string()).value("status", ""), "active");

    // The second reply must show strictly more received bytes, so a tunnel that is up but carries
    // nothing fails.
    const Reply first = deps.service_pipe->send_service_command(Command::Status{}).release_value();
    const Reply second = deps.service_pipe->send_service_command(Command::Status{}).release_value();
    EXPECT_TRUE(second.connected);
    EXPECT_EQ(second.device_id, device);
    EXPECT_GT(second.received_bytes, first.received_bytes);

    ASSERT_TRUE(stop_tunnel(*host, deps).has_value());
    EXPECT_EQ(deps.service_pipe->send_service_command(Command::Status{})->phase, "disconnected");

    ASSERT_TRUE(sign_out_user(*host, deps, SignOutMode::SignOut).has_value());
    EXPECT_TRUE(cloud.is_refresh_token_revoked(tokens.refresh_token));
    EXPECT_FALSE(host->api().lock_vault()->session.has_value());
    {
        std::lock_guard lock(host->state_lock());
        EXPECT_EQ(host->state().phase, Phase::SignedOut);
    }

    const nlohmann::json records = process.control({{"op", "records"}})["records"];
    std::vector<std::string> operations;
    for (const auto& record : records) {
        operations.push_back(record.value("operation", ""));
    }
    // The whole sequence is compared, so an extra or lost command fails too. Connecting sends
    // "start", the test's two reads follow, stop_tunnel sends "stop", the test reads once more,
    // and signing out sends the last "stop" although the tunnel is already down.
    EXPECT_EQ(operations,
              (std::vector<std::string>{"start", "status", "status", "stop", "status", "stop"}));
}

}  // namespace
}  // namespace vpn
