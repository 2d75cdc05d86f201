/*
 * Wires the shell together and brings the application up. `make_shell_handlers` returns the
 * callback table, whose setup entry keeps the wiring and passes it to `setup_app`. That step first
 * registers the managed states, because the launch arguments, the Windows 10 check and the
 * background tasks look them up through the application. The tray icon comes next and status
 * polling starts last, so an error on the way returns before the poller exists.
 */
#include "shell/setup.h"

#include "journal/allow_lists.h"
#include "shell/bridge.h"
#include "shell/caller_check.h"
#include "shell/health.h"
#include "shell/poller.h"
#include "shell/sign_in_completion.h"
#include "shell/tray.h"
#include "shell/tray_icons.h"
#include "shell/windows.h"

namespace vpn::shell {

using webview::App;

webview::TrayDesc startup_tray(webview::RgbaImage icon) {
    webview::TrayDesc tray;
    tray.id = std::string(tray_id);
    tray.icon = std::move(icon);
    tray.tooltip = "Талво VPN";
    // The ids are what `on_tray_menu_event` compares: toggle, open, settings and quit have a
    // branch there, while status and the separators' empty ids fall through it.
    tray.menu = {{"status", "Талво VPN", false, false},
                 {"toggle", "Connect", true, false},
                 {"", "", true, true},
                 {"open", "Open Талво VPN", true, false},
                 {"settings", "Settings…", true, false},
                 {"", "", true, true},
                 {"quit", "Quit Талво VPN", true, false}};
    tray.menu_on_left_click = false;
    return tray;
}

Result<void> setup_app(App& app, const ShellWiring& wiring) {
    Services& services = *wiring.services;
    // Only an unset function is filled in, so an injected one stays. Left unset, this one would
    // make `fit_window` refuse each request.
    if (!services.is_trusted_caller)
        services.is_trusted_caller = is_trusted_caller;
    if (!services.cancel_onboarding_on_close)
        services.cancel_onboarding_on_close = send_cancel_onboarding;
    // Before anything can reach a handler.
    manage_shell_states(app, wiring.services);
    app.manage(wiring.process);
    app.manage(std::make_shared<RunState>());

    ProcessServices& process = *wiring.process;
    process.record_runtime_event("startupCheckpoint", framework_ready_stage, std::nullopt);

    // Windows 10 draws a square shadow around the frameless popover.
    if (on_windows_10(app)) {
        // A missing popover is passed over, but a refused shadow change ends the setup with its
        // error.
        if (auto popover = app.window(popover_label))
            TRY(popover->set_shadow(false));
    }

    // A sign-in redirect given at first start; its publication copes with the icon not existing.
    handle_launch_arguments(app, wiring.args);

    const bool light = services.system_uses_light_theme && services.system_uses_light_theme();
    double scale = 1.0;
    // Without a primary monitor, or with a scale of zero or less, the picture is chosen for scale
    // 1.0.
    if (auto monitor = app.primary_monitor(); monitor && monitor->scale > 0)
        scale = monitor->scale;
    webview::RgbaImage icon = TRY(load_tray_icon("off", light, scale));
    TRY(app.build_tray(startup_tray(std::move(icon))));

    std::shared_ptr<App> handle = app.shared_from_this();
    if (process.start_agent_integration)
        process.start_agent_integration(handle);
    if (process.start_diagnostic_reporter)
        process.start_diagnostic_reporter(handle);
    if (process.start_development_tasks)
        process.start_development_tasks(handle);

    const bool show_when_ready = !has_background_flag(wiring.args);
    // The poller gets the token by value and watches the same stop source that `RunState` holds.
    std::stop_token stop = app.state<RunState>().stop.get_token();
    (void)spawn_task(
        app, [handle, show_when_ready, stop] { poll_status(handle, show_when_ready, stop); });
    return ok();
}

webview::Handlers make_shell_handlers(ShellWiring wiring) {
    webview::Handlers handlers;
    handlers.second_instance = on_second_instance;
    handlers.command = dispatch_command;
    handlers.setup = [wiring = std::move(wiring)](App& app) { return setup_app(app, wiring); };
    handlers.page_load = on_page_load;
    handlers.window_event = on_window_event;
    handlers.health = on_webview_health;
    handlers.tray_event = on_tray_icon_event;
    handlers.menu_event = on_tray_menu_event;
    return handlers;
}

}  // namespace vpn::shell
