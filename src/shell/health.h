#pragma once

#include "webview/app.h"

namespace vpn::shell {

// The framework's health reports for every window (main thread): a web process that ended is
// recorded and its page reloaded, at most once per window within the reload guard; a failed
// navigation is recorded.
void on_webview_health(webview::App& app, webview::Window& window,
                       const webview::WebviewHealth& health);

// Each finished page load of any window (main thread).
void on_page_load(webview::App& app, webview::Window& window);

}  // namespace vpn::shell
