/*
 * Runs refresh_account, fetch_devices and redeem_promo against a scripted or simulated cloud and
 * checks what each leaves in the host's state, on disk and on the wire. The shared fixture first
 * puts marker values into status_map, so a test can tell a stored reply from one that was refused.
 * Each test then prepares the reply, makes one call and reads the state back through with_state.
 * Preparation has to come first, because a call sends its request and applies the reply before it
 * returns. Most behaviour is laid out in value tables, with one row for each kind of reply or
 * starting phase.
 */
#include "host/account.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_writer.h"
#include "support/cloud_host.h"

namespace vpn {
namespace {

using nlohmann::json;
using testing::CloudHost;
using testing::scripted;

// Kept in lower case because the devices test sends this id in upper case with braces around it
// and expects exactly this form back.
const std::string own_id = "6f1c2a9e-3b1d-4c5e-9f00-112233445566";
const std::string other_id = "0a1b2c3d-4e5f-4061-8272-839495a6b7c8";

class AccountTest : public ::testing::Test {
protected:
    // The markers differ from what any reply in these tests carries: after a refused reply
    // grantExpiresAt is still 1 and the list still holds "old", while an accepted one replaces
    // them.
    void SetUp() override {
        h.with_state([](HostState& state) {
            state.status_map["grantExpiresAt"] = 1;
            state.status_map["deviceLimit"] = 1;
            state.status_map["devices"] = json::array({json{{"id", "old"}}});
        });
    }

