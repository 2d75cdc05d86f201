/*
 * Reports whether the agent command-line tool and the "codex" and "claude" skills are installed,
 * and installs or removes one of them on request. Each accepted request first resolves the profile
 * folder and the CLI path. A change ends by building the same report that a status query returns,
 * so the caller sees the state read afterwards.
 */
#include "agent/agent_integration.h"

#include "base/unicode.h"
#include "domain/app_folders.h"

namespace vpn::agent {
namespace {

namespace codes = install_codes;

struct Locations {
    std::filesystem::path profile;
    std::string cli_path;
};

Result<Locations> locate(const AgentIntegrationContext& context) {
    auto profile = TRY(resolve_profile_folder(*context.path.storage.known_folders));
    auto cli_path = TRY(resolve_agent_cli_path(context.path));
    return Locations{std::move(profile), std::move(cli_path)};
}

}  // namespace

Result<std::filesystem::path> resolve_profile_folder(KnownFolders& folders) {
    auto profile = folders.path(KnownFolder::Profile);
    // The error test comes first because value() is read only on success. A length equal to
    // path_text_limit is already refused, and each failure gives the same home_unavailable code.
    if (profile.is_error() || profile.value().empty() ||
        profile.value().size() >= path_text_limit || !decode_utf8(profile.value()).has_value()) {
        return codes::home_unavailable;
    }
    return std::filesystem::path(profile.value());
}

Result<nlohmann::json> report_agent_integration_status(const AgentIntegrationContext& context) {
    auto where = TRY(locate(context));
    nlohmann::json skills = nlohmann::json::array();
    for (std::string_view target : {"codex", "claude"}) {
        // One folder that cannot be inspected fails the whole report, so no partial list is
        // returned.
        auto status =
            TRY(inspect_skill_folder(context.skills, where.profile, target, where.cli_path));
        skills.push_back(to_json(status));
    }
    return nlohmann::json{
        {"cliInstalled", is_agent_cli_installed(context.path, where.cli_path)},
        {"executable", where.cli_path},
        {"skills", std::move(skills)},
    };
}

Result<nlohmann::json> run_agent_integration_command(const AgentIntegrationContext& context,
                                                     std::string_view target,
                                                     std::string_view operation) {
    // Tested before the target, which "status" ignores: even an unknown target gets the full
    // report.
    if (operation == "status") {
        return report_agent_integration_status(context);
    }
    bool known_target = target == "cli" || target == "codex" || target == "claude";
    if (!known_target || (operation != "install" && operation != "remove")) {
        return codes::invalid_arguments;
    }
    // The profile folder must resolve even for "cli", which uses only cli_path.
    auto where = TRY(locate(context));
    if (target == "cli") {
        TRY(write_agent_cli_receipt(context.path, operation, where.cli_path));
    } else {
        TRY(apply_skill_action(context.skills, where.profile, target, operation, where.cli_path));
    }
    return report_agent_integration_status(context);
}

}  // namespace vpn::agent
