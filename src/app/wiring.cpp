/*
 * Connects the desktop shell to the host, journal, agent, diagnostics and GTK modules by filling a
 * DesktopWiring with callbacks. Building it mostly stores lambdas; the work behind them happens
 * when the shell calls them. desktop_wiring lets the extras adjust the host dependencies first,
 * then takes the uninstall steps and process services from the helpers above it. Many of the
 * lambdas hold `folders` by reference, so that object has to outlive the wiring and any thread
 * started through it.
 */
#include "app/wiring.h"

#include <cstdio>
#include <filesystem>
#include <thread>
#include <utility>

#include "agent/agent_integration.h"
#include "agent/endpoint.h"
#include "base/threads.h"
#include "diagnostics/diagnostics_export.h"
#include "diagnostics/failure_reporter.h"
#include "domain/app_folders.h"
#include "host/desktop_actions.h"
#include "host/host_entry.h"
#include "host/service_queries.h"
#include "host/uninstall_cleanup.h"
#include "journal/runtime_journal.h"
#include "platform/folders.h"
#include "shell/app_config.h"
#include "shell/caller_check.h"
#include "shell/embedded_assets.h"
#include "shell/process_services.h"
#include "shell/publish.h"
#include "webview/gtk/gtk_backend.h"
#include "webview/single_instance.h"

