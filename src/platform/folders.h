#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vpn {

enum class KnownFolder { LocalAppData, RoamingAppData, Profile, ProgramFiles };

// The system's well-known per-user and machine folders.
class KnownFolders {
public:
    virtual ~KnownFolders() = default;
    // The folder's path exactly as the system gives it (not yet validated as text); an empty text
    // means no path came back. Fails with "storageUnavailable" when the folder cannot be looked up.
    virtual Result<std::string> path(KnownFolder folder) = 0;
};

// XDG folders and the password database; no state of its own, safe from any thread. A missing
// XDG base folder (LocalAppData, RoamingAppData) is created 0700 when it is looked up, as on a
// fresh account without ~/.local/share.
KnownFolders& system_known_folders();

// The per-user folder for sockets and lock files: $XDG_RUNTIME_DIR when it names a folder, else a
// folder of this user's own under the temporary folder, created 0700. The fallback is refused
// ("storageUnavailable") when it is a link, another user's, or open to anyone else, since
// whoever controls it could stand in for this user's sockets.
Result<std::filesystem::path> per_user_runtime_folder();

}  // namespace vpn
