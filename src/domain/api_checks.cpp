/*
 * Holds parsed API replies against the session's own user id, and turns wall-clock ticks into Unix
 * seconds. Both reply checks share one subject comparison and answer each mismatch with the same
 * code. The device check hands back just the parsed id, the account check the whole object.
 */
#include "domain/api_checks.h"

#include <string>

#include "domain/error_codes.h"

namespace vpn {
namespace {

// FILETIME counts units of 100 ns, so ten million make a second.
constexpr std::uint64_t ticks_per_second = 10'000'000;

// "subject" must be the canonical decimal text of the user id, as a JSON string.
bool subject_matches(const nlohmann::json& reply, std::uint64_t user_id) {
    // Comparing text, not numbers, refuses "007" for user 7; a JSON number 7 fails is_string().
    auto subject = reply.find("subject");
    return subject != reply.end() && subject->is_string() &&
           subject->get_ref<const std::string&>() == std::to_string(user_id);
}

}  // namespace

Result<Uuid> check_device_reply(const nlohmann::json& reply, std::uint64_t user_id,
                                std::optional<Uuid> expected_device) {
    if (!reply.is_object()) {
        return codes::invalid_response;
    }
    auto id = reply.find("id");
    if (id == reply.end() || !id->is_string()) {
        return codes::invalid_response;
    }
    std::optional<Uuid> device = Uuid::parse(id->get_ref<const std::string&>());
    if (!device || !subject_matches(reply, user_id)) {
        return codes::invalid_response;
    }
    // Without an expected device, whichever device the reply names is accepted.
    if (expected_device && *expected_device != *device) {
        return codes::invalid_response;
    }
    return *device;
}

Result<nlohmann::json> check_account_reply(std::uint64_t user_id, nlohmann::json&& reply) {
    if (!reply.is_object() || !subject_matches(reply, user_id)) {
        return codes::invalid_response;
    }
    auto access = reply.find("access");
    if (access == reply.end() || !access->is_string() ||
        !parse_access_state(access->get_ref<const std::string&>())) {
        return codes::invalid_response;
    }
    return std::move(reply);
}

std::uint64_t get_unix_seconds(WallClock& clock) {
    std::uint64_t ticks = clock.now_filetime();
    // The subtraction below is unsigned and would wrap to a huge value for an earlier clock.
    if (ticks < filetime_unix_epoch) {
        return 0;
    }
    return (ticks - filetime_unix_epoch) / ticks_per_second;
}

}  // namespace vpn
