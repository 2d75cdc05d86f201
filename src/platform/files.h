#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd_io.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "platform/security.h"

namespace vpn {

enum class DirectoryCreation { Created, AlreadyExists };

// What the path itself is, read without following a link.
struct PathAttributes {
    bool directory = false;
    // A symbolic link or a mount point.
    bool reparse_point = false;
};

// A file opened for writing. Destroying it closes it, ignoring the outcome; call close() to learn
// it.
class WritableFile {
public:
    virtual ~WritableFile() = default;
    // Writes every byte or fails.
    virtual Result<void> write(std::span<const std::uint8_t> bytes) = 0;
    // Pushes the file's contents to the disk.
    virtual Result<void> flush() = 0;
    virtual Result<void> close() = 0;
};

// The file operations of the storage code. Every failure is "storageUnavailable"; the system's
// details are not kept.
class FileSystem {
public:
    virtual ~FileSystem() = default;
    // One level only: the parent must exist. The descriptor applies only when the folder is
    // created.
    virtual Result<DirectoryCreation> create_directory(const std::filesystem::path& path,
                                                       const SecurityDescriptor& descriptor) = 0;
    virtual Result<PathAttributes> path_attributes(const std::filesystem::path& path) = 0;
    // Fails when anything, a link included, already has the name.
    virtual Result<std::unique_ptr<WritableFile>> create_new_file(
        const std::filesystem::path& path) = 0;
    // Renames `from` over `to` in one step; the change is durable only once the folder is synced.
    virtual Result<void> rename_replace(const std::filesystem::path& from,
                                        const std::filesystem::path& to) = 0;
    // Pushes a folder's entries to the disk, so that a rename into it survives a crash.
    virtual Result<void> sync_directory(const std::filesystem::path& folder) = 0;
    // Replaces `to` with `from`, then syncs the folder. Succeeds once the rename is done: a failed
    // sync cannot undo it, and reporting a failure then would leave callers holding the old
    // contents while the file holds the new.
    Result<void> move_replace(const std::filesystem::path& from, const std::filesystem::path& to);
    // Best effort; the outcome is not reported.
    virtual void remove(const std::filesystem::path& path) = 0;
};

FileSystem& system_file_system();

// Plain file primitives for files written line by line (the journals). Failures are
// "storageUnavailable".

// The system calls an AppendFile makes; tests replace them to fail a write part-way, as a full
// disk does, or the cut that follows it. Empty means the system's own.
struct AppendCalls {
    WriteCall write;
    std::function<int(int fd, std::uint64_t length)> truncate;
};

// A file written with plain write(2) calls in append mode: no user-space buffer, so a line is on
// its way to the disk as soon as it is written. Move-only.
class AppendFile {
public:
    AppendFile() = default;

    // Creates a new file (0600); fails when the name exists or is a link.
    static Result<AppendFile> create_new(const std::filesystem::path& path, AppendCalls calls = {});

    bool is_open() const { return fd_.is_open(); }
    // Writes every byte or fails. The bytes of a write that fails part-way are cut back off, so
    // the file ends as it did before; only when that cut fails too does part of them stay.
    Result<void> write_all(std::string_view bytes);
    // False while the file ends inside a write whose failure could not be cut back off; the next
    // write that succeeds ends it whole again.
    bool ends_whole() const { return ends_whole_; }
    // Flushes the file to disk; failures are the caller's to ignore.
    Result<void> sync();
    // The file's modification time in nanoseconds, as the file system's clock set it at the last
    // write; none when closed or when the query fails.
    std::optional<std::int64_t> modified_ns() const;
    void close() { fd_.reset(); }

private:
    AppendFile(UniqueFd fd, AppendCalls calls) : fd_(std::move(fd)), calls_(std::move(calls)) {}
    // Removes the last `count` bytes.
    bool cut_back(std::uint64_t count);

    UniqueFd fd_;
    AppendCalls calls_;
    bool ends_whole_ = true;
};

// What a path is, read without following a link; none for a missing path or a failure.
struct EntryInfo {
    bool is_regular = false;
    std::uint64_t size = 0;
};
std::optional<EntryInfo> stat_no_follow(const std::filesystem::path& path);

// A folder's identity and its modification and change times, read without following a link.
// Adding, removing or renaming an entry moves both times, so an equal stamp read later means the
// entries are the same, unless the change fell in the very clock tick the earlier stamp shows:
// a stamp is only trusted once the file system's clock has passed it.
struct FolderStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FolderStamp&) const = default;
};
std::optional<FolderStamp> folder_stamp(const std::filesystem::path& path);

// Up to `max_bytes` from the start or from the end of a plain file, its last component not
// followed, and the file's whole size; "storageUnavailable" for anything but a plain file.
struct FilePiece {
    std::string bytes;
    std::uint64_t file_size = 0;
};
enum class FileEnd { Start, End };
Result<FilePiece> read_file_piece(const std::filesystem::path& path, std::size_t max_bytes,
                                  FileEnd end);

// True only when the path and every ancestor up to the root exist and are directories, read
// without following links (a symbolic link anywhere counts as a reparse point).
bool is_plain_directory_chain(const std::filesystem::path& path);

// True when the path and every ancestor can be examined without following links and none is a
// symbolic link.
bool is_link_free_chain(const std::filesystem::path& path);

// False when an existing component of the path (or an ancestor) is a symbolic link; missing
// components are passed over.
bool existing_components_are_link_free(const std::filesystem::path& path);

// Lists a folder's entry names in the order the system yields them, keeping those `accept` takes
// and stopping once `limit` are kept, so that a cluttered folder costs no more than its first
// matches.
class DirectoryLister {
public:
    using NameFilter = std::function<bool(std::string_view)>;
    virtual ~DirectoryLister() = default;
    virtual Result<std::vector<std::string>> list(const std::filesystem::path& folder,
                                                  const NameFilter& accept, std::size_t limit) = 0;
};
DirectoryLister& system_directory_lister();

}  // namespace vpn
