/*
 * Undoes on this computer what the signed-in program left behind, before an uninstall. Revocation
 * comes first because it needs the stored credentials that the last step deletes, and its failures
 * are ignored. The login start and the two files follow, and the first of these steps to fail
 * decides the exit code and leaves the rest undone.
 */
#include "host/uninstall_cleanup.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/uuid.h"
#include "domain/app_folders.h"
#include "host/host_state.h"
#include "host/sign_out.h"

namespace vpn {
namespace {

// The product folder under LocalAppData, when that folder can be named at all.
std::optional<std::filesystem::path> local_product_folder(const StorageContext& storage) {
    auto local = storage.known_folders->path(KnownFolder::LocalAppData);
    if (local.is_error() || local->empty()) {
        return std::nullopt;
    }
    return std::filesystem::path(local.value()) / std::string(product_folder_name);
}

// Best effort: nothing here changes the exit code.
void revoke_credentials(const UninstallCleanupContext& context) {
    // Without the folder there is nothing to revoke, and creating it now would leave an empty
    // folder behind the uninstall.
    auto folder = local_product_folder(context.storage);
    std::error_code error;
    // symlink_status looks at the entry itself and does not follow a link. A status that cannot be
    // read counts as not existing here, so revocation is then skipped.
    if (!folder || !std::filesystem::exists(std::filesystem::symlink_status(*folder, error))) {
        return;
    }
    auto app_dir = resolve_app_data_dir(context.storage);
    if (app_dir.is_error()) {
        return;
    }
    auto vault =
        load_vault(app_dir.value() / std::string(credentials_file_name), *context.protection);
    if (vault.is_error() || !vault->session) {
        return;
    }
    auto built = context.build_client(vault.release_value());
    if (built.is_error() || !built.value()) {
        return;
    }
    ApiClient& client = *built.value();
    // Fixed before the wait for the vault lock, so waiting uses up the same allowance: with a
    // limit of 15 s and 4 s spent on the lock, the device request has 11 s left.
    const auto deadline =
        client.dependencies().monotonic->now() +
        std::chrono::duration_cast<std::chrono::nanoseconds>(context.revoke_limit);
    std::optional<Uuid> device_id;
    // The guard ends with this block. It must be gone before revoke_device, which locks the vault
    // itself.
    if (auto guard = client.lock_vault_within(context.revoke_limit)) {
        Vault& held = guard->vault();
        if (held.session) {
            auto identity = held.identities.find(held.session->user_id);
            if (identity != held.identities.end()) {
                device_id = identity->second.id;
            }
        }
    }
    // The device goes before the token, because its request is made in the name of the session
    // that revoke_token ends.
    if (device_id) {
        (void)revoke_device(client, *device_id, deadline);
    }
    (void)revoke_token(client);
}

// Absent counts as deleted.
bool delete_file(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::remove(path, error);
    return !error || error == std::errc::no_such_file_or_directory;
}

}  // namespace

int clean_up_for_uninstall(const UninstallCleanupContext& context) {
    revoke_credentials(context);

    DesktopActionContext shell;
    shell.registry = context.registry;
    shell.storage = context.storage;
    // A failure returns before any file is touched, so the credentials and preferences stay in
    // place.
    if (set_launch_at_login(false, shell).is_error()) {
        return cleanup_exit::login_start_kept;
    }
    const auto folder = local_product_folder(context.storage);
    if (!folder) {
        return cleanup_exit::no_local_folder;
    }
    std::error_code error;
    const auto status = std::filesystem::symlink_status(*folder, error);
    // Tested before `error`, because a missing folder may set the error code as well, and a
    // missing folder means there is nothing left to delete.
    if (status.type() == std::filesystem::file_type::not_found) {
        return cleanup_exit::done;
    }
    if (error) {
        return cleanup_exit::file_not_deleted;
    }
    // A link in the folder's place has a type of its own, so it ends here and the files behind it
    // are not deleted.
    if (status.type() != std::filesystem::file_type::directory) {
        return cleanup_exit::folder_not_plain;
    }
    // The credentials go first: the preferences alone reveal nothing.
    for (auto name : {credentials_file_name, preferences_file_name}) {
        if (!delete_file(*folder / std::string(name))) {
            return cleanup_exit::file_not_deleted;
        }
    }
    return cleanup_exit::done;
}

}  // namespace vpn
