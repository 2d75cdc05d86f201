/*
 * Drives connect_tunnel and stop_tunnel against a scripted cloud API, a fake service, fake clocks
 * and fake storage, then checks the result, the requests sent, the vault and the shared host
 * state. The path under test saves an identity, registers the device, renews while the reply is
 * pending, stores the leased profile and hands it to the service in a Start command. Replies,
 * hooks and faults have to be set up before the connect call, because they act while it runs. The
 * failure tests tell how far the work got from request counts, service connection counts and the
 * phase left behind. A revision counter ties the steps together: moving it during a connect
 * cancels the rest.
 */
#include "host/connect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "domain/service_reply.h"
#include "support/cloud_host.h"

namespace vpn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CloudHost;
using testing::FakeFault;
using testing::FakeFaultKind;
using testing::scripted;

// Ten minutes after the fake wall clock's default time, so a reply carrying it is still current.
// The device and the profile share this value because a reply in which the two leases differ is
// refused.
constexpr std::uint64_t lease = testing::FakeWallClock::default_unix_seconds + 600;
const std::string planted_id = "6f1c2a9e-3b1d-4c5e-9f00-112233445566";

// Carries the full set of fields the profile reader takes. One unknown field more is enough for a
// refusal, as the ProfileUnreadable case shows.
json profile_json(const std::string& device_id, std::uint64_t expires_at = lease) {
    return {{"deviceID", device_id},
            {"revision", 7},
            {"serverPublicKey", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="},
            {"endpointAddress", "8.8.4.4"},
            {"endpointPort", 51820},
            {"ipv4Address", "10.64.0.2"},
            {"ipv6Address", "fd7e:7461:6c76:6f01::2"},
            {"dnsServers", json::array({"10.64.0.1"})},
            {"mtu", 1380},
            {"leaseExpiresAt", expires_at}};
}

// The baseline reply that the refusal cases spoil. The device id and the lease each appear in both
// the device and the profile part, and the parts have to agree.
json ready_reply(const std::string& device_id = planted_id) {
    return {
        {"device",
         {{"id", device_id}, {"subject", "42"}, {"status", "active"}, {"leaseExpiresAt", lease}}},
        {"state", "ready"},
        {"profile", profile_json(device_id)}};
}

// Repeats one byte 32 times, which base64 turns into 44 characters, the length the first test
// expects of a stored private key.
std::string key_text(std::uint8_t fill) {
    std::vector<std::uint8_t> bytes(32, fill);
    return base64_encode(bytes);
}

class ConnectTest : public ::testing::Test {
public:
    // The revision is read at the moment of the call, so a change made earlier does not cancel
    // anything; only one made while the call runs does. A test that needs an outdated revision has
    // to call connect_tunnel itself.
    Result<void> connect() {
        return connect_tunnel(h.host(), h.dependencies(), h.host().revision_counter().load());
    }

    // This account's identity in memory, planted so scripted replies can name it.
    void plant_identity(std::optional<Profile> profile = std::nullopt, std::uint8_t fill = 7) {
        // Overwrites any identity the account already has. Without a profile argument the identity
        // has nothing stored to fall back on.
        h.edit_vault([&](Vault& vault) {
            vault.identities[CloudHost::user_id] =
                Identity{*Uuid::parse(planted_id), key_text(fill), std::move(profile)};
        });
    }

    Phase phase() {
        return h.with_state([](HostState& state) { return state.phase; });
    }

    CloudHost h;
};

TEST_F(ConnectTest, FirstConnectSavesANewIdentityBeforeRegisteringAndStartsTheService) {
    // Stays empty both when the hook never runs and when no identity was on disk at that time, so
    // one has_value check covers both failures.
    std::optional<Identity> stored_at_request;
    // The hook runs while the registration is being served. Whatever the disk holds at that moment
    // was therefore saved before the reply could have arrived.
    h.cloud.set_hook("/client/device", [&](const testing::RecordedRequest&) {
        const Vault stored = h.stored_vault();
        if (stored.identities.contains(CloudHost::user_id)) {
            stored_at_request = stored.identities.at(CloudHost::user_id);
        }
    });

    ASSERT_TRUE(connect().has_value());

    ASSERT_TRUE(stored_at_request.has_value());
    const Identity identity = h.vault().identities.at(CloudHost::user_id);
    EXPECT_EQ(stored_at_request->id, identity.id);
    ASSERT_EQ(identity.private_key.size(), 44u);
    // The public key is derived again here from the saved private key, so the comparison below
    // proves that the key sent belongs to the key stored. The span needs 32 bytes, hence the
    // length check above.
    const SecureBytes secret = decode_key_base64(identity.private_key).release_value();
    const auto public_key =
        x25519_public_key(std::span<const std::uint8_t, 32>(secret.data(), 32)).release_value();
    const auto requests = h.cloud.requests();
    ASSERT_EQ(h.cloud.count("/client/device"), 1u);
    // The iterator is dereferenced without a check against end(), which relies on the count
    // assertion just above.
    const auto registration = std::find_if(
        requests.begin(), requests.end(), [](const auto& r) { return r.path == "/client/device"; });
    // The body is compared as text, so the order of the keys counts too: alphabetical, as
    // nlohmann::json writes its objects by default.
    EXPECT_EQ(registration->body,
              R"({"appVersion":"0.2.35","deviceID":")" + identity.id.to_string() +
                  R"(","name":"Windows PC","platform":"windows","publicKey":")" +
                  base64_encode(public_key) + R"("})");

    // The leased profile is stored with the identity, on disk too.
    ASSERT_TRUE(identity.profile.has_value());
    EXPECT_EQ(identity.profile->device_id, identity.id);
    EXPECT_EQ(h.stored_vault().identities.at(CloudHost::user_id), identity);

    // Waits for the exchange to finish before the recorded commands are read.
    ASSERT_TRUE(h.service.wait_for_exchanges(1));
    const auto starts = h.service_commands("start");
    ASSERT_EQ(starts.size(), 1u);
    const auto& start = std::get<Command::Start>(starts[0].command->variant);
    EXPECT_EQ(start.profile, *identity.profile);
    EXPECT_EQ(h.service.last_private_key(), SecureString(identity.private_key.c_str()));

    h.with_state([](HostState& state) {
        EXPECT_EQ(state.phase, Phase::Connected);
        EXPECT_TRUE(state.desired_connected);
        EXPECT_TRUE(state.tunnel_active);
        EXPECT_TRUE(state.service_connected);
        // at() throws for a missing key, so this asks for an "error" entry that is present and
        // null, not merely absent.
        EXPECT_EQ(state.status_map.at("error"), nullptr);
    });
}

