#pragma once

#include "webview/app.h"

namespace vpn::shell {

// Whether a command comes from one of the client's own windows showing the embedded page: the
// label is "main", "settings" or "welcome" and the view's current URL uses the asset scheme or
// names "<scheme>.localhost" as its host. Read anew on every call; no side effects.
bool is_trusted_caller(webview::App& app, webview::Window& window);

}  // namespace vpn::shell
