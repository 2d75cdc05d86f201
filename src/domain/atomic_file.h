#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/result.h"
#include "domain/storage_context.h"

namespace vpn {

// Replaces the whole file so that a reader sees the old contents or the new, never a mixture. On
// failure ("storageUnavailable") the target is untouched and no temporary file is left behind.
Result<void> write_file_atomically(const std::filesystem::path& target,
                                   std::span<const std::uint8_t> contents,
                                   const StorageContext& context = {});
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view contents,
                                   const StorageContext& context = {});

}  // namespace vpn
