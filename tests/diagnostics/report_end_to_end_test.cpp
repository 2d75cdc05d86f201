/*
 * Runs one pass of the failure reporter through a real curl transport to a fake operator cloud,
 * then checks the single request that arrived and the journal the reporter keeps. The fixture
 * signs the same user in on both sides, with the cloud issuing the tokens that the vault then
 * holds. The reporter calls the host's entry through a callback, and the entry uses the transport
 * and endpoints set up here.
 */
#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "diagnostics/failure_reporter.h"
#include "host/host_test_support.h"
#include "host/http_transport.h"
#include "support/fake_operator_api.h"
#include "support/fake_system.h"

namespace vpn::diagnostics {
namespace {

using nlohmann::json;

// The reporter on the host's real internal entry, uploading to the fake operator cloud.
class ReportEndToEnd : public testing::HostEntryFixture {
protected:
    void SetUp() override {
        cloud.add_user(42, "alice");
        auto tokens = cloud.issue_tokens(42);
        Vault vault = testing::signed_in_vault(42, "alice");
        // The session has to carry the tokens the cloud just issued, since the cloud knows no
        // others for this user; tokens_ keeps both for the leak check.
        vault.session->access_token = tokens.access_token;
        vault.session->refresh_token = tokens.refresh_token;
        fakes.save_vault(vault);
        tokens_ = {tokens.access_token, tokens.refresh_token};
        auto transport = make_curl_transport(cloud.transport_config());
        ASSERT_TRUE(transport.has_value());
        fakes.transport = transport.value();
        fakes.endpoints = cloud.endpoints();
        folders.set(KnownFolder::RoamingAppData, roaming.path().string());
    }
    // The client's kept-alive connections close before the fake cloud stops.
    void TearDown() override {
        // The entry goes first, then the fixture's own reference. The cloud is a member, so it is
        // destroyed only after this has returned.
        drop_entry();
        fakes.transport.reset();
    }

    testing::FakeOperatorApi cloud;
    testing::TempDir roaming;
    testing::FakeKnownFolders folders;
    testing::FakeSystemInfo system;
    std::vector<std::string> tokens_;
};

TEST_F(ReportEndToEnd, AFailureReportIsAcceptedByTheCloud) {
    set_state([](HostState& state) {
        state.phase = Phase::Disconnected;
        state.status_map["error"] = "routingFailed";
    });
    ReporterContext context;
    context.host = [this](const json& request) {
        return entry().run_internal_host_operation(request);
    };
    context.clock = &fakes.wall;
    context.random = &fakes.random;
    context.system = &system;
    context.storage = StorageContext{.known_folders = &folders, .random = &fakes.random};
    FailureReporter reporter(report_journal_path(folders).value(), context);
    reporter.run_pass();

    auto sent = cloud.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/client/diagnostics");
    json body = read_json(sent[0].body, codes::invalid_response).value();
    EXPECT_EQ(body.at("reason"), "failure");
    EXPECT_EQ(body.at("installationID"), reporter.journal().installation);
    EXPECT_FALSE(body.contains("subject"));
    // The payload travels as a string holding JSON, so it is parsed a second time.
    json payload =
        read_json(body.at("payload").get<std::string>(), codes::invalid_response).value();
    const json& state = payload.at("snapshot").at("state");
    EXPECT_EQ(state.at("subject"), "42");
    EXPECT_EQ(state.at("error"), "routingFailed");
    EXPECT_EQ(state.at("osVersion"), "10.0.26100");
    // Nothing secret travels: neither token appears anywhere in the report.
    for (const auto& token : tokens_) {
        EXPECT_EQ(sent[0].body.find(token), std::string::npos);
    }

    // Accepted: the queue is empty and the journal on disk says so.
    EXPECT_TRUE(reporter.journal().queue.empty());
    // Three parts joined by colons: the error set above, "unknown", and the phase as quoted JSON
    // text.
    EXPECT_EQ(reporter.journal().failure, "routingFailed:unknown:\"disconnected\"");
    EXPECT_EQ(reporter.journal().count, 1u);
}

}  // namespace
}  // namespace vpn::diagnostics
