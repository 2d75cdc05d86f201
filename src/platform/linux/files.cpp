/*
 * Implements the file system, append file and folder listing interfaces with direct system calls,
 * along with checks that walk a path up to its root. A durable replacement runs in order:
 * create_new_file, write, flush, close, then move_replace, which renames and syncs the folder.
 * AppendFile instead keeps one descriptor open and cuts off a partly written record, so the next
 * append starts cleanly where that cut succeeds. The path checks share walk_up and differ only in
 * what they accept at each level.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/fd_io.h"
#include "base/unique_fd.h"
#include "platform/files.h"
#include "platform/linux/posix.h"

namespace vpn {
namespace {

constexpr ErrorCode failed = codes::storage_unavailable;

// Sole owner of the descriptor that create_new_file opened. The is_open checks turn a write or
// flush without an open descriptor into an ordinary failure.
class LinuxWritableFile final : public WritableFile {
public:
    explicit LinuxWritableFile(UniqueFd fd) : fd_(std::move(fd)) {}

    Result<void> write(std::span<const std::uint8_t> bytes) override {
        if (!fd_.is_open() || write_all(fd_.get(), bytes).is_error()) {
            return failed;
        }
        return ok();
    }

    // Goes further than a usual flush: fsync waits until the system reports the data as stored.
    // Call it before a rename that puts the file in place, or a crash could leave the new name
    // with incomplete content.
    Result<void> flush() override {
        if (!fd_.is_open() || ::fsync(fd_.get()) != 0) {
            return failed;
        }
        return ok();
    }

    Result<void> close() override {
        // The system may report a delayed write error only at close, so the result is passed on.
        if (!fd_.close()) {
            return failed;
        }
        return ok();
    }

private:
    UniqueFd fd_;
};

Result<void> sync_folder(const std::filesystem::path& folder) {
    // The parent of a bare name such as "a.txt" is an empty path, which open would reject; "."
    // names the same folder.
    auto native = linux_layer::native_path(folder.empty() ? std::filesystem::path(".") : folder);
    if (!native) {
        return failed;
    }
    // A rename or a new name is a change to the folder, not to the file, so it takes an fsync on
    // the folder itself to make it last through a crash.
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
        // Makes one level only; a missing parent is a failure.
        if (::mkdir(native->c_str(), 0700) == 0) {
            return DirectoryCreation::Created;
        }
        // EEXIST says only that the name is taken, perhaps by a file or a link. A caller that
        // needs a folder has to check with path_attributes.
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
        // AT_SYMLINK_NOFOLLOW makes the answer describe a link itself, so a link to a folder is
        // not reported as a folder.
        if (::statx(AT_FDCWD, native->c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &info) != 0) {
            return failed;
        }
        // The mask says whether the attribute is supported here at all. Without that support a
        // mount point cannot be told apart, and the answer stays false.
        bool mount_root = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                          (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
        // A mount root shares the second flag with links, since both lead from the surrounding
        // tree to somewhere else. A mounted folder therefore has both flags set.
        return PathAttributes{S_ISDIR(info.stx_mode), S_ISLNK(info.stx_mode) || mount_root};
    }

    Result<std::unique_ptr<WritableFile>> create_new_file(
        const std::filesystem::path& path) override {
        auto native = linux_layer::native_path(path);
        if (!native) {
            return failed;
        }
        // O_EXCL makes the existence check and the creation one step, and it fails on any entry
        // already at the name, even a dangling link. The 0600 mode keeps the file to its owner
        // from the start.
        int fd =
            ::open(native->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            return failed;
        }
        return std::unique_ptr<WritableFile>(std::make_unique<LinuxWritableFile>(UniqueFd(fd)));
    }

    Result<void> rename_replace(const std::filesystem::path& from,
                                const std::filesystem::path& to) override {
        auto native_from = linux_layer::native_path(from);
        auto native_to = linux_layer::native_path(to);
        if (!native_from || !native_to) {
            return failed;
        }
        // Replaces an existing target in one step, so others see either the old file or the new
        // one. Both paths must be on the same file system, as nothing here falls back to copying.
        if (::rename(native_from->c_str(), native_to->c_str()) != 0) {
            return failed;
        }
        return ok();
    }

    Result<void> sync_directory(const std::filesystem::path& folder) override {
        return sync_folder(folder);
    }

    // Best effort: nothing tells the caller whether the entry went away. It removes a link rather
    // than its target and does not remove folders.
    void remove(const std::filesystem::path& path) override {
        if (auto native = linux_layer::native_path(path)) {
            ::unlink(native->c_str());
        }
    }
};

}  // namespace

Result<void> FileSystem::move_replace(const std::filesystem::path& from,
                                      const std::filesystem::path& to) {
    // A failed rename returns here and skips the sync. A failed sync is not reported, because by
    // then the new file is already in place and an error would suggest that it is not.
    TRY(rename_replace(from, to));
    (void)sync_directory(to.parent_path());
    return ok();
}

FileSystem& system_file_system() {
    static LinuxFileSystem files;
    return files;
}

Result<AppendFile> AppendFile::create_new(const std::filesystem::path& path, AppendCalls calls) {
    auto native = linux_layer::native_path(path);
    if (!native) {
        return failed;
    }
    // O_APPEND makes each write land at the current end of the file, which cut_back relies on when
    // it treats the last bytes as its own.
    UniqueFd fd(::open(native->c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0600));
    if (!fd.is_open()) {
        return failed;
    }
    return AppendFile(std::move(fd), std::move(calls));
}

Result<void> AppendFile::write_all(std::string_view bytes) {
    if (!fd_.is_open()) {
        return failed;
    }
    // A plain write: the file is never a socket, so trying send(2) first only costs a call.
    std::uint64_t written = 0;
    // Counts the bytes that reached the file, since a failed write_all yields just an error. The
    // result of each call goes back unchanged, so short writes and errors are still handled there.
    // If 60 of 100 bytes go in before the disk fills, written is 60 and cut_back(60) removes them.
    const WriteCall counted = [this, &written](int fd, const void* data, std::size_t size) {
        ssize_t n = calls_.write ? calls_.write(fd, data, size) : ::write(fd, data, size);
        if (n > 0) {
            written += static_cast<std::uint64_t>(n);
        }
        return n;
    };
    if (vpn::write_all(fd_.get(), as_bytes(bytes), no_deadline, counted).is_error()) {
        // A line cut short would join the next one; without the cut the caller must know.
        if (written > 0 && !cut_back(written)) {
            // Set only when part of the record is stuck in the file. A failure that wrote nothing,
            // or was cut back, leaves the earlier value as it was.
            ends_whole_ = false;
        }
        return failed;
    }
    ends_whole_ = true;
    return ok();
}

bool AppendFile::cut_back(std::uint64_t count) {
    // Appends go to the end, so the failed write's bytes are the file's last ones, whatever else
    // changed its length before.
    struct stat info {};
    // A file shorter than count must have been shortened since the write, and the unsigned
    // subtraction below would wrap to a huge length.
    if (::fstat(fd_.get(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) < count) {
        return false;
    }
    // With a size of 1060 and a count of 60, the file is cut to 1000 bytes, where the failed
    // record began.
    const std::uint64_t length = static_cast<std::uint64_t>(info.st_size) - count;
    int cut = 0;
    // A signal can interrupt the cut before it is done; repeating it is harmless because the
    // target length is fixed.
    do {
        cut = calls_.truncate ? calls_.truncate(fd_.get(), length)
                              : ::ftruncate(fd_.get(), static_cast<off_t>(length));
    } while (cut != 0 && errno == EINTR);
    return cut == 0;
}

Result<void> AppendFile::sync() {
    if (!fd_.is_open() || ::fsync(fd_.get()) != 0) {
        return failed;
    }
    return ok();
}

std::optional<std::int64_t> AppendFile::modified_ns() const {
    struct stat info {};
    if (!fd_.is_open() || ::fstat(fd_.get(), &info) != 0) {
        return std::nullopt;
    }
    // Widening the seconds first keeps the multiplication in 64 bits: 2 s and 5 ns give
    // 2000000005.
    return std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
}

// Reads at most max_bytes from the start or the end of a regular file. The piece also carries the
// full size seen at the open, so a caller can tell that content was left out.
Result<FilePiece> read_file_piece(const std::filesystem::path& path, std::size_t max_bytes,
                                  FileEnd end) {
    // O_NONBLOCK keeps a FIFO at the name from stalling the open.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd.is_open() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return failed;
    }
    FilePiece piece;
    piece.file_size = static_cast<std::uint64_t>(info.st_size);
    std::uint64_t want = std::min<std::uint64_t>(piece.file_size, max_bytes);
    // For a file of 1000 bytes and a max_bytes of 300, FileEnd::End reads from offset 700. A file
    // smaller than the limit gives offset 0 and is read whole from either end.
    std::uint64_t offset = end == FileEnd::End ? piece.file_size - want : 0;
    piece.bytes.resize(static_cast<std::size_t>(want));
    std::size_t done = 0;
    while (done < piece.bytes.size()) {
        ssize_t n = ::pread(fd.get(), piece.bytes.data() + done, piece.bytes.size() - done,
                            static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return failed;
        }
        // The file became shorter after fstat. What was read is kept, and the resize below drops
        // the unfilled tail.
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    piece.bytes.resize(done);
    return piece;
}

// Device and inode tell which folder this is, and the two times move when entries are added or
// removed, so comparing two stamps shows a replaced or changed folder. A link to a folder gives
// none.
std::optional<FolderStamp> folder_stamp(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return std::nullopt;
    }
    return FolderStamp{static_cast<std::uint64_t>(info.st_dev),
                       static_cast<std::uint64_t>(info.st_ino),
                       std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec,
                       std::int64_t{info.st_ctim.tv_sec} * 1'000'000'000 + info.st_ctim.tv_nsec};
}

// None covers any lstat failure, not just a missing entry. For a link the regular-file flag is
// false and the size is that of the link itself.
std::optional<EntryInfo> stat_no_follow(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return EntryInfo{S_ISREG(info.st_mode), static_cast<std::uint64_t>(info.st_size)};
}

namespace {

// Works on the text, so the path need not exist: "/a/./b/../c" becomes "/a/c". Relative paths
// start from the current folder.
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
        // The root is its own parent, which ends the walk; "/a/b" is visited as "/a/b", "/a" and
        // "/". An empty parent ends a path that could not be made absolute.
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
        // Only accepted names count towards the limit, so entries the filter rejects never use it
        // up. Names come in the order the system gives them, unsorted, so a reached limit does not
        // mean the first names by alphabet.
        while (names.size() < limit) {
            dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                break;
            }
            // This view points into the entry, which the next readdir may overwrite, so accepted
            // names are copied into the list.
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

// Each level must exist and be a real folder, the last one included, so a path to a file fails.
bool is_plain_directory_chain(const std::filesystem::path& path) {
    return walk_up(path, [](const std::filesystem::path& p) {
        struct stat info {};
        return ::lstat(p.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    });
}

// Looser than is_plain_directory_chain: the path may end in a file, but each level must still
// exist.
bool is_link_free_chain(const std::filesystem::path& path) {
    return walk_up(path, [](const std::filesystem::path& p) {
        struct stat info {};
        return ::lstat(p.c_str(), &info) == 0 && !S_ISLNK(info.st_mode);
    });
}

bool existing_components_are_link_free(const std::filesystem::path& path) {
    return walk_up(path, [](const std::filesystem::path& p) {
        struct stat info {};
        // A level that lstat cannot read does not fail the check, so a path whose last parts are
        // yet to be created can pass. The walk goes on to the ancestors, where a link still fails
        // it.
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
