#include "domain/app_folders.h"

#include <optional>
#include <string>

#include "domain/text_checks.h"
#include "platform/identity.h"

namespace vpn {
namespace {

// A known folder's path checked as text; lookup failures and bad text have different codes.
Result<std::filesystem::path> known_folder_path(const StorageContext& context, KnownFolder folder) {
    auto looked_up = context.known_folders->path(folder);
    if (looked_up.is_error()) {
        return codes::storage_unavailable;
    }
    const std::string& text = looked_up.value();
    if (text.empty() || !is_valid_system_text(text, path_text_limit)) {
        return codes::invalid_configuration;
    }
    return std::filesystem::path(text);
}

bool is_trusted_sid(std::string_view sid) {
    return sid == local_system_sid || sid == administrators_sid;
}

}  // namespace

Result<std::filesystem::path> resolve_app_data_dir(const StorageContext& context) {
    std::filesystem::path folder =
        TRY(known_folder_path(context, KnownFolder::LocalAppData)) / product_folder_name;

    auto sid = context.identity->current_user_sid();
    if (sid.is_error()) {
        return codes::storage_unavailable;
    }
    if (!sid.value().has_value()) {
        return codes::permission_denied;
    }
    const std::string& sid_text = *sid.value();
    if (!is_valid_system_text(sid_text, sid_text_limit)) {
        return codes::invalid_configuration;
    }
    // Checked before it goes into the SDDL text, so it cannot add entries of its own.
    if (!is_valid_sid_text(sid_text)) {
        return codes::permission_denied;
    }

    // Only LocalSystem and the user, inherited by everything created inside.
    std::string sddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + sid_text + ")";
    auto descriptor = parse_sddl(sddl);
    if (descriptor.is_error()) {
        return codes::permission_denied;
    }
    TRY(create_protected_directory(folder, descriptor.value(), context));
    return folder;
}

Result<void> create_protected_directory(const std::filesystem::path& path,
                                        const SecurityDescriptor& descriptor,
                                        const StorageContext& context) {
    auto created = context.files->create_directory(path, descriptor);
    if (created.is_error()) {
        return codes::storage_unavailable;
    }
    // An existing folder is taken as it is; the descriptor only applies to a folder made here.
    auto attributes = context.files->path_attributes(path);
    if (attributes.is_error()) {
        return codes::storage_unavailable;
    }
    if (attributes.value().reparse_point || !attributes.value().directory) {
        return codes::permission_denied;
    }
    return ok();
}

Result<std::filesystem::path> resolve_install_dir(const StorageContext& context) {
    return TRY(known_folder_path(context, KnownFolder::ProgramFiles)) / product_folder_name;
}

Result<void> verify_protected_directory(const std::filesystem::path& path,
                                        const StorageContext& context) {
    auto queried = context.security->query(path);
    if (queried.is_error()) {
        return codes::permission_denied;
    }
    const ObjectSecurity& object = queried.value();
    // Whether the path is a folder is deliberately not tested.
    if (object.reparse_point) {
        return codes::permission_denied;
    }
    if (!object.owner_sid || !is_trusted_sid(*object.owner_sid)) {
        return codes::permission_denied;
    }
    if (!object.dacl) {
        return codes::permission_denied;
    }
    for (const Ace& ace : *object.dacl) {
        if ((ace.flags & ace_flags::inherit_only) != 0 || ace.type == AceType::Deny) {
            continue;
        }
        if (ace.type != AceType::Allow) {
            return codes::permission_denied;
        }
        if ((ace.mask & write_rights_mask) == 0) {
            continue;
        }
        if (!is_trusted_sid(ace.sid)) {
            return codes::permission_denied;
        }
    }
    return ok();
}

}  // namespace vpn