TEST_F(ConnectTest, LaterConnectsReuseTheIdentityAndSaveTheVaultBeforeAnyRequest) {
    ASSERT_TRUE(connect().has_value());
    const Uuid first = h.vault().identities.at(CloudHost::user_id).id;

    // Makes the next vault save fail although the identity already exists. The registration count
    // staying at 1 shows that a reused identity is saved before the request as well.
    h.fakes.storage.protection.set_failing(true);
    EXPECT_EQ(connect().error(), codes::storage_unavailable);
    EXPECT_EQ(h.cloud.count("/client/device"), 1u);
    // The phase had already moved to Connecting when the save failed, and the failure does not put
    // it back.
    EXPECT_EQ(phase(), Phase::Connecting);

    h.fakes.storage.protection.set_failing(false);
    ASSERT_TRUE(connect().has_value());
    EXPECT_EQ(h.vault().identities.at(CloudHost::user_id).id, first);
    // A known identity does not skip registration: both successful connects register, and the
    // failed one between them adds nothing.
    EXPECT_EQ(h.cloud.count("/client/device"), 2u);
}

TEST_F(ConnectTest, PendingRegistrationIsRenewedOneSecondLater) {
    // The registration takes the single pending reply, so the first renewal is the one that gets
    // the profile.
    h.cloud.set_pending_replies(1);
    const auto started = h.fakes.monotonic.peek();

    ASSERT_TRUE(connect().has_value());

    EXPECT_EQ(h.cloud.count("/client/device"), 1u);
    EXPECT_EQ(h.cloud.count("/client/renew"), 1u);
    // Measured on the fake clock, so exact equality holds: one pause, one second.
    EXPECT_EQ(h.fakes.monotonic.peek() - started, 1s);
    const std::string id = h.vault().identities.at(CloudHost::user_id).id.to_string();
    EXPECT_EQ(h.cloud.requests().back().body, R"({"deviceID":")" + id + R"("})");
    EXPECT_EQ(phase(), Phase::Connected);
}

