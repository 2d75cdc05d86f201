#include "shell/app_config.h"

#include <string>
#include <utility>

#include "base/threads.h"
#include "base/url.h"
#include "deployment_config.h"
#include "policy_template.h"
#include "webview/png.h"

namespace vpn::shell {

namespace {

inline constexpr ErrorCode kPolicyAddressInvalid{"policy address is not an https origin"};
inline constexpr ErrorCode kPolicyPlaceholderUnknown{"unknown policy placeholder"};

constexpr std::string_view kDisplayName = "Талво VPN";

// Only "https://host[:port]" of the address: a path in the policy would narrow the source to it.
Result<std::string> https_origin(std::string_view address) {
    auto head = parse_url_head(address);
    if (head.is_error() || head->scheme != "https" || !head->host.has_value() ||
        head->host->kind == HostKind::empty)
        return kPolicyAddressInvalid;
    // Appended piece by piece: GCC 12 warns falsely on a literal added to a temporary string.
    std::string origin = "https://";
    origin += serialize_host(*head->host);
    if (head->port.has_value()) {
        origin += ":";
        origin += std::to_string(*head->port);
    }
    return origin;
}

}  // namespace

std::vector<webview::WindowDesc> window_descriptions() {
    // Description keys without a Linux counterpart (effects, title-bar style, hidden title, first
    // mouse, focusable, drag and drop) are not carried: the page draws the popover's rounded,
    // translucent look itself, and GTK drops no file into a view that refuses file: pages.
    webview::WindowDesc main;
    main.label = "main";
    main.url = "index.html";
    main.title = std::string(kDisplayName);
    main.width = 380;
    main.height = 440;
    main.create = true;
    main.visible = false;
    main.center = false;
    main.resizable = false;
    main.maximizable = false;
    main.minimizable = false;
    main.closable = true;
    main.decorations = false;
    main.transparent = true;
    main.always_on_top = true;
    main.all_workspaces = true;
    main.skip_taskbar = true;
    main.shadow = true;
    main.focus = true;

    webview::WindowDesc settings;
    settings.label = "settings";
    settings.url = "index.html";
    settings.title = std::string(kDisplayName) + " Settings";
    settings.width = 720;
    settings.height = 420;
    settings.create = false;
    settings.visible = false;
    settings.center = true;
    settings.resizable = false;
    settings.maximizable = false;
    settings.minimizable = true;  // GTK 3 has no switch for it; kept for what the window allows
    settings.closable = true;
    settings.decorations = true;
    settings.transparent = false;
    settings.always_on_top = false;
    settings.all_workspaces = false;
    settings.skip_taskbar = true;
    settings.shadow = true;
    settings.focus = true;

    webview::WindowDesc welcome = settings;
    welcome.label = "welcome";
    welcome.title = std::string(kDisplayName);
    welcome.width = 480;
    welcome.height = 560;
    welcome.transparent = true;

    return {std::move(main), std::move(settings), std::move(welcome)};
}

Result<std::string> fill_content_security_policy(std::string_view policy_template,
                                                 std::string_view api_base,
                                                 std::string_view analytics_host) {
    auto api = TRY(https_origin(api_base));
    auto analytics = TRY(https_origin(analytics_host));
    std::string policy;
    size_t at = 0;
    while (at < policy_template.size()) {
        size_t open = policy_template.find('{', at);
        if (open == std::string_view::npos) {
            policy.append(policy_template.substr(at));
            break;
        }
        size_t close = policy_template.find('}', open);
        if (close == std::string_view::npos)
            return kPolicyPlaceholderUnknown;
        policy.append(policy_template.substr(at, open - at));
        std::string_view name = policy_template.substr(open + 1, close - open - 1);
        if (name == "apiBase")
            policy.append(api);
        else if (name == "analyticsHost")
            policy.append(analytics);
        else
            return kPolicyPlaceholderUnknown;
        at = close + 1;
    }
    return policy;
}

std::string content_security_policy() {
    auto policy = fill_content_security_policy(deployment::content_security_policy_template,
                                               deployment::api_base, deployment::analytics_host);
    // The inputs are compiled in and the build checks them; a failure here is a broken build.
    VPN_VERIFY(policy.has_value());
    return policy.release_value();
}

webview::AppConfig build_generated_context(EmbeddedAssets assets) {
    webview::AppConfig config;
    config.identifier = std::string(kAppIdentifier);
    config.product_name = std::string(kProductName);
    config.version = std::string(deployment::app_version);
    config.asset_scheme = "app";
    config.csp = content_security_policy();
    config.windows = window_descriptions();
    config.assets = std::move(assets.table);
    auto icon = webview::decode_png(assets.default_icon_png);
    // The icon is compiled in and tested; a picture that does not decode is a broken build.
    VPN_VERIFY(icon.has_value());
    config.default_icon = icon.release_value();
    return config;
}

Result<void> run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& body) {
    if (!run_on_sized_thread(stack_bytes, body))
        return kConfigThreadFailed;
    return ok();
}

Result<webview::AppConfig> run_generated_context(EmbeddedAssets assets) {
    std::optional<webview::AppConfig> config;
    TRY(run_on_thread_with_stack(kConfigThreadStackBytes,
                                 [&] { config = build_generated_context(std::move(assets)); }));
    return std::move(*config);
}

}  // namespace vpn::shell
