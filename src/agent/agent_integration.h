#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/agent_path.h"
#include "agent/skill_installer.h"
#include "base/result.h"

namespace vpn::agent {

// What the settings window's Agents tab and the uninstall clean-up reach outside the process.
struct AgentIntegrationContext {
    // Its storage's known folders also give the profile folder.
    AgentPathContext path;
    SkillContext skills = SkillContext::system();
};

// The user's profile folder; "home_unavailable" when it is unknown or not valid text.
Result<std::filesystem::path> resolve_profile_folder(KnownFolders& folders);

// {"cliInstalled", "executable", "skills": [codex, claude]}, keys sorted. An error of either
// skill is the error of the whole report.
Result<nlohmann::json> report_agent_integration_status(const AgentIntegrationContext& context);

// "install" or "remove" for "cli", "codex" or "claude", then the fresh status; "status" for any
// target is the status alone. Anything else is "invalid_arguments".
Result<nlohmann::json> run_agent_integration_command(const AgentIntegrationContext& context,
                                                     std::string_view target,
                                                     std::string_view operation);

}  // namespace vpn::agent
