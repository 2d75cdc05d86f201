#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/embedded_assets.h"
#include "webview/app.h"

namespace vpn::shell {

// The application's identity as the framework and the per-application data folder know it.
inline constexpr std::string_view kAppIdentifier = "com.talvovpn.desktop";
inline constexpr std::string_view kProductName = "TalvoVPN";
inline constexpr std::string_view kPackageName = "vpn-desktop";

// The configuration is built on a thread of its own with this much stack.
inline constexpr size_t kConfigThreadStackBytes = size_t(8) << 20;
inline constexpr ErrorCode kConfigThreadFailed{"configuration thread failed"};

// The three windows, in this order: main (the tray popover), settings, welcome (onboarding).
std::vector<webview::WindowDesc> window_descriptions();

// The policy template with {apiBase} and {analyticsHost} replaced by the https origins of those
// addresses; an address that is not https, or an unknown placeholder, is refused.
Result<std::string> fill_content_security_policy(std::string_view policy_template,
                                                 std::string_view api_base,
                                                 std::string_view analytics_host);

// The policy of every page, from the compiled-in template and deployment settings.
std::string content_security_policy();

// The whole web-view configuration as plain data; the main thread hands in the embedded page.
webview::AppConfig build_generated_context(EmbeddedAssets assets);

// build_generated_context on a thread with an 8 MiB stack, joined before it returns.
Result<webview::AppConfig> run_generated_context(EmbeddedAssets assets);

// Runs `body` on a new thread with the given stack size and waits for it to end.
Result<void> run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& body);

}  // namespace vpn::shell
