/*
 * Records web view failures and page loads as runtime events, and reloads a window whose content
 * process has ended. The time of each window's last reload is kept by label in the shared run
 * state.
 */
#include "shell/health.h"

#include "shell/process_services.h"
#include "shell/services.h"

namespace vpn::shell {

void on_webview_health(webview::App& app, webview::Window& window,
                       const webview::WebviewHealth& health) {
    auto& process = app.state<ProcessServices>();
    switch (health.kind) {
        case webview::WebviewHealth::Kind::ContentTerminated: {
            process.record_runtime_event("uiEvent", "uiContentTerminated", health.value);
            // Without a reload the view stays blank for the rest of the run, and a window still
            // waiting for its first fit would never appear.
            const auto now = app.state<Services>().monotonic_clock->now();
            // Test and update share one lock. With a guard of 30 s and a reload at 100 s, a
            // termination at 110 s is only recorded and one at 130 s reloads again. A refusal
            // leaves the stored time alone, so repeated terminations do not prolong the guard.
            const bool reload = app.state<RunState>().reloaded_at.with([&](auto& instants) {
                auto it = instants.find(window.label());
                if (it != instants.end() && now >= it->second &&
                    now - it->second < process.reload_guard)
                    return false;
                instants[window.label()] = now;
                return true;
            });
            // Runs after the lock is released.
            if (reload)
                (void)window.reload();
            return;
        }
        case webview::WebviewHealth::Kind::NavigationFailed:
            process.record_runtime_event("uiEvent", "navigationFailure", health.value);
            return;
    }
}

void on_page_load(webview::App& app, webview::Window&) {
    app.state<ProcessServices>().record_runtime_event("startupCheckpoint", "pageLoad",
                                                      std::nullopt);
}

}  // namespace vpn::shell
