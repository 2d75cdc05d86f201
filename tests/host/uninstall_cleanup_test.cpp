/*
 * Runs the uninstall clean-up against a fake cloud, a fake registry and a test storage folder,
 * then checks its exit code, what stays on disk and which requests went out. The fixture wires
 * these into one context, whose HTTP client goes over a curl transport to the fake cloud. Each
 * test plants state, calls the clean-up and reads the same fakes back. The request log and the
 * registry live as long as the fixture, so a second run in one test meets what the first one left.
 */
#include "host/uninstall_cleanup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "domain/preferences.h"
#include "support/fake_launcher.h"
#include "support/fake_operator_api.h"
#include "support/storage_fixture.h"

namespace vpn {
namespace {

using namespace std::chrono_literals;
using testing::FakeOperatorApi;
using testing::FakeRegistry;
using testing::StorageFixture;

constexpr std::uint64_t user_id = 42;
// Has to be a well-formed UUID, because plant_files dereferences the parse result directly.
const char* const device_id = "6f1c2a9e-3b1d-4c5e-9f00-112233445566";

class UninstallCleanupTest : public ::testing::Test {
public:
    UninstallCleanupTest() {
        cloud.add_user(user_id, "alice");
        context.storage = storage.context;
        context.protection = &storage.protection;
        context.registry = &registry;
        // Captures the fixture by pointer, so the client reaches this test's cloud and saves
        // credentials to the same folder the clean-up deletes from.
        context.build_client = [this](Vault vault) -> Result<std::unique_ptr<ApiClient>> {
            ApiClientDependencies api;
            api.transport = make_curl_transport(cloud.transport_config()).release_value();
            api.endpoints = cloud.endpoints();
            api.save_credentials = [this](const Vault& saved) {
                return save_credentials(saved, storage.context, storage.protection);
            };
            api.record_event = [](HostEvent) {};
            api.trace_id = [] { return std::optional<Uuid>(); };
            api.wall = &system_wall_clock();
            api.monotonic = &system_monotonic_clock();
            api.random = &system_random();
            api.revoke_timeout = 2s;
            return build_http_client(std::move(vault), std::move(api));
        };
        registry.put(run_key_path, run_value_name, RegistryType::sz,
                     registry_string_bytes("\"/opt/TalvoVPN/vpn-desktop.exe\" --background"));
    }

    // Both stored files and a journal, with a vault signed in (and this device's identity).
    void plant_files(bool session, bool identity) {
        // With both flags false an empty vault is still saved, so the credentials file exists in
        // that case too and its deletion can be checked.
        Vault vault;
        if (session) {
            auto tokens = cloud.issue_tokens(user_id);
            vault.session = Session{user_id, "alice", tokens.access_token, tokens.refresh_token,
                                    system_wall_clock().unix_seconds() + 3600};
        }
        if (identity) {
            // The device goes into the vault and into the cloud under the same user, so the two
            // sides agree on what is to be revoked.
            vault.identities[user_id] = Identity{*Uuid::parse(device_id), "key", std::nullopt};
            cloud.add_device(user_id, device_id);
        }
        std::filesystem::create_directories(storage.app_dir() / "logs");
        // A gtest ASSERT needs a function returning void and leaves only this helper; the calling
        // test runs on.
        ASSERT_TRUE(save_credentials(vault, storage.context, storage.protection).has_value());
        storage.put(std::string(preferences_file_name), "{}");
        storage.put("logs/runtime.jsonl", "{}\n");
    }
    std::vector<std::string> requested_paths() const {
        std::vector<std::string> out;
        for (const auto& request : cloud.requests()) {
            out.push_back(request.path);
        }
        return out;
    }
    bool exists(const std::string& name) const {
        return std::filesystem::exists(storage.file(name));
    }

