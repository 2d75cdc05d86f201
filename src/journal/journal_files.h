#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace vpn {

// Reads a regular file without following a link at its last component; fails when it is not a
// regular file or larger than `max_bytes` (reading one byte more to notice growth).
Result<std::string> read_regular_file_bounded(const std::filesystem::path& path,
                                              std::size_t max_bytes);

}  // namespace vpn
