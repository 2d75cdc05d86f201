#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/unique_fd.h"

namespace vpn {

// What stands at a name, the name itself examined without following a link.
enum class EntryType { Missing, File, Directory, Link, Other };

// A path through a file, or a name that does not exist, is Missing. Any other failure to examine
// the name is "storageUnavailable".
Result<EntryType> entry_type(const std::filesystem::path& path);
// Whether something can be reached at the path when links are followed.
bool is_reachable(const std::filesystem::path& path);
// Creates the folder with every missing parent; an existing folder is fine.
Result<void> create_directory_chain(const std::filesystem::path& path);
// Removes the folder only when it is empty; the path's own entry is never followed.
Result<void> remove_empty_directory(const std::filesystem::path& path);

// A folder held open so that later operations act on the folder that was checked, not on whatever
// its path names by then. Names inside it are relative and may hold "/"; no part of a name is
// followed when it is a link, so a link swapped in below the folder cannot redirect a write or a
// deletion. Every failure is "storageUnavailable".
class DirectoryHandle {
public:
    // Fails when the path's own entry is a link or not a folder.
    static Result<DirectoryHandle> open(const std::filesystem::path& path);

    Result<EntryType> entry_type(std::string_view name) const;
    // A plain file's bytes; refused when the file holds more than `limit` bytes.
    Result<std::string> read_file(std::string_view name, std::size_t limit) const;
    // Creates the file or truncates it, then writes every byte.
    Result<void> write_file(std::string_view name, std::string_view bytes) const;
    // Removes a file (or a link itself); a missing name fails.
    Result<void> remove_file(std::string_view name) const;
    // Removes a folder only when it is empty.
    Result<void> remove_directory(std::string_view name) const;

private:
    explicit DirectoryHandle(UniqueFd fd) : fd_(std::move(fd)) {}

    UniqueFd fd_;
};

}  // namespace vpn
