/*
 * Turns Linux user and group ids into SID strings, the form the platform interface expects. Id 0
 * maps to a fixed SID and other ids are appended in decimal, so uid 1000 gives S-1-22-1-1000.
 */
#include <unistd.h>

#include "platform/identity.h"

namespace vpn {

std::string sid_for_user(uid_t uid) {
    if (uid == 0) {
        return std::string(local_system_sid);
    }
    return "S-1-22-1-" + std::to_string(uid);
}

// Groups have their own prefix, so uid 1000 and gid 1000 compare unequal.
std::string sid_for_group(gid_t gid) {
    if (gid == 0) {
        return std::string(administrators_sid);
    }
    return "S-1-22-2-" + std::to_string(gid);
}

namespace {

class LinuxUserIdentity final : public UserIdentity {
public:
    // The effective user is the one whose rights the process acts with.
    Result<std::optional<std::string>> current_user_sid() override {
        return std::optional<std::string>(sid_for_user(::geteuid()));
    }
};

}  // namespace

uid_t effective_user_id() {
    return ::geteuid();
}

UserIdentity& system_user_identity() {
    static LinuxUserIdentity identity;
    return identity;
}

}  // namespace vpn
