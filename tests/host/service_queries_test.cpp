/*
 * Pins down the JSON status object built from the VPN service's reply, or from the failure to get
 * one. The mapping is checked on hand-made replies by comparing the whole text, then the query
 * runs through a recording lambda and last through a real ServicePipeClient on a socket served by
 * a fake. Both outcomes give an object, so a caller reads available instead of handling an error.
 */
#include "host/service_queries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json_writer.h"
#include "support/fake_vpn_service.h"
#include "support/temp_dir.h"

namespace vpn {
namespace {

using namespace std::chrono_literals;

// Sets the byte counts but leaves statistics_available alone, so a case that does not switch it on
// must come out with null statistics despite the 4096 and 1024 here.
Reply base_reply() {
    Reply reply;
    reply.phase = "connected";
    reply.connected = true;
    reply.version = "0.2.35";
    reply.received_bytes = 4096;
    reply.sent_bytes = 1024;
    return reply;
}

TEST(HelperStatus, MapsEachReply) {
    // The capitals here come out as lower case in the expected deviceID.
    const Uuid device = Uuid::parse("6F1C2A9E-3B1D-4C5E-9F00-112233445566").value();
    struct Case {
        const char* name;
        std::function<void(Reply&)> change;
        const char* expected;
    };
    const Case cases[] = {
        {"plain connected reply without statistics", [](Reply&) {},
         R"({"available":true,"connected":true,"deviceID":null,"error":null,)"
         R"("filteringEnabled":null,"helperVersion":"0.2.35","phase":"connected","ready":true,)"
         R"("statistics":null})"},
        {"an error makes it not connected while ready stays raw",
         [](Reply& r) { r.error = "dnsUnavailable"; },
         R"({"available":true,"connected":false,"deviceID":null,"error":"dnsUnavailable",)"
         R"("filteringEnabled":null,"helperVersion":"0.2.35","phase":"connected","ready":true,)"
         R"("statistics":null})"},
        {"statistics without a filtering flag come from routing",
         [&](Reply& r) {
             // With no filtering flag the source is routing, the same as with filtering on; only
             // an explicit false selects interface.
             r.statistics_available = true;
             r.device_id = device;
         },
         R"({"available":true,"connected":true,"deviceID":"6f1c2a9e-3b1d-4c5e-9f00-112233445566",)"
         R"("error":null,"filteringEnabled":null,"helperVersion":"0.2.35","phase":"connected",)"
         R"("ready":true,"statistics":{"receivedBytes":4096,"sentBytes":1024,"source":"routing"}})"},
        {"statistics with filtering off come from the interface",
         [](Reply& r) {
             r.statistics_available = true;
             r.filtering_enabled = false;
         },
         R"({"available":true,"connected":true,"deviceID":null,"error":null,)"
         R"("filteringEnabled":false,"helperVersion":"0.2.35","phase":"connected","ready":true,)"
         R"("statistics":{"receivedBytes":4096,"sentBytes":1024,"source":"interface"}})"},
        {"statistics with filtering on come from routing",
         [](Reply& r) {
             r.statistics_available = true;
             r.filtering_enabled = true;
         },
         R"({"available":true,"connected":true,"deviceID":null,"error":null,)"
         R"("filteringEnabled":true,"helperVersion":"0.2.35","phase":"connected","ready":true,)"
         R"("statistics":{"receivedBytes":4096,"sentBytes":1024,"source":"routing"}})"},
    };
    for (const Case& c : cases) {
        // A fresh reply per case keeps one case's changes from leaking into the next.
        Reply reply = base_reply();
        c.change(reply);
        EXPECT_EQ(write_json_compact(helper_status_from_reply(reply)), c.expected) << c.name;
    }
}

// The bare error code stands for a failed exchange; phase, ready and the other keys are then
// absent, not null.
TEST(HelperStatus, FailedExchangeGivesOnlyThreeKeys) {
    EXPECT_EQ(write_json_compact(helper_status_from_reply(codes::service_unavailable)),
              R"({"available":false,"connected":false,"error":"serviceUnavailable"})");
}

TEST(HelperStatus, AsksWithOnePlainStatus) {
    std::vector<std::string> sent;
    // The lambda takes the place of a client, so the list shows both how many exchanges the query
    // makes and which operation it names.
    auto status = query_helper_status([&](const Command& command) -> Result<Reply> {
        sent.emplace_back(command.operation());
        return base_reply();
    });
    EXPECT_EQ(sent, std::vector<std::string>{"status"});
    EXPECT_EQ(status["phase"], "connected");
}

TEST(HelperStatus, AgainstTheServiceAndWithoutIt) {
    testing::TempDir dir;
    testing::FakeVpnService service{dir / "service.sock"};
    ASSERT_TRUE(service.start());
    ServicePipeConfig config;
    config.socket_path = service.socket_path();
    config.trusted_uid = ::geteuid();
    config.exchange_limit = 2s;
    ServicePipeClient client(config);
    auto status = query_helper_status(client);
    EXPECT_EQ(status["available"], true);
    EXPECT_EQ(status["phase"], "disconnected");
    EXPECT_EQ(status["helperVersion"], "0.2.35");
    // Waiting first makes sure that at(0) exists.
    ASSERT_TRUE(service.wait_for_exchanges(1));
    EXPECT_EQ(service.exchanges().at(0).request_body, R"({"operation":"status"})");

    // The same client is used again: with the socket no longer served, the failure must come back
    // as the three-key object.
    service.stop();
    EXPECT_EQ(write_json_compact(query_helper_status(client)),
              R"({"available":false,"connected":false,"error":"serviceUnavailable"})");
}

}  // namespace
}  // namespace vpn
