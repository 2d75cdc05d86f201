#pragma once

#include "base/random.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/identity.h"
#include "platform/security.h"

namespace vpn {

// What the storage code needs from outside the process. The defaults are the real system; tests
// replace any of them.
struct StorageContext {
    KnownFolders* known_folders = &system_known_folders();
    UserIdentity* identity = &system_user_identity();
    FileSystem* files = &system_file_system();
    SecurityQuery* security = &system_security_query();
    RandomSource* random = &system_random();
};

}  // namespace vpn
