#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "webview/app.h"

namespace vpn::shell {

// A click on the tray icon first takes the focus from an open popover, which hides it; the click
// itself arrives after. Within this time of such a hide the click must not reopen it.
inline constexpr std::chrono::milliseconds popover_reopen_guard{350};

// The tray icon's own events (main thread): a released left click toggles the popover.
void on_tray_icon_event(webview::App& app, const webview::TrayClick& click);
// The tray menu's choices (main thread).
void on_tray_menu_event(webview::App& app, const std::string& item_id);
// Connects or disconnects through the host and publishes the outcome; runs on its own thread.
void run_tray_operation(std::shared_ptr<webview::App> app, std::string operation);

}  // namespace vpn::shell
