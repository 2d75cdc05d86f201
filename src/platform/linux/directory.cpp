#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "base/fd_io.h"
#include "platform/directory.h"
#include "platform/linux/posix.h"

namespace vpn {
namespace {

constexpr ErrorCode failed = codes::storage_unavailable;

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

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The folder that holds a relative name's last part, reached without following any link, and
// that last part. Empty parts, "." and ".." are refused so a name cannot leave the folder.
struct Resolved {
    Fd parent;
    int parent_fd;
    std::string leaf;
};

std::optional<Resolved> resolve(int root, std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    Resolved out{Fd(), root, {}};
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
        out.parent = Fd(fd);
        out.parent_fd = fd;
        name.remove_prefix(slash + 1);
    }
}

Result<EntryType> lstat_at(int dir, const char* name) {
    struct stat info {};
    if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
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
    int fd = ::open(native->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return failed;
    }
    return DirectoryHandle(fd);
}

DirectoryHandle::DirectoryHandle(DirectoryHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

DirectoryHandle& DirectoryHandle::operator=(DirectoryHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

DirectoryHandle::~DirectoryHandle() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Result<EntryType> DirectoryHandle::entry_type(std::string_view name) const {
    auto at = resolve(fd_, name);
    if (!at) {
        // A part on the way that is missing, a file or a link means nothing is reachable there.
        return EntryType::Missing;
    }
    return lstat_at(at->parent_fd, at->leaf.c_str());
}

Result<std::string> DirectoryHandle::read_file(std::string_view name, std::size_t limit) const {
    auto at = resolve(fd_, name);
    if (!at) {
        return failed;
    }
    // O_NONBLOCK keeps a FIFO at the name from stalling the open.
    Fd fd(
        ::openat(at->parent_fd, at->leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::size_t>(info.st_size) > limit) {
        return failed;
    }
    // One byte beyond the limit tells a file that grew since the check.
    std::string bytes(limit + 1, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return failed;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (done > limit) {
        return failed;
    }
    bytes.resize(done);
    return bytes;
}

Result<void> DirectoryHandle::write_file(std::string_view name, std::string_view bytes) const {
    auto at = resolve(fd_, name);
    if (!at) {
        return failed;
    }
    Fd fd(::openat(at->parent_fd, at->leaf.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        return failed;
    }
    auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (write_all(fd.get(), data).is_error()) {
        return failed;
    }
    // Linux releases the descriptor even when close reports EINTR; other errors can mean lost data.
    if (::close(fd.release()) != 0 && errno != EINTR) {
        return failed;
    }
    return ok();
}

Result<void> DirectoryHandle::remove_file(std::string_view name) const {
    auto at = resolve(fd_, name);
    if (!at || ::unlinkat(at->parent_fd, at->leaf.c_str(), 0) != 0) {
        return failed;
    }
    return ok();
}

Result<void> DirectoryHandle::remove_directory(std::string_view name) const {
    auto at = resolve(fd_, name);
    if (!at || ::unlinkat(at->parent_fd, at->leaf.c_str(), AT_REMOVEDIR) != 0) {
        return failed;
    }
    return ok();
}

}  // namespace vpn
