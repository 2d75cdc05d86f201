#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/result.h"
#include "domain/storage_context.h"
#include "domain/vault.h"
#include "host/api_client.h"
#include "host/desktop_actions.h"
#include "platform/protect.h"

namespace vpn {

// The device revocation's share of the clean-up; the token revocation has its own time-out.
inline constexpr std::chrono::seconds cleanup_revoke_limit{15};

// The process's exit codes in `--cleanup-for-uninstall` mode.
namespace cleanup_exit {
inline constexpr int done = 0;
inline constexpr int login_start_kept = 2;
inline constexpr int no_local_folder = 3;
inline constexpr int folder_not_plain = 4;
inline constexpr int file_not_deleted = 5;
}  // namespace cleanup_exit

// What the clean-up reaches outside the process; the defaults are the system's.
struct UninstallCleanupContext {
    StorageContext storage;
    DataProtection* protection = &system_data_protection();
    // The API client around the stored vault, with its own vault lock.
    std::function<Result<std::unique_ptr<ApiClient>>(Vault)> build_client = [](Vault vault) {
        return build_http_client(std::move(vault));
    };
    // The registry that holds the login start (pages are never opened here).
    Registry* registry = &system_registry();
    std::chrono::milliseconds revoke_limit = cleanup_revoke_limit;
};

// The whole work of the process started to clean up before an uninstall: revokes this device and
// the refresh token as far as the network allows, removes the login start, deletes
// credentials.bin and preferences.json, and returns the exit code (cleanup_exit). Journals and
// other files stay. Blocks for at most the revocation limit plus the token request's time-out.
int clean_up_for_uninstall(const UninstallCleanupContext& context = {});

}  // namespace vpn
