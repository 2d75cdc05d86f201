/*
 * Reads a whole stored file into memory under a size limit, as secure bytes or as text. Both
 * public functions share one template that checks the path, opens it, and confirms the opened file
 * is the one checked before reading. A missing file is a success with an empty optional; every
 * other obstacle is an error, so callers can tell "nothing stored" from "cannot read".
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"
#include "platform/linux/posix.h"
#include "platform/stored_file.h"

namespace vpn {

namespace {

template <typename Bytes>
Result<std::optional<Bytes>> read_checked_file(const std::filesystem::path& path,
                                               std::size_t limit) {
    constexpr ErrorCode failed = codes::storage_unavailable;
    auto native = linux_layer::native_path(path);
    if (!native) {
        return failed;
    }
    struct statx info {};
    if (::statx(AT_FDCWD, native->c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_SIZE | STATX_INO,
                &info) != 0) {
        // Only this first lookup may report a missing file. One that disappears before the open
        // below is a failure.
        if (errno == ENOENT) {
            return std::optional<Bytes>();
        }
        return failed;
    }
    bool mount_root = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                      (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    // Links are refused here too, since `statx` did not follow them. A file of exactly `limit`
    // bytes passes.
    if (!S_ISREG(info.stx_mode) || mount_root || info.stx_size > limit) {
        return failed;
    }
    // O_NONBLOCK keeps a FIFO swapped in after the check from stalling the open.
    UniqueFd fd(::open(native->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.is_open()) {
        return failed;
    }
    struct stat opened {};
    // Inode numbers are unique only within one file system, so the device must match as well.
    bool same = ::fstat(fd.get(), &opened) == 0 && S_ISREG(opened.st_mode) &&
                opened.st_ino == info.stx_ino &&
                opened.st_dev == makedev(info.stx_dev_major, info.stx_dev_minor);
    Bytes bytes;
    // Nothing is read when `same` is false. The limit is passed again because the file may have
    // grown since its size was checked.
    bool read_ok = same && linux_layer::read_to_end(fd.get(), limit, bytes,
                                                    static_cast<std::size_t>(info.stx_size));
    if (!read_ok) {
        return failed;
    }
    return std::optional<Bytes>(std::move(bytes));
}

}  // namespace

Result<std::optional<SecureBytes>> read_stored_file(const std::filesystem::path& path,
                                                    std::size_t limit) {
    return read_checked_file<SecureBytes>(path, limit);
}

Result<std::optional<std::string>> read_stored_text(const std::filesystem::path& path,
                                                    std::size_t limit) {
    return read_checked_file<std::string>(path, limit);
}

}  // namespace vpn
