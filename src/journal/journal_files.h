#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace vpn {

// True only when the path and every ancestor up to the root exist and are directories, read
// without following links (a symbolic link anywhere counts as a reparse point).
bool is_plain_directory_chain(const std::filesystem::path& path);

// True when the path and every ancestor can be examined without following links and none is a
// symbolic link.
bool is_link_free_chain(const std::filesystem::path& path);

// False when an existing component of the path (or an ancestor) is a symbolic link; missing
// components are passed over.
bool existing_components_are_link_free(const std::filesystem::path& path);

// Reads a regular file without following a link at its last component; fails when it is not a
// regular file or larger than `max_bytes` (reading one byte more to notice growth).
Result<std::string> read_regular_file_bounded(const std::filesystem::path& path,
                                              std::size_t max_bytes);

// A journal file written with plain write(2) calls: no user-space buffer, so a line is on its way
// to the disk as soon as it is written.
class JournalFile {
public:
    JournalFile() = default;

    // Creates a new file (0600); fails when the name exists or is a link.
    static Result<JournalFile> create_new(const std::filesystem::path& path);

    bool is_open() const { return fd_.is_open(); }
    Result<void> write_all(std::string_view bytes);
    // Flushes the file to disk; failures are the caller's to ignore.
    Result<void> sync();
    void close() { fd_.reset(); }

private:
    explicit JournalFile(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Size of a regular file read without following links; none for links, folders and failures.
struct EntryInfo {
    bool is_regular = false;
    std::uint64_t size = 0;
};
std::optional<EntryInfo> stat_no_follow(const std::filesystem::path& path);

}  // namespace vpn