TEST_F(ConnectTest, GivesUpWithoutLookingAtTheTwentyFirstReply) {
    // Far more pending replies than connect will ask for, so the limit has to come from connect
    // itself.
    h.cloud.set_pending_replies(1000);
    const auto started = h.fakes.monotonic.peek();

    EXPECT_EQ(connect().error(), codes::node_unavailable);

    EXPECT_EQ(h.cloud.count("/client/device"), 1u);
    // One registration and 20 renewals make 21 requests. A one-second pause goes before each
    // renewal and none follows the last, which gives the 20 seconds below.
    EXPECT_EQ(h.cloud.count("/client/renew"), 20u);
    EXPECT_EQ(h.fakes.monotonic.peek() - started, 20s);
    EXPECT_EQ(phase(), Phase::Connecting);
    EXPECT_EQ(h.service.connection_count(), 0u);
}

TEST_F(ConnectTest, CancellingOperationAdmittedWhilePendingEndsItAfterOnePause) {
    h.cloud.set_pending_replies(1000);
    // connect() has already passed the old revision by the time this runs, so the increment looks
    // like a newer operation taking over.
    h.cloud.set_hook("/client/device",
                     [&](const testing::RecordedRequest&) { ++h.host().revision_counter(); });
    const auto started = h.fakes.monotonic.peek();

    EXPECT_EQ(connect().error(), codes::cancelled);

    // The revision is looked at again after the pause and before the renewal: one second passes,
    // yet no renewal goes out.
    EXPECT_EQ(h.cloud.count("/client/renew"), 0u);
    EXPECT_EQ(h.fakes.monotonic.peek() - started, 1s);
    EXPECT_EQ(h.service.connection_count(), 0u);
}

// The points at which the revision moves. They differ in what has already happened: nothing, one
// registration, or a Start that the service has received.
enum class Moment { BeforeCall, DuringRegistration, DuringStart };

class ConnectRevisionTest : public ConnectTest, public ::testing::WithParamInterface<Moment> {};

TEST_P(ConnectRevisionTest, MovedRevisionDropsTheWork) {
    const Moment moment = GetParam();
    // Read before any increment, so in the BeforeCall case connect_tunnel is given a value that is
    // already out of date. Calling connect() instead would pick up the new value and succeed.
    std::uint64_t revision = h.host().revision_counter().load();
    if (moment == Moment::BeforeCall) {
        ++h.host().revision_counter();
    } else if (moment == Moment::DuringRegistration) {
        h.cloud.set_hook("/client/device",
                         [&](const testing::RecordedRequest&) { ++h.host().revision_counter(); });
    } else {
        h.service.set_command_hook([&](const Command& command) {
            // Only a Start moves the counter. The Stop that follows reaches the same hook and must
            // leave it alone.
            if (std::holds_alternative<Command::Start>(command.variant)) {
                ++h.host().revision_counter();
            }
        });
    }

    EXPECT_EQ(connect_tunnel(h.host(), h.dependencies(), revision).error(), codes::cancelled);

    // A late cancellation costs two exchanges, Start and then Stop, each on its own connection.
    // The earlier moments never reach the service.
    const std::size_t exchanges = moment == Moment::DuringStart ? 2 : 0;
    ASSERT_TRUE(h.service.wait_for_exchanges(exchanges));
    EXPECT_EQ(h.cloud.count("/client/device"), moment == Moment::BeforeCall ? 0u : 1u);
    EXPECT_EQ(h.service.connection_count(), exchanges);
    // A Start the service accepted is taken back at once.
    EXPECT_EQ(h.service_commands("stop").size(), moment == Moment::DuringStart ? 1u : 0u);
    h.with_state([&](HostState& state) {
        // The wish to be connected is not recorded even when the service accepted the Start. With
        // an outdated revision from the outset the phase does not move either, so that check comes
        // before the switch to Connecting.
        EXPECT_FALSE(state.desired_connected);
        EXPECT_EQ(state.phase,
                  moment == Moment::BeforeCall ? Phase::Disconnected : Phase::Connecting);
    });
}

INSTANTIATE_TEST_SUITE_P(Moments, ConnectRevisionTest,
                         ::testing::Values(Moment::BeforeCall, Moment::DuringRegistration,
                                           Moment::DuringStart));

