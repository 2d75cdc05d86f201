#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "domain/storage_context.h"
#include "platform/registry.h"
#include "platform/shell.h"

namespace vpn {

inline constexpr std::string_view desktop_program_name = "vpn-desktop.exe";
inline constexpr std::string_view personalize_key_path =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
inline constexpr std::string_view light_theme_value_name = "SystemUsesLightTheme";

// What the shell helpers reach outside the process.
struct ShellContext {
    ShellLauncher* launcher = nullptr;
    Registry* registry = nullptr;
    StorageContext storage;
    // The sign-in server's base URL and the operator's web site host: the only places pages may
    // be opened.
    std::string sign_in_base;
    std::string website_host;
};

// Starts `file` with `verb` and does not wait for it; "approvalRequired" when nothing started,
// whatever the reason (a declined prompt, a missing program, no handler for the address).
Result<void> shell_execute_elevated(ShellLauncher& launcher, std::string_view verb,
                                    std::string_view file,
                                    std::optional<std::string_view> parameters);

// Opens an https address on the sign-in server or the web site in the browser. Anything else
// (another scheme or host, user info, a backslash, not a URL) is "invalidConfiguration".
Result<void> open_url(std::string_view text, const ShellContext& context);

// Adds or removes the login start of the desktop program in the install folder.
Result<void> set_launch_at_login(bool enabled, const ShellContext& context);

// True only for a readable non-zero DWORD; anything else means the dark theme.
bool read_system_uses_light_theme(Registry& registry);

}  // namespace vpn
