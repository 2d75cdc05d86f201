#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "domain/storage_context.h"
#include "platform/security.h"

namespace vpn {

inline constexpr std::string_view product_folder_name = "TalvoVPN";

// The per-user application folder (LocalAppData + product folder), created owner-only when
// missing. Runs every step on every call.
Result<std::filesystem::path> resolve_app_data_dir(const StorageContext& context = {});

// Creates one folder (the parent must exist) with `descriptor`, or accepts an existing plain
// folder exactly as it is. A link, mount point or non-folder at the path is "permissionDenied".
Result<void> create_protected_directory(const std::filesystem::path& path,
                                        const SecurityDescriptor& descriptor,
                                        const StorageContext& context = {});

// The install folder (ProgramFiles + product folder); neither created nor tested.
Result<std::filesystem::path> resolve_install_dir(const StorageContext& context = {});

// Whether an existing folder may be trusted: owned by LocalSystem or Administrators, and no one
// else holds a right to change it. Anything else is "permissionDenied".
Result<void> verify_protected_directory(const std::filesystem::path& path,
                                        const StorageContext& context = {});

// Known-folder paths must be UTF-8 without NUL and shorter than this many bytes.
inline constexpr std::size_t path_text_limit = 32'768;
// A SID's text must be shorter than this many bytes.
inline constexpr std::size_t sid_text_limit = 192;
// Any of these rights lets the holder change a folder or what is in it.
inline constexpr std::uint32_t write_rights_mask = 0x500D'0116;

}  // namespace vpn
