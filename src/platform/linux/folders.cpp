#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/folders.h"

namespace vpn {
namespace {

// The home folder recorded for the user in the password database.
Result<std::string> password_database_home() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr) {
            return codes::storage_unavailable;
        }
        return std::string(found->pw_dir);
    }
}

// XDG says relative values are to be ignored.
std::optional<std::string> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') {
        return std::nullopt;
    }
    return std::string(value);
}

// XDG: a base folder that does not exist yet is made readable by its user alone, each missing
// level 0700; folders already there keep their modes. A folder that cannot be made is left to the
// caller's own use of it to report.
void make_missing_base_folder(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        return;
    }
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string level = path.substr(0, end);
        if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
            return;
        }
        if (end == std::string::npos) {
            return;
        }
    }
}

Result<std::string> home() {
    if (auto from_env = absolute_env("HOME")) {
        return *from_env;
    }
    return password_database_home();
}

class LinuxKnownFolders final : public KnownFolders {
public:
    Result<std::string> path(KnownFolder folder) override {
        switch (folder) {
            case KnownFolder::LocalAppData:
                return xdg_or_home("XDG_DATA_HOME", "/.local/share");
            case KnownFolder::RoamingAppData:
                return xdg_or_home("XDG_CONFIG_HOME", "/.config");
            case KnownFolder::Profile:
                return password_database_home();
            case KnownFolder::ProgramFiles:
                return std::string(VPN_PROGRAM_FILES);
        }
        return codes::storage_unavailable;
    }

private:
    static Result<std::string> xdg_or_home(const char* variable, const char* below_home) {
        if (auto from_env = absolute_env(variable)) {
            make_missing_base_folder(*from_env);
            return *from_env;
        }
        const std::string base = TRY(home());
        const std::string folder = base + below_home;
        // Only below a home that exists: a missing home is not this code's to make.
        struct stat info {};
        if (::stat(base.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            make_missing_base_folder(folder);
        }
        return folder;
    }
};

}  // namespace

KnownFolders& system_known_folders() {
    static LinuxKnownFolders folders;
    return folders;
}

Result<std::filesystem::path> per_user_runtime_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) {
        struct stat info {};
        if (::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode)) {
            return std::filesystem::path(runtime);
        }
    }
    std::error_code error;
    std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    if (error) {
        return codes::storage_unavailable;
    }
    std::filesystem::path folder = temporary / ("vpn-instance-" + std::to_string(::getuid()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return codes::storage_unavailable;
    }
    // Someone else may have made it first: it must be our own private folder, not a link.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        return codes::storage_unavailable;
    }
    return folder;
}

}  // namespace vpn
