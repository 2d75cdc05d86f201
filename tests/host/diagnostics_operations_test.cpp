/*
 * Exercises two internal host operations: "diagnostics", which joins a client, a helper and a
 * state section into one answer, and "reportDiagnostics", which uploads a report with the
 * signed-in user's token. The first fixture runs a fake VPN service and replaces the journal
 * read-back; the second runs a fake cloud behind a curl transport. Requests go in through
 * run_internal_host_operation, since run_host_operation refuses both names. Neither operation
 * loads a host by itself: diagnostics then answers with an empty state, while a report fails with
 * sign_in_required.
 */
#include "host/diagnostics_operations.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "host/api_client.h"
#include "host/host_test_support.h"
#include "support/fake_operator_api.h"
#include "support/fake_vpn_service.h"

namespace vpn {
namespace {

using nlohmann::json;
using testing::FakeOperatorApi;
using testing::FakeVpnService;
using testing::RawTlsBehaviour;
using testing::RawTlsListener;
using testing::ScriptedReply;

// The helper section when the service cannot be reached. It has the same three keys as a real
// snapshot, so a reader needs no special case.
const json empty_snapshot{{"available", false}, {"truncated", false}, {"jsonl", ""}};

// Runs the operation against a live fake service. The default journal content is marked as
// truncated, so the tests can see that the flag is carried into the answer.
class DiagnosticsTest : public testing::HostEntryFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.start());
        fakes.use_service_socket(service.socket_path());
        fakes.dependencies().collect_host_journal_records = [] {
            return Snapshot{true, true, "{\"event\":\"heartbeat\"}\n"};
        };
    }

    Result<json> diagnostics() {
        return entry().run_internal_host_operation(json{{"operation", "diagnostics"}});
    }

    // The socket sits under the storage root of the base fixture, which is constructed before this
    // member and can be used in its initializer.
    FakeVpnService service{fakes.storage.root / "service.sock"};
};

TEST_F(DiagnosticsTest, BeforeAnyHostTheStateIsEmptyAndNoHostIsMade) {
    auto answer = diagnostics();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const json expected{
        {"client",
         {{"available", true}, {"truncated", true}, {"jsonl", "{\"event\":\"heartbeat\"}\n"}}},
        {"helper", serialize_snapshot(service.settings().diagnostics)},
        {"state", json::object()}};
    EXPECT_EQ(answer.value(), expected);
    // Collecting diagnostics must not load a host as a side effect; that is why the state above is
    // an empty object and not a set of defaults.
    EXPECT_EQ(entry().existing_host(), nullptr);
    // No operation events, and the journal's record of the call names no operation.
    EXPECT_TRUE(fakes.host_events().empty());
    ASSERT_EQ(fakes.runtime_records().size(), 1u);
    EXPECT_EQ(fakes.runtime_records()[0]["action"], "unknown");
    EXPECT_EQ(fakes.runtime_records()[0]["outcome"], "successful");
}

TEST_F(DiagnosticsTest, PageAndAgentRoadIsRefused) {
    for (const char* operation : {"diagnostics", "reportDiagnostics"}) {
        auto answer = entry().run_host_operation(json{{"operation", operation}});
        ASSERT_TRUE(answer.is_error());
        EXPECT_EQ(answer.error(), codes::forbidden);
    }
    EXPECT_EQ(entry().existing_host(), nullptr);
    // The refusal comes before any work: no host is loaded and the service sees no connection.
    EXPECT_EQ(service.connection_count(), 0u);
}