    CloudHost h;
};

// One reply of the account endpoint and its outcome. The body is sent as its JSON text, so the
// types count: the number 42 and the string "42" are different subjects.
struct AccountReplyCase {
    const char* name;
    int status;
    json body;
    ErrorCode expected;  // empty: success
};

class AccountReplyTest : public AccountTest,
                         public ::testing::WithParamInterface<AccountReplyCase> {};

TEST_P(AccountReplyTest, OnlyThisUsersAccountIsCopied) {
    const AccountReplyCase& c = GetParam();
    h.cloud.script("/client/account", scripted(c.status, c.body.dump()));
    // A clock value of this test's own, 1'799'997'000, shows that last_account_refresh is taken
    // from the wall clock in whole seconds.
    h.fakes.wall.set_unix_seconds(1'800'000'000 - 3000);

    const Result<void> result = refresh_account(h.host(), h.dependencies());

    h.with_state([&](HostState& state) {
        const json& map = state.status_map;
        if (c.expected.text().empty()) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(map.at("access"), c.body.at("access"));
            // A field missing from the reply is stored as null and does not keep its old value: in
            // the "Bare" case the marker 1 has to become null.
            EXPECT_EQ(map.at("grantExpiresAt"), c.body.value("grantExpiresAt", json(nullptr)));
            EXPECT_EQ(map.at("deviceLimit"), c.body.value("deviceLimit", json(nullptr)));
            EXPECT_EQ(state.last_account_refresh, 1'800'000'000u - 3000);
        } else {
            EXPECT_EQ(result.error(), c.expected);
            // Some refused replies say "active" too, so access alone would not show that they were
            // dropped. The marker does: storing "SubjectPadded", which has no grantExpiresAt,
            // would have turned the 1 into null.
            EXPECT_EQ(map.at("access"), "active");
            EXPECT_EQ(map.at("grantExpiresAt"), 1);
            EXPECT_EQ(state.last_account_refresh, 0u);
        }
    });
}

// The subject has to be the string "42" exactly: a number, a leading zero or another user's id
// makes the reply invalid. Access has to be present and is case-sensitive. An invalid reply is
// refused whole, while a 403 passes on the code from its body.
INSTANTIATE_TEST_SUITE_P(
    Replies, AccountReplyTest,
    ::testing::Values(
        AccountReplyCase{"Full",
                         200,
                         {{"subject", "42"},
                          {"access", "paused"},
                          {"grantExpiresAt", "2030-01-01"},
                          {"deviceLimit", {{"max", 5}}},
                          {"unknown", true}},
                         ErrorCode()},
        AccountReplyCase{
            "Bare", 200, {{"subject", "42"}, {"access", "invite_required"}}, ErrorCode()},
        AccountReplyCase{
            "SubjectNumber", 200, {{"subject", 42}, {"access", "active"}}, codes::invalid_response},
        AccountReplyCase{"SubjectPadded",
                         200,
                         {{"subject", "042"}, {"access", "active"}},
                         codes::invalid_response},
        AccountReplyCase{"ForeignSubject",
                         200,
                         {{"subject", "7"}, {"access", "active"}},
                         codes::invalid_response},
        AccountReplyCase{
            "AccessCase", 200, {{"subject", "42"}, {"access", "Active"}}, codes::invalid_response},
        AccountReplyCase{"AccessAbsent", 200, {{"subject", "42"}}, codes::invalid_response},
        AccountReplyCase{"Array", 200, json::array(), codes::invalid_response},
        AccountReplyCase{"Suspended", 403, {{"code", "suspended"}}, codes::suspended}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(AccountTest, RefreshOverlappedByACancellingOperationStoresNothing) {
    h.cloud.set_account_fields(CloudHost::user_id, {{"access", "expired"}});
    // The hook raises the revision while the request is under way, as a cancelling operation
    // would. The refresh then finds a revision other than the one it started with and has to give
    // up its reply.
    h.cloud.set_hook("/client/account",
                     [&](const testing::RecordedRequest&) { ++h.host().revision_counter(); });

    EXPECT_EQ(refresh_account(h.host(), h.dependencies()).error(), codes::cancelled);

    h.with_state([](HostState& state) {
        // The reply was valid and said "expired", so "active" here means that it was thrown away
        // and not merely late.
        EXPECT_EQ(state.status_map.at("access"), "active");
        EXPECT_EQ(state.last_account_refresh, 0u);
    });
}

// The phase and service state before a refresh, the access the cloud reports, and the phase that
// has to follow.
struct PhaseCase {
    const char* name;
    Phase before;
    const char* access;
    bool service_connected;
    Phase after;
};

class AccountPhaseTest : public AccountTest, public ::testing::WithParamInterface<PhaseCase> {};

TEST_P(AccountPhaseTest, RecomputesWithoutUndoingWorkUnderWay) {
    const PhaseCase& c = GetParam();
    h.cloud.set_account_fields(CloudHost::user_id, {{"access", c.access}});
    h.with_state([&](HostState& state) {
        state.phase = c.before;
        state.service_connected = c.service_connected;
    });

    // The refresh succeeds in all of these cases, also where access is lost: "paused" and
    // "expired" are answers, not errors.
    ASSERT_TRUE(refresh_account(h.host(), h.dependencies()).has_value());

    EXPECT_EQ(h.with_state([](HostState& state) { return state.phase; }), c.after);
}

// Access and service state decide together. Connecting with active access stays as it is until
// service_connected is true, then becomes Connected. Lost access moves Connecting and Connected to
// Access, the latter even while the service is connected. SigningIn, Updating and Restarting keep
// their phase even when access is paused, since the work under way owns it. Regained access leads
// to Disconnected and does not connect by itself.
INSTANTIATE_TEST_SUITE_P(
    Phases, AccountPhaseTest,
    ::testing::Values(
        PhaseCase{"ConnectingStays", Phase::Connecting, "active", false, Phase::Connecting},
        PhaseCase{"DisconnectingStays", Phase::Disconnecting, "active", false,
                  Phase::Disconnecting},
        PhaseCase{"ConnectingLosesAccess", Phase::Connecting, "paused", false, Phase::Access},
        PhaseCase{"ConnectingReachedTheService", Phase::Connecting, "active", true,
                  Phase::Connected},
        PhaseCase{"SigningInUntouched", Phase::SigningIn, "paused", false, Phase::SigningIn},
        PhaseCase{"UpdatingUntouched", Phase::Updating, "paused", false, Phase::Updating},
        PhaseCase{"RestartingUntouched", Phase::Restarting, "paused", false, Phase::Restarting},
        PhaseCase{"AccessRegained", Phase::Access, "active", false, Phase::Disconnected},
        PhaseCase{"ConnectedLosesAccess", Phase::Connected, "expired", true, Phase::Access}),
    [](const auto& test) { return std::string(test.param.name); });

// Values in extra win over the defaults, because update overwrites existing keys. That is how a
// case gives a device the foreign subject "7".
json device_json(const std::string& id, json extra = json::object()) {
    json device = {{"id", id}, {"subject", "42"}};
    device.update(extra);
    return device;
}

TEST_F(AccountTest, DevicesKeepReplyOrderAndMarkThisComputer) {
    h.edit_vault([](Vault& vault) {
        vault.identities[CloudHost::user_id] = Identity{*Uuid::parse(own_id), "key", std::nullopt};
        // Another account's identity on this computer names the other device: not ours.
        vault.identities[7] = Identity{*Uuid::parse(other_id), "key", std::nullopt};
    });
    std::string upper = own_id;
    for (char& c : upper) {
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char can hold.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // This computer's device comes second, so the test would notice a list sorted with the current
    // one first. The markup in one name and the number in the other have to come through
    // unchanged.
    const json reply = json::array({device_json(other_id, {{"name", "<b>Laptop</b>"},
                                                           {"status", "active"},
                                                           {"enforcement", {{"mode", "strict"}}},
                                                           {"lastHandshakeAt", 5},
                                                           {"publicKey", "ignored"}}),
                                    device_json("{" + upper + "}", {{"name", 12}})});
    h.cloud.script("/client/devices", scripted(200, reply.dump()));

    ASSERT_TRUE(fetch_devices(h.host(), h.dependencies()).has_value());

    const json devices = h.with_state([](HostState& state) { return state.status_map["devices"]; });
    // The expected text fixes the whole shape: publicKey is dropped, absent fields become null,
    // and the id loses its braces and upper case. Only the identity stored for user 42 makes a
    // device current, so other_id stays false although user 7 has it on this computer.
    EXPECT_EQ(write_json_compact(devices),
              R"([{"current":false,"enforcement":{"mode":"strict"},"id":")" + other_id +
                  R"(","lastHandshakeAt":5,"name":"<b>Laptop</b>","status":"active"},)"
                  R"({"current":true,"enforcement":null,"id":")" +
                  own_id + R"(","lastHandshakeAt":null,"name":12,"status":null}])");
}

