/*
 * Tests two ways of withdrawing access: revoking one device of the account, and ending the session
 * by sign-out or quit. CloudHost supplies a signed-in host with a fake cloud, service and storage,
 * and the tests compare the state in memory with what is stored. Sign-out works in a fixed order:
 * stop the tunnel, save the preferences, then drop the session under the vault lock. The failure
 * tests break one step each and check that later steps did not happen, or that the screen still
 * follows the session.
 */
#include "host/sign_out.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <variant>

#include "host/api_client.h"
#include "support/cloud_host.h"
#include "support/eventually.h"

namespace vpn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CloudHost;
using testing::scripted;

const std::string own_id = "6f1c2a9e-3b1d-4c5e-9f00-112233445566";
const std::string other_id = "0a1b2c3d-4e5f-4061-8272-839495a6b7c8";

// The id must be a valid UUID, since the parse result is used without a check.
Identity identity(const std::string& id) {
    return Identity{*Uuid::parse(id), "key", std::nullopt};
}

struct RevokeCase {
    const char* name;
    std::string revoked;
    std::optional<json> reply;  // none: the fake cloud's own answer
    // A bool is the value returned on success: true if the revoked device was this computer's own,
    // false if it was another one. An ErrorCode means that the call must fail.
    std::variant<bool, ErrorCode> expected;
    // The identity may be dropped only after a confirmed revocation of this very device, so each
    // error case expects it to be kept.
    bool own_identity_kept;
};

class RevokeDeviceTest : public ::testing::TestWithParam<RevokeCase> {
protected:
    CloudHost h;
};

TEST_P(RevokeDeviceTest, ForgetsOnlyThisAccountsRevokedIdentity) {
    const RevokeCase& c = GetParam();
    h.cloud.add_device(CloudHost::user_id, own_id);
    h.cloud.add_device(CloudHost::user_id, other_id);
    h.edit_vault([](Vault& vault) {
        vault.identities[CloudHost::user_id] = identity(own_id);
        // Another account signed in on this computer before and registered the other device.
        vault.identities[7] = identity(other_id);
    });
    // The scripted answer has status 200, so a refusal can only come from checking its content.
    if (c.reply) {
        h.cloud.script("/client/revoke", scripted(200, c.reply->dump()));
    }

    const Result<bool> result = revoke_device(h.host().api(), *Uuid::parse(c.revoked));

    if (const bool* removed = std::get_if<bool>(&c.expected)) {
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result.value(), *removed);
    } else {
        EXPECT_EQ(result.error(), std::get<ErrorCode>(c.expected));
    }
    const Vault vault = h.vault();
    EXPECT_EQ(vault.identities.contains(CloudHost::user_id), c.own_identity_kept);
    // In the case that revokes other_id, account 7 holds exactly that id and still keeps it: the
    // cleanup looks only at the signed-in account's entry.
    EXPECT_TRUE(vault.identities.contains(7));
    // The stored vault must agree with memory, or a restart would bring a revoked identity back.
    EXPECT_EQ(h.stored_vault().identities.contains(CloudHost::user_id), c.own_identity_kept);
    const auto requests = h.cloud.requests();
    ASSERT_FALSE(requests.empty());
    // The last request must name the device that was asked for, also when the answer was refused.
    EXPECT_EQ(requests.back().body, R"({"deviceID":")" + c.revoked + R"("})");
}