TEST_F(DiagnosticsTest, SignedInStateWithIdentity) {
    Vault vault = testing::signed_in_vault(42, "alice");
    Identity identity;
    identity.id = Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e").value();
    identity.private_key = std::string(44, 'A');
    vault.identities[42] = identity;
    // A second identity under another user's number. The deviceID below has to be looked up by the
    // signed-in user, 42, since taking just any entry could return this one.
    vault.identities[7] = Identity{Uuid::parse("11111111-1111-4111-8111-111111111111").value(),
                                   std::string(44, 'B'), std::nullopt};
    fakes.save_vault(vault);
    set_state([](HostState& state) {
        state.phase = Phase::Disconnected;
        state.desired_connected = true;
        state.preferences.filtering_enabled = false;
        state.status_map["error"] = "routingFailed";
        // Removes the key altogether, to show that a missing status value is reported as null and
        // is not left out of the state.
        state.status_map.erase("updateRequired");
    });

    auto answer = diagnostics();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // The numeric user 42 becomes the string "42", and the phase becomes its lower-case word. The
    // three setup values and helperInstalled were not set above, so they show what a newly loaded
    // host holds.
    const json expected_state{{"subject", "42"},
                              {"username", "alice"},
                              {"deviceID", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                              {"phase", "disconnected"},
                              {"desiredConnected", true},
                              {"filteringEnabled", false},
                              {"error", "routingFailed"},
                              {"setupState", "unknown"},
                              {"setupComplete", false},
                              {"helperInstalled", false},
                              {"updateRequired", nullptr}};
    // The comparison covers the whole object, so an additional key, such as one carrying the
    // private key from the vault, would make it fail.
    EXPECT_EQ(answer.value()["state"], expected_state);
}

TEST_F(DiagnosticsTest, WhatCouldBeReadWhenSignedOutOrTheStateIsBusy) {
    fakes.save_vault(testing::signed_in_vault(42, "alice"));
    auto loaded = host();

    // Signed in, no identity yet.
    json state = diagnostics().value()["state"];
    // Signed in without an identity gives a deviceID that is present and null. After signing out,
    // further down, the key is missing altogether.
    EXPECT_EQ(state["deviceID"], nullptr);
    EXPECT_EQ(state["phase"], "loading");

    // The state lock is held by a long section: the answer leaves the phase keys out.
    {
        // This thread keeps the lock during the call, so an operation that waited for it without a
        // limit would hang here. The answer must come back with the three keys taken from the
        // session and without those read from the locked state.
        std::lock_guard lock(loaded->state_lock());
        state = diagnostics().value()["state"];
    }
    EXPECT_EQ(state, (json{{"subject", "42"}, {"username", "alice"}, {"deviceID", nullptr}}));

    // Clearing the session removes the account keys, while the host stays loaded and goes on
    // reporting its phase.
    ASSERT_TRUE(clear_session(loaded->api()).has_value());
    state = diagnostics().value()["state"];
    EXPECT_FALSE(state.contains("subject"));
    EXPECT_FALSE(state.contains("username"));
    EXPECT_FALSE(state.contains("deviceID"));
    EXPECT_EQ(state["phase"], "loading");
}

TEST_F(DiagnosticsTest, ServiceAnswersShapeOnlyTheHelperSnapshot) {
    // A reply carrying an error still hands over its diagnostics.
    service.update([](testing::FakeServiceSettings& s) { s.error = "routingFailed"; });
    EXPECT_EQ(diagnostics().value()["helper"], serialize_snapshot(service.settings().diagnostics));

    // With no service to talk to, the request as a whole still succeeds and just the helper
    // section becomes empty.
    service.set_absent(true);
    auto answer = diagnostics();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer.value()["helper"], empty_snapshot);
}

TEST_F(DiagnosticsTest, FailedReadBackFailsTheRequest) {
    // Unlike an absent service, a failing journal read-back fails the whole request. The exception
    // must be turned into an error code and not leave the operation.
    fakes.dependencies().collect_host_journal_records = []() -> Snapshot {
        throw std::runtime_error("read-back failed");
    };
    auto answer = diagnostics();
    ASSERT_TRUE(answer.is_error());
    EXPECT_EQ(answer.error(), codes::unavailable);
}