TEST_F(AccountTest, DevicesOfTheFakeCloudCarryTheirValues) {
    h.cloud.add_device(CloudHost::user_id, own_id,
                       {{"name", "Office"}, {"enforcement", "limited"}, {"status", "revoked"}});
    // A device of user 7, which must not show up in the list of user 42.
    h.cloud.add_device(7, other_id);

    ASSERT_TRUE(fetch_devices(h.host(), h.dependencies()).has_value());

    const json devices = h.with_state([](HostState& state) { return state.status_map["devices"]; });
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["name"], "Office");
    EXPECT_EQ(devices[0]["enforcement"], "limited");
    EXPECT_EQ(devices[0]["status"], "revoked");
    // The id is own_id, but this test stores no identity in the vault, so nothing marks the device
    // as this computer.
    EXPECT_EQ(devices[0]["current"], false);
}

struct DevicesCase {
    const char* name;
    json body;
    bool accepted;
};

// Builds distinct, well-formed ids by padding the index to twelve digits: 7 gives 000000000007 and
// 100 gives 000000000100.
json many_devices(std::size_t count) {
    json list = json::array();
    for (std::size_t i = 0; i < count; ++i) {
        const std::string digits = std::to_string(i);
        list.push_back(device_json("00000000-0000-4000-8000-" +
                                   std::string(12 - digits.size(), '0') + digits));
    }
    return list;
}

// Puts the odd element last, behind valid ones, so storing devices one by one while checking them
// would leave a partial list and fail the test.
json with_element(json list, json element) {
    list.push_back(std::move(element));
    return list;
}

class DevicesReplyTest : public AccountTest, public ::testing::WithParamInterface<DevicesCase> {};

TEST_P(DevicesReplyTest, OneBadElementRejectsTheWholeList) {
    const DevicesCase& c = GetParam();
    h.cloud.script("/client/devices", scripted(200, c.body.dump()));

    const Result<void> result = fetch_devices(h.host(), h.dependencies());

    const json devices = h.with_state([](HostState& state) { return state.status_map["devices"]; });
    if (c.accepted) {
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(devices.size(), c.body.size());
    } else {
        EXPECT_EQ(result.error(), codes::invalid_response);
        // The earlier list has to survive whole, without any of the valid devices that came before
        // the bad one.
        EXPECT_EQ(devices, json::array({json{{"id", "old"}}}));
    }
}

