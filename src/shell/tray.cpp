#include "shell/tray.h"

#include "shell/poller.h"
#include "shell/publish.h"
#include "shell/services.h"
#include "shell/windows.h"

namespace vpn::shell {

using webview::App;
using webview::TrayClick;

void on_tray_icon_event(App& app, const TrayClick& click) {
    if (click.button != TrayClick::Button::Left || !click.released || click.double_click)
        return;
    auto& ui = app.state<Ui>();
    ui.tray_rect.set(click.rect);

    auto popover = app.window(popover_label);
    if (!popover)
        return;
    // A failed question counts as hidden: the click then opens it.
    auto visible = popover->is_visible();
    if (visible.has_value() && visible.value()) {
        hide_popover(app);
        return;
    }

    const auto now = app.state<Services>().monotonic_clock->now();
    const bool reopen =
        ui.popover_hidden_at.with([&](std::optional<std::chrono::nanoseconds>& hidden_at) {
            if (!hidden_at)
                return true;
            // An instant after now cannot be measured against; leave the popover closed.
            if (*hidden_at > now)
                return false;
            return now - *hidden_at >= popover_reopen_guard;
        });
    if (!reopen)
        return;
    close_completed_onboarding(app);
    show_popover(app);
}

void on_tray_menu_event(App& app, const std::string& item_id) {
    if (item_id == "open") {
        show_primary_surface(app);
    } else if (item_id == "settings") {
        show_surface(app, settings_label);
    } else if (item_id == "toggle") {
        // The direction follows the last published state; the host orders concurrent toggles.
        const bool disconnects = app.state<TrayState>().toggle_disconnects.get();
        std::shared_ptr<App> handle = app.shared_from_this();
        std::string operation = disconnects ? "disconnect" : "connect";
        (void)app.state<Services>().spawn(
            [handle, operation] { run_tray_operation(handle, operation); });
    } else if (item_id == "quit") {
        // The run-event handler turns the request into the quit protocol; without a loop to take
        // it, the process ends here.
        if (!app.request_exit(0))
            exit_without_loop(app, 0);
    }
}

void run_tray_operation(std::shared_ptr<App> app, std::string operation) {
    auto& services = app->state<Services>();
    VPN_VERIFY(services.run_host_operation != nullptr);
    auto result = services.run_host_operation(Json{{"operation", std::move(operation)}});
    if (result.is_error()) {
        // The windows learn the code from the next status poll.
        show_primary_surface(*app);
        return;
    }
    const Json& state = result.value();
    publish_state(*app, state);
    if (state.is_object() && state.contains("error") && !state["error"].is_null())
        show_primary_surface(*app);
}

}  // namespace vpn::shell
