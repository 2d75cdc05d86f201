#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/process_services.h"
#include "shell/services.h"
#include "webview/app.h"
#include "webview/single_instance.h"

namespace vpn::shell {

inline constexpr std::string_view cleanup_flag = "--cleanup-for-uninstall";
// The exit code when the compiled-in configuration cannot be built.
inline constexpr int configuration_exit_code = 101;
// The exit code of a launch that another running instance holds the guard against but did not
// take over (stopped, hung, or arguments too long to hand over).
inline constexpr int handover_failed_exit_code = 1;

enum class StartMode { TrayApplication, UninstallCleanUp };

// The clean-up mode only for exactly one argument after the program path, byte for byte
// "--cleanup-for-uninstall"; anything else starts the tray application.
StartMode choose_mode(const std::vector<std::string>& args);

// How the process's runtime journal comes up.
struct JournalStart {
    // The per-user folder, created with its protected access list; only gates the journal.
    std::function<Result<std::filesystem::path>()> resolve_app_data_dir;
    // The journals' folder (`<root>/TalvoVPN/logs`); none when it cannot be named.
    std::function<std::optional<std::filesystem::path>()> logs_folder;
    // Starts the writer on the folder, waits at most 250 ms for it and installs the fatal-error
    // hook.
    std::function<void(const std::filesystem::path& runtime_folder)> start;
};

// Steps before the mode is chosen: without the per-user folder or a logs folder the process runs
// without its journal (and without the fatal-error hook). True when the journal was started.
bool start_process_journal(const JournalStart& journal);

// Where the agent integrations live: the user's profile folder and the agent tool's path. Both
// or nothing.
struct AgentPaths {
    std::filesystem::path profile;
    std::string cli_path;
};

// The uninstall clean-up mode's work, each step a call into another module.
struct CleanUpSteps {
    // The host's clean-up: 0 when it completed, else the code of the local step that failed.
    std::function<int()> clean_up_for_uninstall;
    std::function<std::optional<AgentPaths>()> resolve_agent_paths;
    // "codex" or "claude": the skill folder, when the manifest proves it is this client's.
    std::function<Result<void>(const AgentPaths&, std::string_view target)> remove_skill;
    // The remembered entry off the user's Path.
    std::function<Result<void>(const AgentPaths&)> remove_path_entry;
    // The agent tool's receipt, agent-cli.json.
    std::function<Result<void>(const AgentPaths&)> delete_receipt;
};

// Every removal step runs whatever the previous one gave; failures are ignored. Nothing happens
// without paths.
void remove_agent_integrations(const std::optional<AgentPaths>& paths, const CleanUpSteps& steps);

// The clean-up mode: the host's clean-up, then, only when it completed, the agent integrations.
// Writes the clean-exit record and flushes the journal, so the uninstall run is not reported as
// incomplete later. Returns the exit code. Builds no window, tray or event loop.
int run_clean_up_mode(const CleanUpSteps& steps, const ProcessServices& process);

// Everything the process entry needs from outside the shell.
struct DesktopWiring {
    JournalStart journal;
    CleanUpSteps clean_up;
    std::shared_ptr<Services> services;
    std::shared_ptr<ProcessServices> process;
    // Becomes the primary instance, or hands the launch to the running one.
    std::function<Result<webview::InstanceClaim>(const std::vector<std::string>& args,
                                                 const std::string& cwd)>
        claim_instance;
    std::function<std::string()> working_folder;
    // The compiled-in configuration, built on a thread with an 8 MiB stack.
    std::function<Result<webview::AppConfig>()> build_config;
    // The framework on this thread, which becomes the main thread; builds `main` and runs setup.
    std::function<Result<std::unique_ptr<webview::Runtime>>(
        webview::AppConfig, webview::Handlers, std::unique_ptr<webview::InstanceGuard>)>
        build_runtime;
};

// The process entry on the main thread: the journal, the mode, then either the clean-up or the
// tray application until its event loop ends. Returns the process's exit code. Broken start-up
// (no configuration thread, no framework) is fatal.
int run_desktop_app(const std::vector<std::string>& args, const DesktopWiring& wiring);

}  // namespace vpn::shell