// One scripted API failure and what connect should make of it, with or without a profile from an
// earlier lease.
struct FallbackCase {
    const char* name;
    const char* path;  // the request whose reply is scripted
    int status;
    const char* body;
    // Has to be true in a case that expects success, because the test then dereferences the stored
    // profile.
    bool stored_profile;
    ErrorCode expected;  // empty text: success
};

class ConnectFallbackTest : public ConnectTest,
                            public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(ConnectFallbackTest, StoredProfileServesOnlyWhileTheApiIsUnavailable) {
    const FallbackCase& c = GetParam();
    std::optional<Profile> stored;
    if (c.stored_profile) {
        // Through text, as a reply arrives: the reader wants unsigned numbers.
        const json parsed =
            read_json(profile_json(planted_id).dump(), codes::invalid_response).release_value();
        stored = read_profile(parsed).release_value();
    }
    plant_identity(stored);
    // A renewal is sent only after a pending registration, so one pending reply is needed to reach
    // the scripted one.
    if (std::string_view(c.path) == "/client/renew") {
        h.cloud.set_pending_replies(1);
    }
    h.cloud.script(c.path, scripted(c.status, c.body));
    // The stored lease has run out: the fallback does not look at the clock.
    h.fakes.wall.set_unix_seconds(static_cast<std::int64_t>(lease) + 10);

    const Result<void> result = connect();

    if (c.expected.text().empty()) {
        ASSERT_TRUE(result.has_value()) << result.error();
        ASSERT_TRUE(h.service.wait_for_exchanges(1));
        const auto starts = h.service_commands("start");
        ASSERT_EQ(starts.size(), 1u);
        // The Start must carry the old profile unchanged, although its lease ended ten seconds
        // earlier on the fake clock.
        EXPECT_EQ(std::get<Command::Start>(starts[0].command->variant).profile, *stored);
        EXPECT_EQ(phase(), Phase::Connected);
    } else {
        EXPECT_EQ(result.error(), c.expected);
        EXPECT_EQ(h.service.connection_count(), 0u);
        EXPECT_EQ(phase(), Phase::Connecting);
    }
}

// The status alone does not decide. A 503 with code "unavailable" and a 502 with an unreadable
// body both lead to the stored profile, while a 503 with code "capacity" keeps its own error. A
// broken body under status 200 is an invalid reply, not an outage. Without a stored profile the
// outage itself is the result.
INSTANTIATE_TEST_SUITE_P(
    Replies, ConnectFallbackTest,
    ::testing::Values(
        FallbackCase{"Unavailable", "/client/device", 503, R"({"code":"unavailable"})", true,
                     ErrorCode()},
        FallbackCase{"UnavailableRenewal", "/client/renew", 502, "<html>", true, ErrorCode()},
        FallbackCase{"UnavailableNothingStored", "/client/device", 503, R"({"code":"unavailable"})",
                     false, codes::unavailable},
        FallbackCase{"Revoked", "/client/device", 403, R"({"code":"device_revoked"})", true,
                     codes::device_revoked},
        FallbackCase{"Garbled", "/client/device", 200, "[1,", true, codes::invalid_response},
        FallbackCase{"Capacity", "/client/device", 503, R"({"code":"capacity"})", true,
                     codes::capacity}),
    [](const auto& test) { return std::string(test.param.name); });

// One way to spoil the baseline reply, with the error that must come back.
struct ReplyCase {
    const char* name;
    std::function<void(json&)> change;
    ErrorCode expected;
};

class RegistrationReplyTest : public ConnectTest,
                              public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(RegistrationReplyTest, RefusedReplyIsTheResultAndNothingIsStored) {
    const ReplyCase& c = GetParam();
    // The identity must be planted first. With a freshly generated id the baseline reply would
    // name a foreign device, and cases would be refused for the wrong reason.
    plant_identity();
    json reply = ready_reply();
    c.change(reply);
    h.cloud.script("/client/device", scripted(200, reply.dump()));

    EXPECT_EQ(connect().error(), c.expected);
    // The identity was planted without a profile, so any value here would have come from the
    // refused reply.
    EXPECT_FALSE(h.vault().identities.at(CloudHost::user_id).profile.has_value());
    EXPECT_EQ(h.service.connection_count(), 0u);
    EXPECT_EQ(phase(), Phase::Connecting);
}

