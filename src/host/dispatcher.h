#pragma once

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "host/host_dependencies.h"
#include "host/host_entry.h"
#include "host/host_state.h"

namespace vpn {

// The longest request, measured as compact JSON text with non-ASCII written as raw UTF-8.
inline constexpr std::size_t max_host_request_bytes = 65'536;

// The body of every host request; HostEntry calls it inside the request's trace scope. Answers
// the rendered state for every operation word, known or not; an error code only for a request
// that is too large, a host that cannot be loaded, and the two diagnostics operations.
Result<nlohmann::json> dispatch_host_operation(HostEntry& entry, const nlohmann::json& request,
                                               DiagnosticsAccess access);

// What only the answer shows, never the stored state.
enum class AnswerOverride : std::uint8_t { None, Busy, QuitSucceeded };

// The state object every window, the tray and the agent read. Waits for the state lock; the
// caller must not hold the operation lock's state section or the vault lock. Every rendering
// takes a new revision.
nlohmann::json render_vpn_state(Host& host, const HostDependencies& dependencies,
                                AnswerOverride answer = AnswerOverride::None);

// Whether the rules or the filtering choice the user holds are not yet what the service applied.
// Only a connected tunnel has anything pending. Call with the state lock held.
bool rules_pending(const HostState& state);

}  // namespace vpn
