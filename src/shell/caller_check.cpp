/*
 * Refuses a window's command at the first check that fails: its current URL, its label, then the
 * URL's scheme or host. A URL that cannot be read or parsed counts as a refusal.
 */
#include "shell/caller_check.h"

#include "base/url.h"
#include "shell/windows.h"

namespace vpn::shell {

bool is_trusted_caller(webview::App& app, webview::Window& window) {
    auto url_text = window.current_url();
    if (!url_text.has_value())
        return false;
    auto url = parse_url(url_text.value());
    if (url.is_error())
        return false;

    const std::string& label = window.label();
    if (label != popover_label && label != settings_label && label != welcome_label)
        return false;

    const std::string& scheme = app.config().asset_scheme;
    // A scheme match is enough, whatever the host.
    if (url->scheme == scheme)
        return true;
    // Where a web view serves custom schemes under http(s)://<scheme>.localhost instead.
    return url->host && url->host->kind == HostKind::domain &&
           url->host->name == scheme + ".localhost";
}

}  // namespace vpn::shell
