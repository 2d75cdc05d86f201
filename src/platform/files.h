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
    // Replaces `to` with `from` and makes the change durable before returning.
    virtual Result<void> move_replace(const std::filesystem::path& from,
                                      const std::filesystem::path& to) = 0;
    // Best effort; the outcome is not reported.
    virtual void remove(const std::filesystem::path& path) = 0;
};

FileSystem& system_file_system();

// Plain file primitives for files written line by line (the journals). Failures are
// "storageUnavailable".

// A file written with plain write(2) calls in append mode: no user-space buffer, so a line is on
// its way to the disk as soon as it is written. Move-only.
class AppendFile {
public:
    AppendFile() = default;

    // Creates a new file (0600); fails when the name exists or is a link.
    static Result<AppendFile> create_new(const std::filesystem::path& path);

    bool is_open() const { return fd_.is_open(); }
    Result<void> write_all(std::string_view bytes);
    // Flushes the file to disk; failures are the caller's to ignore.
    Result<void> sync();
    void close() { fd_.reset(); }

private:
    explicit AppendFile(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// What a path is, read without following a link; none for a missing path or a failure.
struct EntryInfo {
    bool is_regular = false;
    std::uint64_t size = 0;
};
std::optional<EntryInfo> stat_no_follow(const std::filesystem::path& path);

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