namespace vpn::app {

namespace {

// Long-running work that lives as long as the application.
struct BackgroundThreads {
    // Destroying a jthread requests stop and then joins, so whoever drops the last owner of this
    // struct waits for the reporter to finish.
    std::jthread reporter;
};

// Built afresh for each use. The context borrows the registry and `folders` by pointer, so a copy
// of it is still tied to their lifetime. Members not set here, `skills` among them, keep their
// defaults.
agent::AgentIntegrationContext agent_context(KnownFolders& folders) {
    agent::AgentIntegrationContext context;
    context.path.registry = &system_registry();
    context.path.storage.known_folders = &folders;
    return context;
}

// Drops the skill status, since a clean-up step reports only success or an error; the error itself
// passes through unchanged.
Result<void> succeeded_or_error(const Result<agent::SkillStatus>& result) {
    if (result.is_error())
        return result.error();
    return ok();
}

// The steps are independent closures. The paths found by resolve_agent_paths are handed back as
// arguments to the removal steps, so those do not resolve them again.
shell::CleanUpSteps clean_up_steps(KnownFolders& folders) {
    shell::CleanUpSteps steps;
    steps.clean_up_for_uninstall = [] { return clean_up_for_uninstall(); };
    steps.resolve_agent_paths = [&folders]() -> std::optional<shell::AgentPaths> {
        auto context = agent_context(folders);
        auto profile = agent::resolve_profile_folder(folders);
        auto cli_path = agent::resolve_agent_cli_path(context.path);
        // Both paths are needed to undo the integration, so one failure gives no paths at all and
        // the caller does not learn which lookup failed.
        if (profile.is_error() || cli_path.is_error())
            return std::nullopt;
        return shell::AgentPaths{profile.value(), cli_path.value()};
    };
    steps.remove_skill = [&folders](const shell::AgentPaths& paths, std::string_view target) {
        return succeeded_or_error(agent::apply_skill_action(
            agent_context(folders).skills, paths.profile, target, "remove", paths.cli_path));
    };
    steps.remove_path_entry = [&folders](const shell::AgentPaths& paths) {
        return agent::update_user_path_entry(agent_context(folders).path, "remove", paths.cli_path);
    };
    // The paths argument is ignored because the receipt is located through the storage settings,
    // not through the profile or the tool's path.
    steps.delete_receipt = [&folders](const shell::AgentPaths&) -> Result<void> {
        auto receipt = agent::agent_cli_receipt_path(agent_context(folders).path.storage);
        if (receipt.is_error())
            return receipt.error();
        std::error_code error;
        // With an error_code, remove does not throw, and a file that is already absent counts as
        // success. Running the clean-up twice therefore still succeeds.
        std::filesystem::remove(receipt.value(), error);
        if (error)
            return codes::storage_unavailable;
        return ok();
    };
    return steps;
}

std::shared_ptr<shell::ProcessServices> process_services(KnownFolders& folders) {
    auto process =
        std::make_shared<shell::ProcessServices>(shell::ProcessServices::with_process_journal());
    process->get_host = [] { return get_host(); };
    // Borrowed from the host entry, not copied. This is the same object that prepare_host edits,
    // so its adjustments are seen here too.
    process->host_dependencies = &host_entry().dependencies();
    process->export_diagnostics = [](webview::App& app, std::shared_ptr<webview::Window> window,
                                     std::string language) -> Result<nlohmann::json> {
        // Only a page command names its window; without one there is no caller to trust.
        if (!window)
            return codes::forbidden;
        return diagnostics::export_diagnostics(app, *window, language, shell::is_trusted_caller,
                                               app.services());
    };
    process->report_agent_integration_status = [&folders] {
        return agent::report_agent_integration_status(agent_context(folders));
    };
    process->run_agent_integration_command = [&folders](std::string_view target,
                                                        std::string_view operation) {
        return agent::run_agent_integration_command(agent_context(folders), target, operation);
    };
    process->start_agent_integration = [&folders](std::shared_ptr<webview::App> app) {
        // The context is captured by value because the closure may run on another thread after
        // this function has returned.
        auto context = agent_context(folders);
        auto ensure_on_path = [context] { agent::ensure_agent_cli_on_path(context.path); };
        // The agents' socket lives in the same per-user runtime folder as the instance lock.
        auto folder = per_user_runtime_folder();
        // Without a runtime folder there is no place for the socket, but the tool should still be
        // reachable from a shell. The path step is therefore started alone, and skipped if no
        // thread can be created.
        if (folder.is_error()) {
            std::fprintf(stderr, "Талво VPN agent endpoint unavailable: %s\n",
                         std::string(folder.error().text()).c_str());
            (void)spawn_detached("agent-cli-path", ensure_on_path, IfNoThread::Skip);
            return;
        }
        agent::AgentIntegrationStart start;
        start.host.run_host_operation = [](const nlohmann::json& request) {
            return run_host_operation(request);
        };
        // The host callback holds the application weakly so that it does not keep it alive. A
        // state published after the application is gone is dropped.
        std::weak_ptr<webview::App> weak = app;
        start.host.publish_state = [weak](const nlohmann::json& state) {
            if (auto live = weak.lock())
                shell::publish_state(*live, state);
        };
        start.host.query_helper_status = [] {
            return query_helper_status(*host_entry().dependencies().service_pipe);
        };
        start.folder = folder.value();
        start.ensure_agent_cli_on_path = ensure_on_path;
        // The token shares its state with the stop source in RunState, so a stop requested there
        // is visible to the agent integration.
        start.stop = app->state<shell::RunState>().stop.get_token();
        agent::start_agent_integration(std::move(start));
    };
    process->start_diagnostic_reporter = [](std::shared_ptr<webview::App> app) {
        // Handing the threads to the application is what keeps the reporter running. Held only by
        // this local, the jthread would be stopped and joined as soon as the lambda returned.
        auto threads = std::make_shared<BackgroundThreads>();
        threads->reporter = diagnostics::start_diagnostic_reporter(diagnostics::ReporterContext{});
        app->manage(std::move(threads));
    };
    return process;
}

// Website data (the pages' shared local storage) kept between runs beside the client's files.
std::filesystem::path web_data_folder(KnownFolders& folders) {
    auto local = folders.path(KnownFolder::LocalAppData);
    // An empty base is treated like a failed lookup: joined with the identifier it would give a
    // relative path, placing the data under whatever the working folder is.
    if (local.is_error() || local.value().empty())
        return {};
    return std::filesystem::path(local.value()) / shell::kAppIdentifier;
}

}  // namespace

shell::DesktopWiring desktop_wiring(const DesktopExtras& extras, KnownFolders& folders) {
    // Runs before anything below is built, so the host is adjusted before the shell receives
    // callbacks that can use it.
    if (extras.prepare_host)
        extras.prepare_host(host_entry().dependencies());
    shell::DesktopWiring wiring;
    wiring.journal.resolve_app_data_dir = [] { return resolve_app_data_dir(); };
    wiring.journal.logs_folder = [] { return journal_logs_folder(); };
    wiring.journal.start = [](const std::filesystem::path& folder) {
        start_runtime_journal(folder);
    };
    wiring.clean_up = clean_up_steps(folders);

    wiring.services = std::make_shared<shell::Services>();
    wiring.services->run_host_operation = [](const nlohmann::json& request) {
        return run_host_operation(request);
    };
    wiring.services->system_uses_light_theme = [] { return read_system_uses_light_theme(); };
    wiring.process = process_services(folders);
    // Stays an empty function when the extras set none; calling it untested would throw
    // bad_function_call.
    wiring.process->start_development_tasks = extras.start;

    wiring.claim_instance = [](const std::vector<std::string>& args, const std::string& cwd) {
        auto folder = per_user_runtime_folder();
        // The error is wrapped explicitly because a lambda without a declared return type needs
        // the same type from each return.
        if (folder.is_error())
            return Result<webview::InstanceClaim>(folder.error());
        return webview::SingleInstance::claim(std::string(shell::kAppIdentifier), args, cwd,
                                              folder.value());
    };
    wiring.working_folder = [] {
        // The error_code form keeps a deleted or unreadable working folder from throwing; the
        // result is then an empty string.
        std::error_code error;
        auto folder = std::filesystem::current_path(error);
        return error ? std::string() : folder.string();
    };
    wiring.build_config = [] { return shell::run_generated_context(shell::embedded_assets()); };
    // The instance guard is moved into the options, so ownership of the claim passes on with them
    // to the runtime builder.
    wiring.build_runtime = [&folders](webview::AppConfig config, webview::Handlers handlers,
                                      std::unique_ptr<webview::InstanceGuard> guard)
        -> Result<std::unique_ptr<webview::Runtime>> {
        webview::gtk::GtkOptions options;
        options.data_dir = web_data_folder(folders);
        options.instance = std::move(guard);
        return webview::gtk::build_gtk_runtime(std::move(config), std::move(handlers),
                                               std::move(options));
    };
    return wiring;
}

}  // namespace vpn::app
