#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "host/desktop_actions.h"
#include "host/host_dependencies.h"
#include "host/host_operation.h"
#include "host/host_state.h"

namespace vpn {

inline constexpr std::string_view service_program_name = "vpn-service.exe";
inline constexpr std::string_view uninstall_program_name = "uninstall.exe";
inline constexpr std::string_view startup_apps_page = "ms-settings:startupapps";

// The request's "promoCode" as it is stored: none when the key is absent or not a string; the
// trimmed, upper-cased code (empty clears it); "promo_format" when it breaks the code rule.
Result<std::optional<std::string>> read_promo_code(const nlohmann::json& request);

// What the desktop actions reach for this host: the dependencies' launcher and registry, the host's
// storage, and the API client's sign-in server as the second page host.
DesktopActionContext make_desktop_action_context(Host& host, const HostDependencies& dependencies);

// Carries out one admitted operation (every one but "status") with the operation lock held: the
// promo code of the request first, then the operation itself. `admitted_revision` is the revision
// counter as admission read it. Never renders or publishes state; returns the failure's code for
// the dispatcher to record. Takes the state lock and the vault lock only briefly, never together,
// and never across a service command, an API call or the installer.
Result<void> execute_host_command(Host& host, HostDependencies& dependencies,
                                  const nlohmann::json& request, HostOperation operation,
                                  std::uint64_t admitted_revision);

}  // namespace vpn