// Has the form of an ordinary UUID, so the cases using it test a mismatch and not a malformed id.
const std::string other_id = "0a1b2c3d-4e5f-4061-8272-839495a6b7c8";

// A status that is missing, not text or not the expected word means a revoked device. Wrong
// owners, states and leases make the reply invalid, as does a profile with an unknown field. A
// profile that can be read but holds an unacceptable value, here an mtu of 9000, is reported as
// invalid configuration instead.
INSTANTIATE_TEST_SUITE_P(
    Replies, RegistrationReplyTest,
    ::testing::Values(
        ReplyCase{"StatusAbsent", [](json& r) { r["device"].erase("status"); },
                  codes::device_revoked},
        ReplyCase{"StatusNotText", [](json& r) { r["device"]["status"] = true; },
                  codes::device_revoked},
        ReplyCase{"StatusSuspended", [](json& r) { r["device"]["status"] = "suspended"; },
                  codes::device_revoked},
        ReplyCase{"NoDevice", [](json& r) { r.erase("device"); }, codes::invalid_response},
        ReplyCase{"ForeignSubject", [](json& r) { r["device"]["subject"] = "7"; },
                  codes::invalid_response},
        ReplyCase{"ForeignDevice", [](json& r) { r["device"]["id"] = other_id; },
                  codes::invalid_response},
        ReplyCase{"StateAbsent", [](json& r) { r.erase("state"); }, codes::invalid_response},
        ReplyCase{"StateUnknown", [](json& r) { r["state"] = "active"; }, codes::invalid_response},
        ReplyCase{"ProfileOfAnotherDevice", [](json& r) { r["profile"]["deviceID"] = other_id; },
                  codes::invalid_response},
        ReplyCase{"LeasesDiffer", [](json& r) { r["device"]["leaseExpiresAt"] = lease + 1; },
                  codes::invalid_response},
        ReplyCase{"LeaseAsDate",
                  [](json& r) { r["device"]["leaseExpiresAt"] = "2099-01-01T00:00:00Z"; },
                  codes::invalid_response},
        ReplyCase{"LeaseOver",
                  [](json& r) {
                      // Both leases are changed together so that they still agree; otherwise the
                      // case would only repeat LeasesDiffer. A lease that ends exactly now already
                      // counts as over.
                      const auto now = testing::FakeWallClock::default_unix_seconds;
                      r["device"]["leaseExpiresAt"] = now;
                      r["profile"]["leaseExpiresAt"] = now;
                  },
                  codes::invalid_response},
        ReplyCase{"ProfileUnreadable", [](json& r) { r["profile"]["extra"] = 1; },
                  codes::invalid_response},
        ReplyCase{"ProfileInvalid", [](json& r) { r["profile"]["mtu"] = 9000; },
                  codes::invalid_configuration}),
    [](const auto& test) { return std::string(test.param.name); });

// A condition that stops connect before it talks to the API. arrange works on the fixture from
// outside, which is why the fixture keeps its members public.
struct RefusalCase {
    const char* name;
    std::function<void(ConnectTest&)> arrange;
    ErrorCode expected;
    // Shows on which side of the switch to Connecting the refusal falls.
    Phase phase_after;
};

class ConnectRefusalTest : public ConnectTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ConnectRefusalTest, RefusedBeforeAnyRequest) {
    const RefusalCase& c = GetParam();
    c.arrange(*this);

    EXPECT_EQ(connect().error(), c.expected);
    // Counts requests on all paths, not only registrations.
    EXPECT_EQ(h.cloud.requests().size(), 0u);
    EXPECT_EQ(phase(), c.phase_after);
}

