#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "base/result.h"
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

}  // namespace vpn
