/*
 * Describes who owns a file system object and who may access it, in terms of an owner SID and a
 * DACL. The path is resolved once, to an `O_PATH` descriptor; type, owner, mode and ACL are then
 * all read through that descriptor, so they describe the same object even if the path is replaced
 * meanwhile. A failure at any step gives an error, not a partial answer.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "base/unique_fd.h"
#include "platform/identity.h"
#include "platform/linux/posix.h"
#include "platform/security.h"

namespace vpn {
namespace {

// Reads the access ACL through the descriptor's /proc entry: extended attributes cannot be read
// from an O_PATH descriptor directly, and going back to the path could reach another object.
Result<std::vector<linux_layer::PosixAclEntry>> read_access_acl(int fd) {
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    std::array<std::uint8_t, 4096> buffer{};
    ssize_t n = ::getxattr(proc.c_str(), "system.posix_acl_access", buffer.data(), buffer.size());
    if (n < 0) {
        // No ACL stored, or a file system without ACL support, is a normal case: the empty list
        // leaves the mode bits to decide. Other errors, including `ERANGE` for an ACL larger than
        // the buffer, fail the query.
        if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) {
            return std::vector<linux_layer::PosixAclEntry>{};
        }
        return codes::permission_denied;
    }
    auto parsed = linux_layer::parse_posix_acl({buffer.data(), static_cast<std::size_t>(n)});
    if (!parsed) {
        return codes::permission_denied;
    }
    return *parsed;
}

class LinuxSecurityQuery final : public SecurityQuery {
public:
    Result<ObjectSecurity> query(const std::filesystem::path& path) override {
        auto native = linux_layer::native_path(path);
        if (!native) {
            return codes::permission_denied;
        }
        // With `O_PATH`, `O_NOFOLLOW` opens a final symbolic link itself instead of failing, so
        // links can be reported below. Read permission on the object is not needed.
        UniqueFd fd(::open(native->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
            return codes::permission_denied;
        }
        struct statx info {};
        if (::statx(fd.get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW,
                    STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID, &info) != 0) {
            return codes::permission_denied;
        }
        ObjectSecurity result;
        // The attribute bit means something only when the mask says it was reported; otherwise the
        // object counts as no mount root.
        bool mount_root = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                          (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
        result.reparse_point = S_ISLNK(info.stx_mode) || mount_root;
        result.directory = S_ISDIR(info.stx_mode);
        result.owner_sid = sid_for_user(info.stx_uid);
        std::vector<linux_layer::PosixAclEntry> acl;
        // A link keeps the empty list, so its DACL is built without ACL entries.
        if (!S_ISLNK(info.stx_mode)) {
            acl = TRY(read_access_acl(fd.get()));
        }
        result.dacl = linux_layer::aces_from_mode(info.stx_uid, info.stx_gid, info.stx_mode,
                                                  result.directory, acl);
        return result;
    }
};

}  // namespace

SecurityQuery& system_security_query() {
    static LinuxSecurityQuery query;
    return query;
}

}  // namespace vpn
