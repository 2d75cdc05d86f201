#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "webview/types.h"

namespace vpn::webview {

inline constexpr ErrorCode png_invalid{"invalid image"};
// Larger pictures are refused: tray and window icons are small.
inline constexpr std::uint32_t max_png_side = 4096;

// Decodes a PNG of any colour type into straight 8-bit RGBA.
Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes);

}  // namespace vpn::webview
