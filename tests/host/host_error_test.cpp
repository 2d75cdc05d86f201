/*
 * Applies error codes to a signed-in host and checks that three places agree afterwards: the state
 * in memory, the vault held by the API client, and the files on disk. SetUp gives the host a
 * session, a pending sign-in, a wish to be connected and an old error, so that whatever a code
 * clears or keeps can be seen. The parameterised test covers the codes with working storage, and
 * the last test covers sign-out when saving fails.
 */
#include "host/host_error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "domain/preferences.h"
#include "host/api_client.h"
#include "support/host_fakes.h"

namespace vpn {
namespace {

using nlohmann::json;
using testing::FakeHostDependencies;
using testing::FaultyFileSystem;

struct ErrorCase {
    ErrorCode code;
    json stored_error;
    bool signs_out;
    bool drops_pending_sign_in;
};

class ApplyHostErrorTest : public ::testing::TestWithParam<ErrorCase> {
protected:
    void SetUp() override {
        fakes.save_vault(testing::signed_in_vault());
        // Vault and preferences must be on disk before load_host, which reads them. Both flags are
        // set to true because sign-out has to turn them off.
        Preferences preferences = make_default_preferences(fakes.languages);
        preferences.desired_connected = true;
        preferences.resume_after_update = true;
        ASSERT_TRUE(save_preferences(preferences, fakes.storage.context).has_value());
        host = fakes.load_host();

        // Held until SetUp returns, so the test bodies can take the same lock afterwards.
        std::lock_guard lock(host->state_lock());
        HostState& state = host->state();
        state.pending_sign_in = PendingSignIn{"s", "v", "n", {}, false};
        state.desired_connected = true;
        // A transitional phase that the recomputation must replace.
        state.phase = Phase::Connecting;
        state.status_map["access"] = "active";
        state.status_map["devices"] = json::array({json{{"id", "d1"}}});
        state.status_map["error"] = "serviceUnavailable";
    }

    // Reads the file again instead of asking the host, so it shows what was really saved. A file
    // that cannot be loaded gives nullopt.
    std::optional<Preferences> stored_preferences() {
        auto loaded = load_preferences(fakes.storage.file(std::string(preferences_file_name)),
                                       fakes.languages);
        if (loaded.is_error()) {
            return std::nullopt;
        }
        return loaded.value();
    }

    FakeHostDependencies fakes;
    std::shared_ptr<Host> host;
};

TEST_P(ApplyHostErrorTest, RecordsTheCodeAndSignsOutOnlyForSignInRequired) {
    const ErrorCase& c = GetParam();
    apply_host_error(*host, fakes.dependencies(), c.code);

    std::lock_guard lock(host->state_lock());
    const HostState& state = host->state();
    const json& map = state.status_map;
    // The code replaces the old "serviceUnavailable". For cancelled the new value is null, so a
    // cancellation clears the error.
    EXPECT_EQ(map.at("error"), c.stored_error);
    EXPECT_EQ(state.pending_sign_in.has_value(), !c.drops_pending_sign_in);
    EXPECT_EQ(host->api().lock_vault()->session.has_value(), !c.signs_out);
    auto stored = stored_preferences();
    ASSERT_TRUE(stored.has_value());
    if (c.signs_out) {
        EXPECT_EQ(map.at("username"), nullptr);
        EXPECT_EQ(map.at("access"), nullptr);
        EXPECT_EQ(map.at("devices"), json::array());
        EXPECT_FALSE(state.desired_connected);
        EXPECT_EQ(state.phase, Phase::SignedOut);
        // An explicit false, not an absent value: at the next start an absent value would still
        // allow an automatic connection.
        EXPECT_EQ(stored->desired_connected, std::optional<bool>(false));
        EXPECT_FALSE(stored->resume_after_update);
        // The forgotten session is gone from the disk too.
        auto reloaded = fakes.load_host();
        EXPECT_FALSE(reloaded->api().lock_vault()->session.has_value());
    } else {
        EXPECT_EQ(map.at("username"), "alice");
        EXPECT_EQ(map.at("access"), "active");
        EXPECT_EQ(map.at("devices").size(), 1u);
        EXPECT_TRUE(state.desired_connected);
        // Signed in with access but no service yet.
        EXPECT_EQ(state.phase, Phase::Setup);
        EXPECT_EQ(stored->desired_connected, std::optional<bool>(true));
        EXPECT_TRUE(stored->resume_after_update);
    }
}

// Only signInRequired ends the session. A sign-in that timed out drops the pending attempt but
// keeps the session, and the other two codes leave both alone. The code's text becomes the test
// name, so it must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Codes, ApplyHostErrorTest,
    ::testing::Values(ErrorCase{codes::cancelled, json(nullptr), false, false},
                      ErrorCase{codes::sign_in_required, json("signInRequired"), true, true},
                      ErrorCase{codes::authentication_timed_out, json("authenticationTimedOut"),
                                false, true},
                      ErrorCase{codes::device_limit, json("device_limit"), false, false}),
    [](const auto& test) { return std::string(test.param.code.text()); });

// Runs without a parameter, so neither this body nor SetUp may call GetParam().
TEST_F(ApplyHostErrorTest, FailedSavesAreIgnoredAndTheStateInMemoryStays) {
    // Set after SetUp, whose own saves must succeed. The failing move leaves the earlier
    // preferences file in place.
    fakes.storage.files.fail(FaultyFileSystem::Step::Move);
    apply_host_error(*host, fakes.dependencies(), codes::sign_in_required);

    {
        std::lock_guard lock(host->state_lock());
        const HostState& state = host->state();
        EXPECT_EQ(state.status_map.at("error"), "signInRequired");
        EXPECT_EQ(state.preferences.desired_connected, std::optional<bool>(false));
        EXPECT_FALSE(state.preferences.resume_after_update);
        EXPECT_EQ(state.phase, Phase::SignedOut);
    }
    EXPECT_FALSE(host->api().lock_vault()->session.has_value());
    auto stored = stored_preferences();
    ASSERT_TRUE(stored.has_value());
    // Memory says false while the file still says true, because the save never replaced it.
    EXPECT_EQ(stored->desired_connected, std::optional<bool>(true));
}

}  // namespace
}  // namespace vpn
