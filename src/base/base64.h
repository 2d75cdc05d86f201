#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secure_bytes.h"

namespace vpn {

// Standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Canonical only: the length is a multiple of 4, padding is exactly what the length needs, the
// unused bits of the last symbol are zero and nothing outside the alphabet appears.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// The same for secrets: the decoded bytes never sit in a buffer that is released unwiped.
std::optional<SecureBytes> base64_decode_secure(std::string_view text);

// URL-safe alphabet ("-" and "_"), no padding; decoding refuses "=" and non-zero unused bits.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace vpn
