#pragma once

#include "base/error_code.h"

// The failure codes of the agent installers. Agents and the settings page read them as they stand,
// so they keep the agent protocol's snake_case spelling rather than the host's camelCase.
namespace vpn::agent::install_codes {

inline constexpr ErrorCode home_unavailable{"home_unavailable"};
inline constexpr ErrorCode cli_unavailable{"cli_unavailable"};
inline constexpr ErrorCode cli_conflict{"cli_conflict"};
inline constexpr ErrorCode invalid_arguments{"invalid_arguments"};
inline constexpr ErrorCode skill_conflict{"skill_conflict"};
inline constexpr ErrorCode storage_unavailable{"storage_unavailable"};

}  // namespace vpn::agent::install_codes
