#pragma once

#include <optional>
#include <string_view>

#include "base/error_code.h"

namespace vpn {

// Maps a code that arrived from outside (the API, the service) onto the known set. The result is
// always one of the static constants, never the input; anything unknown is "invalid_response".
ErrorCode normalize_error_code(std::string_view text);

// The account states an account reply may carry. "active" is not an error code.
enum class AccessState { Active, Paused, Expired, Suspended, InviteRequired };

std::string_view access_state_text(AccessState state);
// Exact, case-sensitive.
std::optional<AccessState> parse_access_state(std::string_view text);

}  // namespace vpn