// The limit is inclusive: 100 devices pass and 101 are refused, not cut short. An empty array is a
// valid answer and replaces the old list, while an array wrapped in an object is refused.
INSTANTIATE_TEST_SUITE_P(
    Replies, DevicesReplyTest,
    ::testing::Values(
        DevicesCase{"Empty", json::array(), true}, DevicesCase{"Hundred", many_devices(100), true},
        DevicesCase{"HundredAndOne", many_devices(101), false},
        DevicesCase{"Object", {{"devices", json::array()}}, false},
        DevicesCase{"ForeignSubject",
                    with_element(many_devices(2), device_json(own_id, {{"subject", "7"}})), false},
        DevicesCase{"BadId", with_element(many_devices(2), device_json("not-a-uuid")), false},
        DevicesCase{"NotAnObject", with_element(many_devices(1), json("device")), false}),
    [](const auto& test) { return std::string(test.param.name); });

struct PromoCase {
    const char* name;
    std::string pending;
    std::optional<std::pair<int, json>> reply;  // none: the fake's own answer
    bool save_fails;
    ErrorCode expected;  // empty: success
    // Speaks of the code in memory. The copy on disk can differ, as it does when the save fails.
    bool cleared;
};

class PromoTest : public AccountTest, public ::testing::WithParamInterface<PromoCase> {};

TEST_P(PromoTest, CodeIsClearedOnlyOnceRedeemed) {
    const PromoCase& c = GetParam();
    // The fake knows this code alone, so "AUTUMN-2024" is refused by the fake's own logic, without
    // a scripted reply.
    h.cloud.add_promo_code("SPRING-2024");
    if (c.reply) {
        h.cloud.script("/client/promo/redeem", scripted(c.reply->first, c.reply->second.dump()));
    }
    h.with_state([&](HostState& state) {
        state.preferences.pending_promo = c.pending;
        // The code goes to disk as well as into memory, because the test later compares the two
        // separately.
        ASSERT_TRUE(save_preferences(state.preferences, h.fakes.storage.context).has_value());
    });
    if (c.save_fails) {
        // Only once the request is under way: the token check saves the vault before it.
        h.cloud.set_hook("/client/promo/redeem", [&](const testing::RecordedRequest&) {
            h.fakes.storage.files.fail(testing::FaultyFileSystem::Step::Move);
        });
    }

    const Result<void> result = redeem_promo(h.host(), h.dependencies());

    if (c.expected.text().empty()) {
        ASSERT_TRUE(result.has_value()) << result.error();
    } else {
        EXPECT_EQ(result.error(), c.expected);
    }
    const std::string left = c.cleared ? "" : c.pending;
    EXPECT_EQ(h.with_state([](HostState& state) { return state.preferences.pending_promo; }), left);
    // A failed save leaves the code on disk, so it is tried again after a restart.
    EXPECT_EQ(h.stored_preferences()->pending_promo, c.save_fails ? c.pending : left);
    const auto requests = h.cloud.requests();
    if (c.pending.empty()) {
        EXPECT_TRUE(requests.empty());
    } else {
        // Exactly one request also means that a refused code is not sent again within the same
        // call.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].body, R"({"code":")" + c.pending + R"("})");
    }
    // The account of the reply is not stored here.
    EXPECT_EQ(h.with_state([](HostState& state) { return state.status_map["grantExpiresAt"]; }), 1);
}

// A refusal keeps the code, even when it says the code was already redeemed. So does a 200 whose
// subject is another user, since it does not prove that this account got the benefit.
INSTANTIATE_TEST_SUITE_P(
    Codes, PromoTest,
    ::testing::Values(PromoCase{"NothingPending", "", std::nullopt, false, ErrorCode(), true},
                      PromoCase{"Redeemed", "SPRING-2024", std::nullopt, false, ErrorCode(), true},
                      PromoCase{"Unknown", "AUTUMN-2024", std::nullopt, false, codes::promo_invalid,
                                false},
                      PromoCase{"AlreadyRedeemed", "SPRING-2024",
                                std::pair{409, json{{"code", "promo_already_redeemed"}}}, false,
                                codes::promo_already_redeemed, false},
                      PromoCase{"ForeignAccount", "SPRING-2024",
                                std::pair{200, json{{"subject", "7"}, {"access", "active"}}}, false,
                                codes::invalid_response, false},
                      PromoCase{"SaveFails", "SPRING-2024", std::nullopt, true,
                                codes::storage_unavailable, true}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace vpn
