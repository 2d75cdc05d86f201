#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/threads.h"
#include "host/host_dependencies.h"
#include "host/host_state.h"
#include "shell/locked.h"
#include "webview/app.h"

namespace vpn::shell {

using Json = nlohmann::json;

// The status poller asks the host again this long after its previous answer arrived.
inline constexpr std::chrono::milliseconds status_poll_interval{2000};
// A view whose web process ended is reloaded at most once in this time, so a page that ends its
// process while loading cannot loop.
inline constexpr std::chrono::milliseconds content_reload_guard{10'000};

// What the process entry hands the shell beside `Services`: the host itself for the sign-in
// completion, the runtime journal, and the calls into the diagnostics and agent modules, which the
// shell may not include. Registered as managed state by the setup step; tests replace any piece.
struct ProcessServices {
    // The process-wide host, loaded on first use, and what it reaches the outside through.
    std::function<Result<std::shared_ptr<Host>>()> get_host;
    HostDependencies* host_dependencies = nullptr;

    // The runtime journal.
    std::function<void(std::string_view event, std::string_view stage,
                       std::optional<std::int64_t> value)>
        record_runtime_event;
    std::function<void(std::string_view stage, std::string_view window_label)> record_ui_event;
    std::function<void(std::optional<std::string> asset, std::optional<std::uint32_t> line,
                       std::optional<std::uint32_t> column)>
        record_ui_error;
    // Waits at most 250 ms for the journal to reach the disk; returns at once when it is not
    // running.
    std::function<void()> flush_runtime_journal;

    // The diagnostics export: the calling window, the page's language. It checks the caller
    // itself and answers {"status"} or an error code. Blocks; never on the main thread.
    std::function<Result<Json>(webview::App&, std::shared_ptr<webview::Window> caller,
                               std::string language)>
        export_diagnostics;
    // The Agents tab: the status report, and "install"/"remove" of "cli", "codex" or "claude".
    std::function<Result<Json>()> report_agent_integration_status;
    std::function<Result<Json>(std::string_view target, std::string_view operation)>
        run_agent_integration_command;

    // Long-running work started once by the setup step; each returns without waiting for it.
    std::function<void(std::shared_ptr<webview::App>)> start_agent_integration;
    std::function<void(std::shared_ptr<webview::App>)> start_diagnostic_reporter;
    // Extra work a development build plugs in (a test driver); started last, release builds
    // leave it empty.
    std::function<void(std::shared_ptr<webview::App>)> start_development_tasks;

    // The operator's support chat, an https link.
    std::string support_link;

    // Returns after the duration or as soon as a stop is requested.
    std::function<void(std::chrono::milliseconds, std::stop_token)> sleep = sleep_until_stopped;
    std::chrono::milliseconds poll_interval = status_poll_interval;
    std::chrono::milliseconds reload_guard = content_reload_guard;

    // The production journal calls and the build's support link.
    static ProcessServices with_process_journal();
};

// What the shell keeps for the run beside `Ui` and `TrayState`.
struct RunState {
    // Asked on the final exit, so the poller ends at once instead of in its sleep.
    std::stop_source stop;
    // Monotonic instant of each window's last reload after its web process ended.
    Locked<std::map<std::string, std::chrono::nanoseconds, std::less<>>> reloaded_at;
};

// Starts the task on a fresh thread (through `Services::spawn`); an exception that escapes it is
// recorded as "panic" and ends only that task. False when no thread could be started.
bool spawn_task(webview::App& app, std::function<void()> task);

}  // namespace vpn::shell
