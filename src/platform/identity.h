#pragma once

#include <sys/types.h>
#include <optional>
#include <string>

#include "base/result.h"

namespace vpn {

inline constexpr std::string_view local_system_sid = "S-1-5-18";
inline constexpr std::string_view administrators_sid = "S-1-5-32-544";
inline constexpr std::string_view everyone_sid = "S-1-1-0";

// uid 0 is LocalSystem; other users live under S-1-22-1.
std::string sid_for_user(uid_t uid);
// gid 0 is Administrators; other groups live under S-1-22-2.
std::string sid_for_group(gid_t gid);

// The identity of the process.
class UserIdentity {
public:
    virtual ~UserIdentity() = default;
    // The user's SID text. Fails with "storageUnavailable" when the identity cannot be read at all;
    // none when it was read but is absent or cannot be written as text.
    virtual Result<std::optional<std::string>> current_user_sid() = 0;
};

UserIdentity& system_user_identity();

// The effective uid: whose rights the process acts with, and the only peer a per-user socket
// serves.
uid_t effective_user_id();

}  // namespace vpn
