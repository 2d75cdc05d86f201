#include "journal/journal_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "base/fd_io.h"
#include "platform/stored_file.h"

namespace vpn {

namespace fs = std::filesystem;

namespace {

fs::path absolute_lexical(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) {
        return path.lexically_normal();
    }
    return absolute.lexically_normal();
}

// Calls `visit` with the path and each ancestor up to the root, stopping when it returns false.
template <typename Visit>
bool walk_up(const fs::path& path, Visit visit) {
    fs::path current = absolute_lexical(path);
    // A trailing separator leaves an empty last element; drop it so the walk starts at the name.
    if (!current.empty() && current.filename().empty() && current != current.root_path()) {
        current = current.parent_path();
    }
    while (true) {
        if (!visit(current)) {
            return false;
        }
        fs::path parent = current.parent_path();
        if (parent == current || parent.empty()) {
            return true;
        }
        current = parent;
    }
}

}  // namespace

bool is_plain_directory_chain(const fs::path& path) {
    return walk_up(path, [](const fs::path& p) {
        struct stat info {};
        return ::lstat(p.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    });
}

bool is_link_free_chain(const fs::path& path) {
    return walk_up(path, [](const fs::path& p) {
        struct stat info {};
        return ::lstat(p.c_str(), &info) == 0 && !S_ISLNK(info.st_mode);
    });
}

bool existing_components_are_link_free(const fs::path& path) {
    return walk_up(path, [](const fs::path& p) {
        struct stat info {};
        if (::lstat(p.c_str(), &info) != 0) {
            return true;
        }
        return !S_ISLNK(info.st_mode);
    });
}

Result<std::string> read_regular_file_bounded(const fs::path& path, std::size_t max_bytes) {
    // Journal lines hold no secrets; the stored-file reader's checks are what matter here.
    auto read = read_stored_file(path, max_bytes);
    if (read.is_error() || !read.value().has_value()) {
        return codes::storage_unavailable;
    }
    const SecureBytes& bytes = *read.value();
    return std::string(bytes.begin(), bytes.end());
}

Result<JournalFile> JournalFile::create_new(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0600));
    if (!fd.is_open()) {
        return codes::storage_unavailable;
    }
    return JournalFile(std::move(fd));
}

Result<void> JournalFile::write_all(std::string_view bytes) {
    if (!fd_.is_open() || vpn::write_all(fd_.get(), as_bytes(bytes)).is_error()) {
        return codes::storage_unavailable;
    }
    return ok();
}

Result<void> JournalFile::sync() {
    if (!fd_.is_open() || ::fsync(fd_.get()) != 0) {
        return codes::storage_unavailable;
    }
    return ok();
}

std::optional<EntryInfo> stat_no_follow(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return EntryInfo{S_ISREG(info.st_mode), static_cast<std::uint64_t>(info.st_size)};
}

}  // namespace vpn