    StorageFixture storage;
    FakeOperatorApi cloud;
    FakeRegistry registry;
    UninstallCleanupContext context;
};

TEST_F(UninstallCleanupTest, RevokesWhatTheVaultHoldsAndDeletesBothFiles) {
    struct Case {
        const char* name;
        bool session;
        bool identity;
        std::vector<std::string> requests;
    };
    const std::vector<Case> cases = {
        {"no session: no request", false, false, {}},
        {"session without identity: token only", true, false, {"/oidc/revoke"}},
        {"session and identity: device, then token",
         true,
         true,
         {"/client/revoke", "/oidc/revoke"}},
    };
    // The run value is put only in the constructor. The first pass removes it, so the later passes
    // also show that an absent value still ends in done.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plant_files(c.session, c.identity);
        // Taken after planting, because the log keeps growing. The third case starts with the
        // second one's /oidc/revoke already in it, and erasing that prefix leaves its own two
        // requests, compared in order.
        const std::size_t before = cloud.requests().size();
        EXPECT_EQ(clean_up_for_uninstall(context), cleanup_exit::done);
        std::vector<std::string> paths = requested_paths();
        paths.erase(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(paths, c.requests);
        EXPECT_FALSE(exists(std::string(credentials_file_name)));
        EXPECT_FALSE(exists(std::string(preferences_file_name)));
        EXPECT_TRUE(exists("logs/runtime.jsonl"));
        EXPECT_FALSE(registry.value(run_key_path, run_value_name).has_value());
    }
}

TEST_F(UninstallCleanupTest, UnreadableVaultOrAbsentFolderStillCleansUp) {
    storage.put(std::string(credentials_file_name), "not a protected vault");
    storage.put(std::string(preferences_file_name), "{}");
    // No session can be read from this text, so nothing is revoked, yet the run counts as done and
    // the preferences still go.
    EXPECT_EQ(clean_up_for_uninstall(context), cleanup_exit::done);
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_FALSE(exists(std::string(preferences_file_name)));

    // A folder that never existed is not created for the clean-up.
    std::filesystem::remove_all(storage.app_dir());
    EXPECT_EQ(clean_up_for_uninstall(context), cleanup_exit::done);
    EXPECT_FALSE(std::filesystem::exists(storage.app_dir()));
}

TEST_F(UninstallCleanupTest, AHangingApiIsGivenUpAtTheLimitAndTheTokenIsStillRevoked) {
    plant_files(true, true);
    testing::ScriptedReply hang = testing::scripted(200, "{}");
    // Far beyond both time limits: 0.3 s for the revoke limit plus 2 s for the token request stays
    // well under the 10 s bound below, while waiting for this reply would not.
    hang.delay = 30s;
    cloud.script("/client/revoke", hang);
    context.revoke_limit = 300ms;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(clean_up_for_uninstall(context), cleanup_exit::done);
    // The limit plus the token request's own time-out, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(cloud.count("/oidc/revoke"), 1u);
    EXPECT_FALSE(exists(std::string(credentials_file_name)));
}

// The blocks share one fixture, so each has to undo its fault before the next one starts;
// otherwise the earlier exit code would come back.
TEST_F(UninstallCleanupTest, ExitCodesNameTheLocalStepThatFailed) {
    // The login start cannot be removed: 2, and nothing is deleted.
    plant_files(false, false);
    registry.fail(FakeRegistry::Call::delete_value);
    EXPECT_EQ(clean_up_for_uninstall(context), cleanup_exit::login_start_kept);
    EXPECT_TRUE(exists(std::string(credentials_file_name)));
    EXPECT_TRUE(exists(std::string(preferences_file_name)));
    FakeRegistry working;
    // Replaces the failing registry for the rest of the test. It holds no run value, which the
    // clean-up accepts.
    context.registry = &working;

    // The product folder is a link: 4, and the files it points at stay.
    const auto real = storage.root.path() / "elsewhere";
    // The files move along with the folder, and the link then takes its old name, so the usual
    // path still leads to them.
    std::filesystem::rename(storage.app_dir(), real);
    std::filesystem::create_directory_symlink(real, storage.app_dir());
    EXPECT_EQ(clean_up_for_uninstall(context), cleanup_exit::folder_not_plain);
    EXPECT_TRUE(std::filesystem::exists(real / std::string(credentials_file_name)));
    // Removes the link itself and not the folder behind it. It has to come before the rename,
    // which needs the name free.
    std::filesystem::remove(storage.app_dir());
    std::filesystem::rename(real, storage.app_dir());

    // credentials.bin cannot be deleted: 5, and preferences.json is not attempted.
    std::filesystem::remove(storage.file(std::string(credentials_file_name)));
    // A directory with something in it cannot be removed by a plain file delete, so this forces
    // the failure without changing permissions.
    std::filesystem::create_directories(storage.file(std::string(credentials_file_name)) / "x");
    EXPECT_EQ(clean_up_for_uninstall(context), cleanup_exit::file_not_deleted);
    EXPECT_TRUE(exists(std::string(preferences_file_name)));

    // No LocalAppData: 3.
    testing::FakeKnownFolders none;
    // Comes last, since the context no longer leads to the planted folder after this.
    context.storage.known_folders = &none;
    EXPECT_EQ(clean_up_for_uninstall(context), cleanup_exit::no_local_folder);
}

}  // namespace
}  // namespace vpn
