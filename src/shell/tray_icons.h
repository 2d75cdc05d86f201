#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"
#include "webview/types.h"

namespace vpn::shell {

// One compiled-in tray picture, named "<colour>-<word>-<size>.png".
struct TrayPictureFile {
    std::string_view name;
    std::span<const std::uint8_t> bytes;
};

// The 32 pictures: black and white, the words attention, connecting, on and off, 16 to 32 pixels.
std::span<const TrayPictureFile> tray_picture_files();

// The picture size for a scale factor (thresholds inclusive).
std::uint32_t tray_icon_size(double scale);

// The picture for a state word, theme and scale; an unknown word gets the "off" picture. A light
// taskbar takes the black set, a dark one the white set.
Result<webview::RgbaImage> load_tray_icon(std::string_view word, bool light, double scale);

}  // namespace vpn::shell
