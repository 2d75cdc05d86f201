#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/fd_io.h"
#include "base/unique_fd.h"
#include "platform/files.h"
#include "platform/linux/posix.h"

namespace vpn {
namespace {

constexpr ErrorCode failed = codes::storage_unavailable;

class LinuxWritableFile final : public WritableFile {
public:
    explicit LinuxWritableFile(UniqueFd fd) : fd_(std::move(fd)) {}

    Result<void> write(std::span<const std::uint8_t> bytes) override {
        if (!fd_.is_open() || write_all(fd_.get(), bytes).is_error()) {
            return failed;
        }
        return ok();
    }

    Result<void> flush() override {
        if (!fd_.is_open() || ::fsync(fd_.get()) != 0) {
            return failed;
        }
        return ok();
    }

    Result<void> close() override {
        if (!fd_.close()) {
            return failed;
        }
        return ok();
    }

private:
    UniqueFd fd_;
};

Result<void> sync_folder(const std::filesystem::path& folder) {
    auto native = linux_layer::native_path(folder.empty() ? std::filesystem::path(".") : folder);
    if (!native) {
        return failed;
    }
    UniqueFd fd(::open(native->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.is_open() || ::fsync(fd.get()) != 0) {
        return failed;
    }
    return ok();
}

class LinuxFileSystem final : public FileSystem {
public:
    // A descriptor naming SIDs becomes an owner-only folder: mkdir makes the caller the owner, and
    // the umask can only take bits away from 0700, never add them.
    Result<DirectoryCreation> create_directory(const std::filesystem::path& path,
                                               const SecurityDescriptor& descriptor) override {
        (void)descriptor;
        auto native = linux_layer::native_path(path);
        if (!native) {
            return failed;
        }
        if (::mkdir(native->c_str(), 0700) == 0) {
            return DirectoryCreation::Created;
        }
        if (errno == EEXIST) {
            return DirectoryCreation::AlreadyExists;
        }
        return failed;
    }

    Result<PathAttributes> path_attributes(const std::filesystem::path& path) override {
        auto native = linux_layer::native_path(path);
        if (!native) {
            return failed;
        }
        struct statx info {};
        if (::statx(AT_FDCWD, native->c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &info) != 0) {
            return failed;
        }
        bool mount_root = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                          (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
        return PathAttributes{S_ISDIR(info.stx_mode), S_ISLNK(info.stx_mode) || mount_root};
    }

    Result<std::unique_ptr<WritableFile>> create_new_file(
        const std::filesystem::path& path) override {
        auto native = linux_layer::native_path(path);
        if (!native) {
            return failed;
        }
        int fd =
            ::open(native->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            return failed;
        }
        return std::unique_ptr<WritableFile>(std::make_unique<LinuxWritableFile>(UniqueFd(fd)));
    }

    Result<void> move_replace(const std::filesystem::path& from,
                              const std::filesystem::path& to) override {
        auto native_from = linux_layer::native_path(from);
        auto native_to = linux_layer::native_path(to);
        if (!native_from || !native_to) {
            return failed;
        }
        if (::rename(native_from->c_str(), native_to->c_str()) != 0) {
            return failed;
        }
        // The rename is durable only once the folder holding it is.
        return sync_folder(to.parent_path());
    }

    void remove(const std::filesystem::path& path) override {
        if (auto native = linux_layer::native_path(path)) {
            ::unlink(native->c_str());
        }
    }
};

}  // namespace

FileSystem& system_file_system() {
    static LinuxFileSystem files;
    return files;
}

Result<AppendFile> AppendFile::create_new(const std::filesystem::path& path) {
    auto native = linux_layer::native_path(path);
    if (!native) {
        return failed;
    }
    UniqueFd fd(::open(native->c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0600));
    if (!fd.is_open()) {
        return failed;
    }
    return AppendFile(std::move(fd));
}

Result<void> AppendFile::write_all(std::string_view bytes) {
    if (!fd_.is_open() || vpn::write_all(fd_.get(), as_bytes(bytes)).is_error()) {
        return failed;
    }
    return ok();
}

Result<void> AppendFile::sync() {
    if (!fd_.is_open() || ::fsync(fd_.get()) != 0) {
        return failed;
    }
    return ok();
}

std::optional<EntryInfo> stat_no_follow(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return EntryInfo{S_ISREG(info.st_mode), static_cast<std::uint64_t>(info.st_size)};
}

namespace {

std::filesystem::path absolute_lexical(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) {
        return path.lexically_normal();
    }
    return absolute.lexically_normal();
}

// Calls `visit` with the path and each ancestor up to the root, stopping when it returns false.
template <typename Visit>
bool walk_up(const std::filesystem::path& path, Visit visit) {
    std::filesystem::path current = absolute_lexical(path);
    // A trailing separator leaves an empty last element; drop it so the walk starts at the name.
    if (!current.empty() && current.filename().empty() && current != current.root_path()) {
        current = current.parent_path();
    }
    while (true) {
        if (!visit(current)) {
            return false;
        }
        std::filesystem::path parent = current.parent_path();
        if (parent == current || parent.empty()) {
            return true;
        }
        current = parent;
    }
}

class SystemDirectoryLister final : public DirectoryLister {
public:
    Result<std::vector<std::string>> list(const std::filesystem::path& folder,
                                          const NameFilter& accept, std::size_t limit) override {
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) {
            return failed;
        }
        std::vector<std::string> names;
        while (names.size() < limit) {
            dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                break;
            }
            std::string_view name = entry->d_name;
            if (name != "." && name != ".." && accept(name)) {
                names.emplace_back(name);
            }
        }
        ::closedir(dir);
        return names;
    }
};

}  // namespace

bool is_plain_directory_chain(const std::filesystem::path& path) {
    return walk_up(path, [](const std::filesystem::path& p) {
        struct stat info {};
        return ::lstat(p.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    });
}

bool is_link_free_chain(const std::filesystem::path& path) {
    return walk_up(path, [](const std::filesystem::path& p) {
        struct stat info {};
        return ::lstat(p.c_str(), &info) == 0 && !S_ISLNK(info.st_mode);
    });
}

bool existing_components_are_link_free(const std::filesystem::path& path) {
    return walk_up(path, [](const std::filesystem::path& p) {
        struct stat info {};
        if (::lstat(p.c_str(), &info) != 0) {
            return true;
        }
        return !S_ISLNK(info.st_mode);
    });
}

DirectoryLister& system_directory_lister() {
    // Never destroyed: detached journal writers may list folders during static teardown.
    static SystemDirectoryLister* lister = new SystemDirectoryLister();
    return *lister;
}

}  // namespace vpn
