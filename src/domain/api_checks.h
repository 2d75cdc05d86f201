#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "base/uuid.h"

namespace vpn {

// A reply naming a device must name this user's device. `user_id` is always the id of the session
// whose token made the request, never a number from the reply. Any mismatch is "invalid_response".
Result<Uuid> check_device_reply(const nlohmann::json& reply, std::uint64_t user_id,
                                std::optional<Uuid> expected_device);

// A reply naming an account must name this user and carry a known access state. The reply comes
// back unchanged, members this code does not know included.
Result<nlohmann::json> check_account_reply(std::uint64_t user_id, nlohmann::json&& reply);

// Whole Unix seconds from the precise wall clock; a clock before 1970 reads as 0.
std::uint64_t get_unix_seconds(WallClock& clock = system_wall_clock());

}  // namespace vpn
