/*
 * Drives run_agent_integration_command over fake known folders, registry and broadcaster, with
 * real files below a temporary folder. The fixture fills one context that the calls share, so
 * registry entries and skill folders made by an earlier command are still there for the next, and
 * the order of commands within a test matters. Successful commands are compared with a full status
 * object, failing ones with an error code.
 */
#include "agent/agent_integration.h"

#include <gtest/gtest.h>

#include "support/fake_launcher.h"
#include "support/fake_platform.h"
#include "support/fake_system.h"
#include "support/temp_dir.h"

namespace vpn::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class AgentIntegration : public ::testing::Test {
protected:
    AgentIntegration() {
        folders.set(KnownFolder::LocalAppData, (root / "local").string());
        folders.set(KnownFolder::RoamingAppData, (root / "roaming").string());
        folders.set(KnownFolder::Profile, (root / "home").string());
        // The home folder is not created here, so the skill installs begin with none of it on
        // disk.
        fs::create_directories(root / "local");
        fs::create_directories(install);
        // The tool's file exists but is empty, while vpn-desktop.exe is named below without being
        // created; the tool is found as its sibling.
        testing::write_file(install / "talvo.exe", "");
        context.path.registry = &registry;
        context.path.broadcaster = &broadcaster;
        context.path.executable = [this]() -> Result<fs::path> {
            return install / "vpn-desktop.exe";
        };
        context.path.storage.known_folders = &folders;
    }

    json run(std::string_view target, std::string_view operation) {
        auto answer = run_agent_integration_command(context, target, operation);
        EXPECT_TRUE(answer.has_value()) << target << " " << operation << ": " << answer.error();
        return answer.has_value() ? answer.value() : json();
    }
    std::string skill_path(std::string_view relative) const {
        return (root / "home" / relative).string();
    }

    testing::TempDir root;
    fs::path install = root / "app";
    testing::FakeKnownFolders folders;
    testing::FakeRegistry registry;
    testing::RecordingBroadcaster broadcaster;
    AgentIntegrationContext context;
};

TEST_F(AgentIntegration, CommandsAnswerTheFreshStatus) {
    const std::string cli = (install / "talvo.exe").string();
    // Builds the whole expected answer. The skills are an array, so codex must come before claude.
    auto status = [&](bool cli_installed, const char* codex, const char* claude) {
        return json{{"cliInstalled", cli_installed},
                    {"executable", cli},
                    {"skills",
                     {{{"path", skill_path(".agents/skills/talvovpn")},
                       {"status", codex},
                       {"target", "codex"}},
                      {{"path", skill_path(".claude/skills/talvovpn")},
                       {"status", claude},
                       {"target", "claude"}}}}};
    };
    EXPECT_EQ(run("cli", "status"), status(false, "not_installed", "not_installed"));
    EXPECT_EQ(run("cli", "install"), status(true, "not_installed", "not_installed"));
    EXPECT_EQ(run("claude", "install"), status(true, "not_installed", "installed"));
    // "status" answers whatever the target says.
    EXPECT_EQ(run("anything", "status").dump(), status(true, "not_installed", "installed").dump());
    EXPECT_EQ(run("codex", "install"), status(true, "installed", "installed"));
    // Taking the command-line entry away leaves both skills as they are.
    EXPECT_EQ(run("cli", "remove"), status(false, "installed", "installed"));
    EXPECT_EQ(run("claude", "remove"), status(false, "installed", "not_installed"));
}

TEST_F(AgentIntegration, FailuresAreTheCodeOfTheStepThatFailed) {
    auto expect = [&](std::string_view target, std::string_view operation, ErrorCode code) {
        auto answer = run_agent_integration_command(context, target, operation);
        ASSERT_TRUE(answer.is_error()) << target << " " << operation;
        EXPECT_EQ(answer.error(), code) << target << " " << operation;
    };
    expect("cli", "enable", install_codes::invalid_arguments);
    expect("browser", "install", install_codes::invalid_arguments);

    fs::create_directories(root / "home" / ".claude" / "skills");
    // A plain file stands where the skill would be installed, and install reports a conflict
    // instead of replacing it.
    testing::write_file(root / "home" / ".claude" / "skills" / "talvovpn", "a file of my own");
    expect("claude", "install", install_codes::skill_conflict);
    // Another folder is already recorded as the Path entry, so install refuses rather than take it
    // over.
    registry.put(agent_key, path_entry_value_name, RegistryType::sz,
                 registry_string_bytes("/somewhere/else"));
    expect("cli", "install", install_codes::cli_conflict);

    // The lookup's own storage_unavailable is replaced by cli_unavailable. This failing lookup
    // stays in place for the rest of the test.
    context.path.executable = []() -> Result<fs::path> { return vpn::codes::storage_unavailable; };
    expect("codex", "install", install_codes::cli_unavailable);
    expect("codex", "status", install_codes::cli_unavailable);

    // Both the profile and the executable now fail, and the home error is the one reported.
    testing::FakeKnownFolders no_profile;
    context.path.storage.known_folders = &no_profile;
    expect("codex", "status", install_codes::home_unavailable);
    // The byte 0xFF cannot occur in UTF-8, so a profile path holding it is refused like a missing
    // one.
    no_profile.set(KnownFolder::Profile, "/home/\xff");
    expect("codex", "install", install_codes::home_unavailable);
}

}  // namespace
}  // namespace vpn::agent
