#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/secure_bytes.h"

namespace vpn {

// Reads a small stored file whole. None when nothing has the name. "storageUnavailable" when the
// path is a link, a mount point, a folder or anything but a plain file, when it holds more than
// `limit` bytes (checked before reading and again while reading, so a file that grows in between
// is still refused), or when reading fails. The bytes land in a buffer that is zeroed on release.
Result<std::optional<SecureBytes>> read_stored_file(const std::filesystem::path& path,
                                                    std::size_t limit);
// The same for a file that holds no secrets, read straight into a plain string.
Result<std::optional<std::string>> read_stored_text(const std::filesystem::path& path,
                                                    std::size_t limit);

}  // namespace vpn
