#include "shell/entry.h"

#include <cstdio>
#include <utility>

#include "base/verify.h"
#include "shell/app_config.h"
#include "shell/poller.h"
#include "shell/setup.h"
#include "webview/errors.h"

namespace vpn::shell {

namespace {

void record_clean_exit(const ProcessServices& process) {
    if (process.record_runtime_event)
        process.record_runtime_event("processStopped", "cleanExit", std::nullopt);
    if (process.flush_runtime_journal)
        process.flush_runtime_journal();
}

// The guard exists and another launch holds it, but the hand-over failed.
bool held_by_another_launch(const ErrorCode& error) {
    return error == webview::errors::instance_unreachable ||
           error == webview::errors::instance_message_too_long;
}

}  // namespace

StartMode choose_mode(const std::vector<std::string>& args) {
    if (args.size() == 2 && args[1] == cleanup_flag)
        return StartMode::UninstallCleanUp;
    return StartMode::TrayApplication;
}

bool start_process_journal(const JournalStart& journal) {
    if (journal.resolve_app_data_dir().is_error())
        return false;
    auto logs = journal.logs_folder();
    if (!logs)
        return false;
    journal.start(*logs / "runtime");
    return true;
}

void remove_agent_integrations(const std::optional<AgentPaths>& paths, const CleanUpSteps& steps) {
    if (!paths)
        return;
    // The uninstall goes on whatever each step gives; there is nobody to tell.
    (void)steps.remove_skill(*paths, "codex");
    (void)steps.remove_skill(*paths, "claude");
    (void)steps.remove_path_entry(*paths);
    (void)steps.delete_receipt(*paths);
}

int run_clean_up_mode(const CleanUpSteps& steps, const ProcessServices& process) {
    const int code = steps.clean_up_for_uninstall();
    // Agent integrations stay while the host's clean-up did not complete.
    if (code == 0)
        remove_agent_integrations(steps.resolve_agent_paths(), steps);
    record_clean_exit(process);
    return code;
}

int run_desktop_app(const std::vector<std::string>& args, const DesktopWiring& wiring) {
    (void)start_process_journal(wiring.journal);

    if (choose_mode(args) == StartMode::UninstallCleanUp)
        return run_clean_up_mode(wiring.clean_up, *wiring.process);

    std::unique_ptr<webview::InstanceGuard> guard;
    auto claim = wiring.claim_instance(args, wiring.working_folder());
    if (claim.has_value()) {
        if (claim->forwarded()) {
            // The running instance took the launch; this short run ends cleanly too.
            record_clean_exit(*wiring.process);
            return 0;
        }
        guard = std::move(claim->guard);
    } else if (held_by_another_launch(claim.error())) {
        // A second client beside the running one would share its vault, preferences and
        // sockets: this launch ends instead, saying why.
        std::fprintf(stderr,
                     "Талво VPN is already running for this user and did not take this launch "
                     "(%s); nothing else was started.\n",
                     std::string(claim.error().text()).c_str());
        record_clean_exit(*wiring.process);
        return handover_failed_exit_code;
    } else {
        // No guard could be made at all (no runtime folder): this instance still runs alone.
        std::fprintf(stderr, "single instance: %s\n", std::string(claim.error().text()).c_str());
    }

    auto config = wiring.build_config();
    if (config.is_error()) {
        if (config.error() == kConfigThreadFailed)
            fatal_error("the configuration thread could not be started");
        std::fprintf(stderr, "configuration: %s\n", std::string(config.error().text()).c_str());
        return configuration_exit_code;
    }

    auto runtime = wiring.build_runtime(
        std::move(config).release_value(),
        make_shell_handlers(ShellWiring{wiring.services, wiring.process, args}), std::move(guard));
    if (runtime.is_error()) {
        const std::string message =
            "Талво VPN could not start: " + std::string(runtime.error().text());
        fatal_error(message.c_str());
    }
    return runtime.value()->run(on_run_event);
}

}  // namespace vpn::shell