class ReportDiagnosticsTest : public testing::HostEntryFixture {
protected:
    // The endpoints come from the fake cloud whichever config is passed in, so a test can send the
    // same host names to another listener. A host picks the transport up when it is loaded, so
    // this has to be called before that.
    void use_transport(HttpTransportConfig config) {
        auto transport = make_curl_transport(std::move(config));
        ASSERT_TRUE(transport.has_value());
        fakes.transport = transport.value();
        fakes.endpoints = cloud.endpoints();
    }
    void SetUp() override {
        cloud.add_user(42, "alice");
        // A second account that really exists, so a report for subject "43" is refused because it
        // is not the signed-in user and not because it is unknown.
        cloud.add_user(43, "bob");
        auto tokens = cloud.issue_tokens(42);
        Vault vault = testing::signed_in_vault(42, "alice");
        // The vault gets tokens that the cloud itself issued, so the bearer header can later be
        // compared with a known token.
        vault.session->access_token = tokens.access_token;
        vault.session->refresh_token = tokens.refresh_token;
        access_token = tokens.access_token;
        fakes.save_vault(vault);
        use_transport(cloud.transport_config());
    }
    // Closes the client's kept-alive connections before the fake cloud stops, which would
    // otherwise wait for them to time out.
    void TearDown() override {
        drop_entry();
        fakes.transport.reset();
    }

    Result<json> report(json request) {
        request["operation"] = "reportDiagnostics";
        return entry().run_internal_host_operation(request);
    }
    // A request that succeeds as it stands; tests remove or replace single keys. The subject is
    // compared with the session and is not part of the uploaded body.
    static json full_request() {
        return json{{"subject", "42"},
                    {"reportID", "6b2f61c5-bd5b-4cc5-a1a8-4f0c0a4f6b63"},
                    {"installationID", "2d0f9c8e-5a1b-4b77-8c53-1f1d6f1c1a11"},
                    {"reason", "connectFailed"},
                    {"payload", {{"events", json::array({1, 2})}}}};
    }

    FakeOperatorApi cloud;
    std::string access_token;
};

TEST_F(ReportDiagnosticsTest, UploadCarriesTheSortedBodyAndOnlyTheBearerToken) {
    // Loads the host first, because a report does not do so and would answer sign_in_required.
    host();
    json request = full_request();
    // The missing payload must be sent as an explicit null, and the unknown key must be dropped
    // from the body.
    request.erase("payload");
    request["ignored"] = true;
    auto answer = report(request);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer.value(), (json{{"accepted", true}}));

    auto sent = cloud.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].host, "api.test");
    EXPECT_EQ(sent[0].path, "/client/diagnostics");
    EXPECT_EQ(sent[0].body,
              R"({"installationID":"2d0f9c8e-5a1b-4b77-8c53-1f1d6f1c1a11","payload":null,)"
              R"("reason":"connectFailed","reportID":"6b2f61c5-bd5b-4cc5-a1a8-4f0c0a4f6b63"})");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer " + access_token);
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    std::set<std::string> names;
    for (const auto& [name, value] : sent[0].headers) {
        // The fake's server adds the connection's addresses as headers of its own.
        if (!name.starts_with("local_") && !name.starts_with("remote_")) {
            names.insert(name);
        }
    }
    // An exact set, so a header added to the client later, such as a user agent, makes this fail
    // until it is listed here.
    EXPECT_EQ(names, (std::set<std::string>{"accept", "authorization", "content-length",
                                            "content-type", "host"}));
    // Not an API call of the journalled kind.
    for (const HostEvent& event : fakes.host_events()) {
        EXPECT_NE(event.event, HostEventKind::api_response);
    }
}