// A good answer repeats the id, has the signed-in user 42 as subject and the status revoked. Each
// scripted reply breaks one of these and leaves the others right, so each check is tested by
// itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, RevokeDeviceTest,
    ::testing::Values(RevokeCase{"ThisDevice", own_id, std::nullopt, true, false},
                      RevokeCase{"AnotherDeviceOfTheAccount", other_id, std::nullopt, false, true},
                      RevokeCase{"SubjectOfTheReplyNotTrusted", own_id,
                                 json{{"id", own_id}, {"subject", "7"}, {"status", "revoked"}},
                                 codes::invalid_response, true},
                      RevokeCase{"AnotherDeviceInTheReply", own_id,
                                 json{{"id", other_id}, {"subject", "42"}, {"status", "revoked"}},
                                 codes::invalid_response, true},
                      RevokeCase{"StillActive", own_id,
                                 json{{"id", own_id}, {"subject", "42"}, {"status", "active"}},
                                 codes::invalid_response, true},
                      RevokeCase{"StatusAbsent", own_id, json{{"id", own_id}, {"subject", "42"}},
                                 codes::invalid_response, true}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(RevokeDevice, UnknownDeviceIsTheApisCode) {
    CloudHost h;
    // No device was added to the cloud, so its own answer is an error, and that code reaches the
    // caller unchanged.
    EXPECT_EQ(revoke_device(h.host().api(), *Uuid::parse(own_id)).error(), codes::not_found);
}

class SignOutTest : public ::testing::Test {
protected:
    // Switches on everything that sign-out or quit may clear, so that a field left untouched is
    // noticed.
    void SetUp() override {
        h.with_state([&](HostState& state) {
            state.pending_sign_in = PendingSignIn{"s", "v", "n", {}, false};
            state.desired_connected = true;
            state.tunnel_active = state.service_connected = true;
            state.preferences.desired_connected = true;
            state.preferences.resume_after_update = true;
            state.preferences.pending_promo = "SPRING-2024";
            state.status_map["devices"] = json::array({json{{"id", own_id}}});
            state.phase = Phase::Connected;
            // The stored copy starts out equal to memory; the failure tests can then tell whether
            // it was rewritten.
            ASSERT_TRUE(save_preferences(state.preferences, h.fakes.storage.context).has_value());
        });
    }

    CloudHost h;
};

class SignOutModeTest : public SignOutTest, public ::testing::WithParamInterface<SignOutMode> {};

TEST_P(SignOutModeTest, QuittingKeepsTheSessionAndTheStoredWishes) {
    // Both modes stop the tunnel and drop the pending sign-in. This flag picks the expected value
    // wherever they differ.
    const bool quitting = GetParam() == SignOutMode::Quit;

    ASSERT_TRUE(sign_out_user(h.host(), h.dependencies(), GetParam()).has_value());

    ASSERT_TRUE(h.service.wait_for_exchanges(1));
    EXPECT_EQ(h.service_commands("stop").size(), 1u);
    h.with_state([&](HostState& state) {
        // This is the wish of the running program and is cleared in both modes. The preference of
        // the same name below stays true on quit, so the next start still knows that the user
        // wanted a connection.
        EXPECT_FALSE(state.desired_connected);
        EXPECT_FALSE(state.pending_sign_in.has_value());
        EXPECT_FALSE(state.tunnel_active);
        EXPECT_FALSE(state.preferences.resume_after_update);
        EXPECT_EQ(state.preferences.desired_connected, std::optional<bool>(quitting));
        EXPECT_EQ(state.preferences.pending_promo, quitting ? "SPRING-2024" : "");
        const json& map = state.status_map;
        EXPECT_EQ(map.at("username"), quitting ? json("alice") : json(nullptr));
        EXPECT_EQ(map.at("access"), quitting ? json("active") : json(nullptr));
        EXPECT_EQ(map.at("devices").size(), quitting ? 1u : 0u);
        EXPECT_EQ(state.phase, quitting ? Phase::Disconnected : Phase::SignedOut);
        // Whatever was changed in the preferences must also have been saved.
        EXPECT_EQ(*h.stored_preferences(), state.preferences);
    });
    EXPECT_EQ(h.vault().session.has_value(), quitting);
    EXPECT_EQ(h.stored_vault().session.has_value(), quitting);
    // Only a real sign-out revokes the token at the cloud; after quitting, the stored session must
    // go on working.
    EXPECT_EQ(h.cloud.is_refresh_token_revoked(h.tokens.refresh_token), !quitting);
}

INSTANTIATE_TEST_SUITE_P(Modes, SignOutModeTest,
                         ::testing::Values(SignOutMode::SignOut, SignOutMode::Quit),
                         [](const auto& test) {
                             return test.param == SignOutMode::Quit ? "Quit" : "SignOut";
                         });

TEST_F(SignOutTest, TunnelThatCannotBeStoppedLeavesEverything) {
    h.service.set_absent(true);
    // The tuple holds copies, so it keeps the earlier values after the state lock is released.
    const auto before = h.with_state([](HostState& state) {
        return std::tuple(state.preferences, state.desired_connected, state.status_map);
    });

    // Stopping the tunnel comes first, and its failure ends the sign-out. Otherwise the user would
    // appear signed out while traffic still ran through the tunnel.
    EXPECT_EQ(sign_out_user(h.host(), h.dependencies(), SignOutMode::SignOut).error(),
              codes::service_unavailable);

    h.with_state([&](HostState& state) {
        EXPECT_EQ(std::tuple(state.preferences, state.desired_connected, state.status_map), before);
        EXPECT_TRUE(state.pending_sign_in.has_value());
        EXPECT_EQ(state.phase, Phase::Connected);
    });
    EXPECT_EQ(h.stored_preferences(), std::get<0>(before));
    EXPECT_TRUE(h.vault().session.has_value());
    EXPECT_FALSE(h.cloud.is_refresh_token_revoked(h.tokens.refresh_token));
}

TEST_F(SignOutTest, PreferencesThatCannotBeSavedKeepTheSession) {
    // Breaks the move step of writing a file, so the preferences cannot be saved.
    h.fakes.storage.files.fail(testing::FaultyFileSystem::Step::Move);

    EXPECT_EQ(sign_out_user(h.host(), h.dependencies(), SignOutMode::SignOut).error(),
              codes::storage_unavailable);

    EXPECT_TRUE(h.vault().session.has_value());
    EXPECT_FALSE(h.cloud.is_refresh_token_revoked(h.tokens.refresh_token));
    h.with_state([](HostState& state) {
        // The tunnel was already stopped before the save failed and stays so; the user is still
        // shown as signed in because the session was not touched.
        EXPECT_FALSE(state.tunnel_active);
        EXPECT_EQ(state.status_map.at("username"), "alice");
    });
}

// The session is gone from memory once the vault save failed, so the state must not go on showing
// a signed-in user.
TEST_F(SignOutTest, VaultThatCannotBeSavedStillSignsOutTheScreen) {
    // With protection failing the vault cannot be saved, while the preferences, saved earlier, are
    // not affected.
    h.fakes.storage.protection.set_failing(true);

    EXPECT_EQ(sign_out_user(h.host(), h.dependencies(), SignOutMode::SignOut).error(),
              codes::storage_unavailable);

    EXPECT_FALSE(h.vault().session.has_value());
    // Protection has to work again before the stored vault can be read back.
    h.fakes.storage.protection.set_failing(false);
    // The failed save left the old file in place, so memory and storage differ here.
    EXPECT_TRUE(h.stored_vault().session.has_value());
    h.with_state([](HostState& state) {
        EXPECT_EQ(state.status_map.at("username"), nullptr);
        EXPECT_EQ(state.status_map.at("access"), nullptr);
        EXPECT_EQ(state.status_map.at("devices"), json::array());
        EXPECT_EQ(state.phase, Phase::SignedOut);
    });
    EXPECT_EQ(h.stored_preferences()->desired_connected, std::optional<bool>(false));
}

// A token refresh holds the vault lock across its request. Sign-out must wait for it without
// holding the state lock, or every status render would stall behind the refresh.
TEST_F(SignOutTest, WaitsForARefreshWithoutHoldingTheStateLock) {
    // The hook sets this once it is inside the token request. A promise can be set only once, so
    // the test relies on a single request to that path.
    std::promise<void> refreshing;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    h.cloud.set_hook("/oidc/token", [&](const testing::RecordedRequest&) {
        refreshing.set_value();
        // The limit lets the request go on by itself if the test gives up early; the futures from
        // std::async would otherwise block in their destructors.
        released.wait_for(10s);
    });
    // An hour later the access token is due, so ensure_access_token has to ask the cloud for a new
    // one.
    h.fakes.wall.advance(3600s);

    auto refresh =
        std::async(std::launch::async, [&] { return ensure_access_token(h.host().api()); });
    // From here on the refresh is stuck in its request and holds the vault lock.
    ASSERT_EQ(refreshing.get_future().wait_for(10s), std::future_status::ready);
    auto sign_out = std::async(std::launch::async, [&] {
        return sign_out_user(h.host(), h.dependencies(), SignOutMode::SignOut);
    });

    // Its preferences section done, sign-out now waits for the vault lock.
    bool state_lock_free = false;
    testing::eventually([&] {
        // Only tries the lock, so the polling itself cannot hang. A cleared resume_after_update,
        // which SetUp had set, shows that sign-out is past its preferences step.
        std::unique_lock lock(h.host().state_lock(), std::try_to_lock);
        if (!lock.owns_lock() || h.host().state().preferences.resume_after_update) {
            return false;
        }
        lock.unlock();
        // Gives sign-out time to reach the vault lock; if it kept the state lock while waiting
        // there, the second try would fail.
        std::this_thread::sleep_for(100ms);
        std::unique_lock again(h.host().state_lock(), std::try_to_lock);
        state_lock_free = again.owns_lock();
        // Ends the polling whatever the second try gave, so the result is carried out in
        // state_lock_free.
        return true;
    });
    EXPECT_TRUE(state_lock_free);
    // Sign-out must still be waiting, or the free state lock would prove nothing.
    EXPECT_EQ(sign_out.wait_for(0s), std::future_status::timeout);

    release.set_value();
    ASSERT_EQ(refresh.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(sign_out.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(refresh.get().has_value());
    EXPECT_TRUE(sign_out.get().has_value());
    // The refresh finished first and got new tokens, yet sign-out ran after it and left no session
    // behind.
    EXPECT_FALSE(h.vault().session.has_value());
    EXPECT_EQ(h.with_state([](HostState& state) { return state.phase; }), Phase::SignedOut);
}

}  // namespace
}  // namespace vpn
