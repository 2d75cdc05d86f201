/*
 * Binds the shell's journal callbacks to the process-wide journal, and runs shell tasks on threads
 * of their own, where an escaping exception becomes a "panic" record.
 */
#include "shell/process_services.h"

#include <exception>

#include "deployment_config.h"
#include "journal/runtime_events.h"
#include "shell/services.h"

namespace vpn::shell {

ProcessServices ProcessServices::with_process_journal() {
    // The host, diagnostics and agent members stay empty here; calling an empty std::function
    // throws, so they need filling before use.
    ProcessServices services;
    services.record_runtime_event = [](std::string_view event, std::string_view stage,
                                       std::optional<std::int64_t> value) {
        vpn::record_runtime_event(event, stage, value);
    };
    services.record_ui_event = [](std::string_view stage, std::string_view label) {
        vpn::record_ui_event(stage, label);
    };
    services.record_ui_error = [](std::optional<std::string> asset,
                                  std::optional<std::uint32_t> line,
                                  std::optional<std::uint32_t> column) {
        vpn::record_ui_error(std::move(asset), line, column);
    };
    services.flush_runtime_journal = [] { vpn::flush_runtime_journal(); };
    services.support_link = std::string(deployment::support_link);
    return services;
}

bool spawn_task(webview::App& app, std::function<void()> task) {
    auto& services = app.state<Services>();
    // The task's copy of this handle keeps the application alive until the task ends;
    // shared_from_this requires that a shared_ptr already owns the application.
    std::shared_ptr<webview::App> handle = app.shared_from_this();
    return services.spawn([handle, task = std::move(task)] {
        try {
            task();
        } catch (...) {
            // An escaping exception would end the whole process; it ends this task alone.
            auto& process = handle->state<ProcessServices>();
            // Calling an empty callback would throw out of this handler and end the process.
            if (process.record_runtime_event)
                process.record_runtime_event("panic", "panic", std::nullopt);
        }
    });
}

}  // namespace vpn::shell