TEST_F(ReportDiagnosticsTest, FailureTable) {
    // A case without a reply is expected to stop before the network; uploads is the number of
    // requests that must reach the cloud.
    struct Case {
        const char* name;
        json subject;
        std::optional<ScriptedReply> reply;
        ErrorCode expected;
        std::size_t uploads;
    };
    // Builds a valid JSON object of exactly the given size. The opening takes 6 bytes and the
    // closing 2, so 20 bytes hold 12 letters. The size must be at least 8, or the unsigned
    // subtraction wraps around.
    auto body_of = [](std::size_t bytes) {
        std::string text = "{\"p\":\"";
        text.append(bytes - text.size() - 2, 'x');
        return text + "\"}";
    };
    ScriptedReply cut = testing::scripted(200, R"({"accepted":true})");
    cut.break_after = 5;
    // The number 42 is refused although the user is 42, since the subject must be a string. A 202
    // fails even with a good body. A complete body that is too large or not JSON is
    // invalid_response, while one cut off on the way is unavailable.
    const std::vector<Case> cases = {
        {"numeric subject", 42, {}, codes::sign_in_required, 0},
        {"other user's subject", "43", {}, codes::sign_in_required, 0},
        {"missing subject", nullptr, {}, codes::sign_in_required, 0},
        {"accepted later", "42", testing::scripted(202, R"({"accepted":true})"), codes::unavailable,
         1},
        {"token refused", "42", testing::scripted(401, R"({"code":"unauthorized"})"),
         codes::unavailable, 1},
        {"body over the cap", "42", testing::scripted(200, body_of(max_reply_body_bytes + 1)),
         codes::invalid_response, 1},
        {"body not JSON", "42", testing::scripted(200, "accepted"), codes::invalid_response, 1},
        {"body cut short", "42", cut, codes::unavailable, 1},
    };
    // One host serves the whole table. The cases after the 401 still upload, so a refused token
    // must not end the session.
    host();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cloud's counter runs on across cases, so each one is measured as a difference.
        const std::size_t before = cloud.count("/client/diagnostics");
        if (c.reply) {
            cloud.script("/client/diagnostics", *c.reply);
        }
        json request = full_request();
        if (c.subject.is_null()) {
            request.erase("subject");
        } else {
            request["subject"] = c.subject;
        }
        auto answer = report(request);
        ASSERT_TRUE(answer.is_error());
        EXPECT_EQ(answer.error(), c.expected);
        EXPECT_EQ(cloud.count("/client/diagnostics") - before, c.uploads);
    }
    // A 401 is not followed by a refresh.
    EXPECT_EQ(cloud.count("/oidc/token"), 0u);

    // Exactly at the cap is still accepted; the table showed that one byte more is not.
    cloud.script("/client/diagnostics", testing::scripted(200, body_of(max_reply_body_bytes)));
    auto largest = report(full_request());
    ASSERT_TRUE(largest.has_value()) << largest.error();
    // The 8 bytes taken off are the JSON around the text: 6 before it and 2 after it.
    EXPECT_EQ(largest.value()["p"].get_ref<const std::string&>().size(), max_reply_body_bytes - 8);
}

TEST_F(ReportDiagnosticsTest, NeedsALoadedHostAndASession) {
    auto no_host = report(full_request());
    ASSERT_TRUE(no_host.is_error());
    EXPECT_EQ(no_host.error(), codes::sign_in_required);
    EXPECT_EQ(entry().existing_host(), nullptr);

    // Now a host is loaded but has no session. The code is the same as without a host, and neither
    // attempt sends a request.
    ASSERT_TRUE(clear_session(host()->api()).has_value());
    auto signed_out = report(full_request());
    ASSERT_TRUE(signed_out.is_error());
    EXPECT_EQ(signed_out.error(), codes::sign_in_required);
    EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(ReportDiagnosticsTest, BrokenServerRepliesAreUnavailable) {
    for (RawTlsBehaviour behaviour :
         {RawTlsBehaviour::AcceptThenClose, RawTlsBehaviour::MalformedStatusLine}) {
        // The listener uses the cloud's certificate authority, so the handshake succeeds and the
        // failure comes from the reply. It is declared before the entry and so outlives the
        // entry's host.
        RawTlsListener listener(cloud.ca(), behaviour);
        use_transport(listener.transport_config());
        // A fresh entry loads a host whose client talks to the listener.
        HostEntry broken(fakes.dependencies());
        ASSERT_TRUE(broken.get_host().has_value());
        json request = full_request();
        request["operation"] = "reportDiagnostics";
        auto answer = broken.run_internal_host_operation(request);
        ASSERT_TRUE(answer.is_error());
        EXPECT_EQ(answer.error(), codes::unavailable);
        // One handshake means that the client did not try the upload again after the broken reply.
        EXPECT_EQ(listener.handshakes(), 1u);
    }
}

}  // namespace
}  // namespace vpn