// Either update flag is enough on its own, and both are checked while the phase is still
// Disconnected. A missing session or a refused key is noticed only after the phase has become
// Connecting, and it stays there.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectRefusalTest,
    ::testing::Values(RefusalCase{"UpdateRequired",
                                  [](ConnectTest& fixture) {
                                      fixture.h.with_state([](HostState& s) {
                                          s.status_map["updateRequired"] = true;
                                      });
                                  },
                                  codes::update_required, Phase::Disconnected},
                      RefusalCase{"RemoteUpdateRequired",
                                  [](ConnectTest& fixture) {
                                      fixture.h.with_state([](HostState& s) {
                                          s.status_map["remoteUpdateRequired"] = true;
                                      });
                                  },
                                  codes::update_required, Phase::Disconnected},
                      RefusalCase{"NoSession",
                                  [](ConnectTest& fixture) {
                                      fixture.h.edit_vault([](Vault& v) { v.session.reset(); });
                                  },
                                  codes::sign_in_required, Phase::Connecting},
                      RefusalCase{
                          "ZeroKey",
                          [](ConnectTest& fixture) { fixture.plant_identity(std::nullopt, 0); },
                          codes::invalid_configuration, Phase::Connecting}),
    [](const auto& test) { return std::string(test.param.name); });

class ConnectFilteringTest : public ConnectTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConnectFilteringTest, RulesTravelOnlyWithFilteringOn) {
    const bool filtering = GetParam();
    // The flag is set and the rules are copied out in one step, so the expected list is the one
    // connect starts from.
    const std::vector<RuleInput> rules = h.with_state([&](HostState& state) {
        state.preferences.filtering_enabled = filtering;
        return state.preferences.policy.rules;
    });
    // With an empty list both parameter values would expect the same policy and the test could not
    // tell them apart.
    ASSERT_FALSE(rules.empty());

    ASSERT_TRUE(connect().has_value());

    ASSERT_TRUE(h.service.wait_for_exchanges(1));
    const auto starts = h.service_commands("start");
    ASSERT_EQ(starts.size(), 1u);
    const auto& start = std::get<Command::Start>(starts[0].command->variant);
    EXPECT_EQ(start.filtering_enabled, filtering);
    EXPECT_EQ(start.policy.rules, filtering ? rules : std::vector<RuleInput>{});
}

INSTANTIATE_TEST_SUITE_P(Filtering, ConnectFilteringTest, ::testing::Bool());

// What the service says to a Start, followed by the result and state it must lead to.
struct StartAnswerCase {
    const char* name;
    std::string phase;
    bool connected;
    std::optional<std::string> error;
    ErrorCode expected;  // empty: success
    Phase phase_after;
    // Compared only in the successful cases; for a failed start the test itself demands false.
    bool tunnel_active;
};

class StartAnswerTest : public ConnectTest,
                        public ::testing::WithParamInterface<StartAnswerCase> {};

TEST_P(StartAnswerTest, ServiceWordDecidesTheOutcome) {
    const StartAnswerCase& c = GetParam();
    Reply reply;
    reply.phase = c.phase;
    reply.connected = c.connected;
    reply.version = "0.2.35";
    reply.error = c.error;
    // Queues a prepared body as the answer to "start", so phases and errors can be sent that the
    // fake would not choose by itself.
    h.service.push_fault(
        FakeFault(FakeFaultKind::RawBody, serialize_reply(reply).dump(), 0, {}, "start"));

    const Result<void> result = connect();

    h.with_state([&](HostState& state) {
        EXPECT_EQ(state.phase, c.phase_after);
        if (c.expected.text().empty()) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_TRUE(state.desired_connected);
            EXPECT_EQ(state.tunnel_active, c.tunnel_active);
            // This flag copies the service's connected value, while tunnel_active need not: an
            // answer of "connecting" with connected false still leaves the tunnel active.
            EXPECT_EQ(state.service_connected, c.connected);
        } else {
            EXPECT_EQ(result.error(), c.expected);
            // The service may be up, but the wish is recorded only for a start it confirmed.
            EXPECT_FALSE(state.desired_connected);
            EXPECT_FALSE(state.tunnel_active);
        }
    });
}

// An answer of "disconnected" without an error is a successful result, and the wish to connect
// stays recorded. An unknown phase is refused even with connected true and no error. A known error
// text gives its own code, an unknown one gives invalid_response.
INSTANTIATE_TEST_SUITE_P(
    Answers, StartAnswerTest,
    ::testing::Values(StartAnswerCase{"Connecting", "connecting", false, std::nullopt, ErrorCode(),
                                      Phase::Connecting, true},
                      StartAnswerCase{"Disconnected", "disconnected", false, std::nullopt,
                                      ErrorCode(), Phase::Disconnected, false},
                      StartAnswerCase{"UnknownPhase", "starting", true, std::nullopt,
                                      codes::invalid_response, Phase::Connecting, false},
                      StartAnswerCase{"KnownError", "disconnected", false, "routingFailed",
                                      codes::routing_failed, Phase::Connecting, false},
                      StartAnswerCase{"UnknownError", "disconnected", false, "kaboom",
                                      codes::invalid_response, Phase::Connecting, false}),
    [](const auto& test) { return std::string(test.param.name); });

