#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "domain/storage_context.h"
#include "host/api_client.h"
#include "host/sign_in_opener.h"
#include "platform/launcher.h"
#include "platform/registry.h"

namespace vpn {

inline constexpr std::string_view desktop_program_name = "vpn-desktop.exe";
inline constexpr std::string_view personalize_key_path =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
inline constexpr std::string_view light_theme_value_name = "SystemUsesLightTheme";

// The current user's registry under the roaming folder, each change replaced atomically; never
// destroyed.
Registry& system_registry();

// The operator's web site host of this build.
std::string build_website_host();

// What the desktop actions reach outside the process. The defaults are the system's and the
// build's.
struct DesktopActionContext {
    ProgramLauncher* launcher = &browser_launcher();
    Registry* registry = &system_registry();
    StorageContext storage;
    // The sign-in server's base URL and the operator's web site host: the only places pages may
    // be opened.
    std::string sign_in_base = production_endpoints().sign_in_base;
    std::string website_host = build_website_host();
};

// Starts `file` with `verb` and does not wait for it; "approvalRequired" when nothing started,
// whatever the reason (a declined prompt, a missing program, no handler for the address).
Result<void> shell_execute_elevated(ProgramLauncher& launcher, std::string_view verb,
                                    std::string_view file,
                                    std::optional<std::string_view> parameters);

// Opens an https address on the sign-in server or the web site in the browser. Anything else
// (another scheme or host, user info, a backslash, not a URL) is "invalidConfiguration".
Result<void> open_url(std::string_view text, const DesktopActionContext& context = {});

// Adds or removes the login start of the desktop program in the install folder.
Result<void> set_launch_at_login(bool enabled, const DesktopActionContext& context = {});

// True only for a readable non-zero DWORD; anything else means the dark theme.
bool read_system_uses_light_theme(Registry& registry = system_registry());

}  // namespace vpn
