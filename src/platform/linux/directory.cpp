/*
 * Looks up, creates, reads, writes and removes entries, either by whole path or by a name relative
 * to an open folder. The whole-path functions first turn the path into native text and follow
 * links in its parent parts. The DirectoryHandle methods that take a name pass it through resolve,
 * which walks it one part at a time from the held descriptor, and then act on the last part with
 * an *at call. Failures collapse into one error code, so errno does not reach the caller.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "base/fd_io.h"
#include "base/unique_fd.h"
#include "platform/directory.h"
#include "platform/linux/posix.h"

namespace vpn {
namespace {

constexpr ErrorCode failed = codes::storage_unavailable;

// Link can come up only because lstat_at asks about the entry itself; a mode from a following stat
// would describe the target.
EntryType type_of(mode_t mode) {
    if (S_ISREG(mode)) {
        return EntryType::File;
    }
    if (S_ISDIR(mode)) {
        return EntryType::Directory;
    }
    if (S_ISLNK(mode)) {
        return EntryType::Link;
    }
    return EntryType::Other;
}

// The folder that holds a relative name's last part, reached without following any link, and
// that last part. Empty parts, "." and ".." are refused so a name cannot leave the folder.
struct Resolved {
    // Owns the last folder opened on the way and stays empty for a one-part name, where parent_fd
    // is the caller's own root. It must outlive each use of parent_fd, since closing it would
    // leave that number dangling.
    UniqueFd parent;
    int parent_fd;
    std::string leaf;
};

// For "a/b/c" this opens "a" below root, then "b" below "a", and returns "b" as the parent with
// leaf "c". The leaf is not opened or checked here, so it may be missing or a link, and callers
// must handle both. A trailing slash, as in "a/", leaves an empty last part and is refused.
std::optional<Resolved> resolve(int root, std::string_view name) {
    // An embedded NUL would end the C string early, so the system would act on a shorter name than
    // the one checked.
    if (name.empty() || name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    Resolved out{UniqueFd(), root, {}};
    for (;;) {
        auto slash = name.find('/');
        std::string part(name.substr(0, slash));
        if (part.empty() || part == "." || part == "..") {
            return std::nullopt;
        }
        if (slash == std::string_view::npos) {
            out.leaf = std::move(part);
            return out;
        }
        int fd =
            ::openat(out.parent_fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            return std::nullopt;
        }
        // Replacing the old parent is fine only now: the openat above still needed it as its
        // starting folder.
        out.parent = UniqueFd(fd);
        out.parent_fd = fd;
        name.remove_prefix(slash + 1);
    }
}

Result<EntryType> lstat_at(int dir, const char* name) {
    struct stat info {};
    if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        // ENOTDIR means a part before the last is not a folder, so nothing can exist under that
        // name. Other errors, such as a denied search, leave the answer unknown and are reported
        // as failures.
        if (errno == ENOENT || errno == ENOTDIR) {
            return EntryType::Missing;
        }
        return failed;
    }
    return type_of(info.st_mode);
}

}  // namespace

Result<EntryType> entry_type(const std::filesystem::path& path) {
    auto native = linux_layer::native_path(path);
    if (!native) {
        return failed;
    }
    return lstat_at(AT_FDCWD, native->c_str());
}

// Follows links, unlike entry_type, so a link whose target is gone counts as unreachable.
bool is_reachable(const std::filesystem::path& path) {
    auto native = linux_layer::native_path(path);
    struct stat info {};
    return native && ::stat(native->c_str(), &info) == 0;
}

Result<void> create_directory_chain(const std::filesystem::path& path) {
    if (!linux_layer::native_path(path)) {
        return failed;
    }
    std::error_code error;
    std::filesystem::create_directories(path, error);
    // create_directories also accepts a link to a folder at the last part. The second look does
    // not follow it, so only a real folder passes, and a failed look counts as Missing.
    if (error || entry_type(path).value_or(EntryType::Missing) != EntryType::Directory) {
        return failed;
    }
    return ok();
}

Result<void> remove_empty_directory(const std::filesystem::path& path) {
    auto native = linux_layer::native_path(path);
    if (!native || ::rmdir(native->c_str()) != 0) {
        return failed;
    }
    return ok();
}

Result<DirectoryHandle> DirectoryHandle::open(const std::filesystem::path& path) {
    auto native = linux_layer::native_path(path);
    if (!native) {
        return failed;
    }
    // O_NOFOLLOW guards the last part only. The descriptor keeps naming this same folder even if
    // its path is later renamed.
    int fd = ::open(native->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return failed;
    }
    return DirectoryHandle(UniqueFd(fd));
}

Result<EntryType> DirectoryHandle::entry_type(std::string_view name) const {
    auto at = resolve(fd_.get(), name);
    if (!at) {
        // A part on the way that is missing, a file or a link means nothing is reachable there.
        return EntryType::Missing;
    }
    return lstat_at(at->parent_fd, at->leaf.c_str());
}

Result<std::string> DirectoryHandle::read_file(std::string_view name, std::size_t limit) const {
    auto at = resolve(fd_.get(), name);
    if (!at) {
        return failed;
    }
    // O_NONBLOCK keeps a FIFO at the name from stalling the open.
    UniqueFd fd(
        ::openat(at->parent_fd, at->leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    // Type and size come from the opened descriptor, so they describe the very file that is read.
    // With a limit of 4096, a file of 4096 bytes passes and one of 4097 fails.
    if (!fd.is_open() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::size_t>(info.st_size) > limit) {
        return failed;
    }
    std::string bytes;
    if (!linux_layer::read_to_end(fd.get(), limit, bytes, static_cast<std::size_t>(info.st_size))) {
        return failed;
    }
    return bytes;
}

Result<void> DirectoryHandle::write_file(std::string_view name, std::string_view bytes) const {
    auto at = resolve(fd_.get(), name);
    if (!at) {
        return failed;
    }
    // O_TRUNC drops the old content at the open, so a later failure leaves the file empty or
    // partly written. The 0644 mode, less the umask, applies only when the file is created.
    UniqueFd fd(::openat(at->parent_fd, at->leaf.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.is_open()) {
        return failed;
    }
    // A failed close can mean lost data, so it counts.
    if (write_all(fd.get(), as_bytes(bytes)).is_error() || !fd.close()) {
        return failed;
    }
    return ok();
}

Result<void> DirectoryHandle::remove_file(std::string_view name) const {
    auto at = resolve(fd_.get(), name);
    // With no flags unlinkat removes a link itself, never its target, and refuses folders.
    if (!at || ::unlinkat(at->parent_fd, at->leaf.c_str(), 0) != 0) {
        return failed;
    }
    return ok();
}

Result<void> DirectoryHandle::remove_directory(std::string_view name) const {
    auto at = resolve(fd_.get(), name);
    if (!at || ::unlinkat(at->parent_fd, at->leaf.c_str(), AT_REMOVEDIR) != 0) {
        return failed;
    }
    return ok();
}

}  // namespace vpn