// A host that believes it is connected or connecting, and how the service reacts to being stopped.
struct StopCase {
    const char* name;
    bool service_present;
    // Decides what an absent service means: a stopped tunnel if nothing is installed, a failure if
    // something is.
    bool helper_installed;
    std::optional<std::string> service_error;
    Phase phase_before;
    ErrorCode expected;  // empty: success
    Phase phase_after;
};

class StopTunnelTest : public ConnectTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTunnelTest, ResetsTrafficOnlyWhenStopped) {
    const StopCase& c = GetParam();
    h.service.set_absent(!c.service_present);
    if (c.service_error) {
        Reply reply;
        // The answer claims to be connected and carries an error too; the error is what
        // stop_tunnel must report.
        reply.phase = "connected";
        reply.connected = true;
        reply.error = c.service_error;
        h.service.push_fault(
            FakeFault(FakeFaultKind::RawBody, serialize_reply(reply).dump(), 0, {}, "stop"));
    }
    // Each value differs from its reset value, so a skipped reset shows up. The empty rule list
    // counts as different because a reset leaves null there.
    const json traffic = {{"statisticsAvailable", true},
                          {"receivedBytes", 10},
                          {"sentBytes", 20},
                          {"appliedRules", json::array()},
                          {"appliedFilteringEnabled", true}};
    h.with_state([&](HostState& state) {
        state.status_map["helperInstalled"] = c.helper_installed;
        state.status_map.update(traffic);
        state.phase = c.phase_before;
        // All three start as true. A successful stop clears the first two and leaves
        // desired_connected alone, so the wish outlives the stop.
        state.tunnel_active = state.service_connected = state.desired_connected = true;
    });

    const Result<void> result = stop_tunnel(h.host(), h.dependencies());

    h.with_state([&](HostState& state) {
        EXPECT_EQ(state.phase, c.phase_after);
        EXPECT_TRUE(state.desired_connected);
        const bool stopped = c.expected.text().empty();
        if (stopped) {
            ASSERT_TRUE(result.has_value()) << result.error();
        } else {
            EXPECT_EQ(result.error(), c.expected);
        }
        EXPECT_EQ(state.tunnel_active, !stopped);
        EXPECT_EQ(state.service_connected, !stopped);
        // After a stop, statisticsAvailable is false, the byte counts 10 and 20 become 0, and the
        // applied settings become null. After a failure the old values must all remain. The keys
        // have to exist in either case, since at() throws for a missing one.
        for (const auto& [key, before] : traffic.items()) {
            const json after = state.status_map.at(key);
            if (!stopped) {
                EXPECT_EQ(after, before) << key;
            } else if (key == "statisticsAvailable") {
                EXPECT_EQ(after, false);
            } else if (key == "receivedBytes" || key == "sentBytes") {
                EXPECT_EQ(after, 0);
            } else {
                EXPECT_EQ(after, nullptr) << key;
            }
        }
    });
}

// A stop during Connecting clears the tunnel flags but keeps that phase, whereas Connected turns
// into Disconnected. An installed service that stays silent, or one that answers with an error,
// leaves phase, flags and traffic as they were.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopTunnelTest,
    ::testing::Values(StopCase{"Connected", true, true, std::nullopt, Phase::Connected, ErrorCode(),
                               Phase::Disconnected},
                      StopCase{"Connecting", true, true, std::nullopt, Phase::Connecting,
                               ErrorCode(), Phase::Connecting},
                      StopCase{"NoServiceInstalled", false, false, std::nullopt, Phase::Connected,
                               ErrorCode(), Phase::Disconnected},
                      StopCase{"InstalledServiceSilent", false, true, std::nullopt,
                               Phase::Connected, codes::service_unavailable, Phase::Connected},
                      StopCase{"ServiceError", true, true, "routingFailed", Phase::Connected,
                               codes::routing_failed, Phase::Connected}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace vpn
