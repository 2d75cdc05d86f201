#pragma once

#include <memory>
#include <stop_token>
#include <string_view>

#include "webview/app.h"

namespace vpn::shell {

// Exit code with which the framework restarts the application; such an exit is never held back.
inline constexpr int restart_exit_code = 2'147'483'647;

inline constexpr std::string_view poller_thread_name = "status-poller";

// Asks the host for "status" and publishes it, then again the poll interval after each answer,
// until stopped. Once the first state that is not "loading" arrives it shows the primary surface
// when `show_when_ready` is set, or when no tray host can show the icon.
void poll_status(std::shared_ptr<webview::App> app, bool show_when_ready, std::stop_token stop);

// The quit task: stops the host with "quit", then lets the exit through, or goes back to running
// and shows the primary surface when the host refused.
void run_quit(std::shared_ptr<webview::App> app);

// The event loop's run-event callback (main thread): holds exit requests back until the quit
// task has finished, and writes the clean-exit record on the final exit. A termination signal is
// an exit request like the tray's quit; a second one while the quit task runs ends the process at
// once with `signal_exit_code`.
void on_run_event(webview::App& app, webview::RunEvent& event);

// The exit code of a process ended by a repeated termination signal, as a shell reports a death
// by that signal.
constexpr int signal_exit_code(int signal) {
    return 128 + signal;
}

// Ends the process at once with `code` where the event loop cannot end it: the clean-exit record
// is written and flushed first, so the next run does not report this one as incomplete.
[[noreturn]] void exit_without_loop(webview::App& app, int code);

}  // namespace vpn::shell
