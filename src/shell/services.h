#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "platform/launcher.h"
#include "platform/system.h"
#include "webview/app.h"

namespace vpn::shell {

using Json = nlohmann::json;

// A window built on demand normally appears when its page first asks for its size; after this long
// it is shown anyway, so a page that never asks (a crashed web process) cannot hide it for good.
inline constexpr std::chrono::milliseconds unfitted_show_delay{5000};

// Starts the task on a fresh thread of its own; false when no thread could be started.
bool spawn_shell_task(std::function<void()> task);
// Runs the task once the delay has passed, on a fresh thread of its own.
void run_after_detached(std::chrono::milliseconds delay, std::function<void()> task);
// The process's runtime journal: takes a complete record without blocking; false when refused.
bool offer_to_runtime_journal(Json record);

// What the shell reaches outside itself, injected so that tests can stand in for each piece.
// Registered with the application as managed state before the first event is handled.
struct Services {
    // The host's single entry: the rendered state object or an error code. Blocks; never called on
    // the main thread.
    std::function<Result<Json>(const Json& request)> run_host_operation;
    // Whether the desktop uses a light taskbar (dark pictures); unset reads as dark.
    std::function<bool()> system_uses_light_theme;
    // Whether a window's page may size the windows; unset admits no caller.
    std::function<bool(webview::App&, webview::Window&)> is_trusted_caller;
    // Tells the host that the user closed onboarding; runs on a fresh thread, result dropped.
    std::function<void(std::shared_ptr<webview::App>)> cancel_onboarding_on_close;
    // Hands a complete record to the runtime journal without blocking.
    std::function<bool(Json)> offer_runtime_record = offer_to_runtime_journal;
    std::function<bool(std::function<void()>)> spawn = spawn_shell_task;
    std::function<void(std::chrono::milliseconds, std::function<void()>)> run_after =
        run_after_detached;
    // Opens the support link, as the host opens its pages.
    ProgramLauncher* launcher = &system_program_launcher();
    // The operating system's version, for what only Windows 10 needs.
    SystemInfo* system = &system_info();
    WallClock* wall_clock = &system_wall_clock();
    MonotonicClock* monotonic_clock = &system_monotonic_clock();
    std::chrono::milliseconds show_unfitted_after = unfitted_show_delay;
};

// Registers the services and the shell's managed states (`Ui`, `TrayState`, `QuitState` in
// Running) with the application, as the setup step must before any event can arrive.
void manage_shell_states(webview::App& app, std::shared_ptr<Services> services);

}  // namespace vpn::shell
