#pragma once

#include "base/error_code.h"

// Failures of the web-view layer; their texts reach the page as rejection strings.
namespace vpn::webview::errors {
inline constexpr ErrorCode loop_ended{"event loop not running"};
inline constexpr ErrorCode window_not_found{"window not found"};
inline constexpr ErrorCode window_exists{"window label already exists"};
inline constexpr ErrorCode window_failed{"window operation failed"};
inline constexpr ErrorCode invalid_size{"invalid window size"};
inline constexpr ErrorCode tray_not_found{"tray icon not found"};
inline constexpr ErrorCode tray_exists{"tray icon already exists"};
inline constexpr ErrorCode tray_failed{"tray icon failed"};
inline constexpr ErrorCode menu_item_not_found{"menu item not found"};
inline constexpr ErrorCode invalid_image{"invalid image"};
inline constexpr ErrorCode emit_failed{"emit failed"};
inline constexpr ErrorCode launch_failed{"launch failed"};
inline constexpr ErrorCode no_display{"no display"};
inline constexpr ErrorCode instance_failed{"single instance guard failed"};
// Another launch holds the guard but did not take this one's arguments in time.
inline constexpr ErrorCode instance_unreachable{"running instance unreachable"};
// The arguments would not fit one hand-over message; nothing was sent.
inline constexpr ErrorCode instance_message_too_long{"launch arguments too long"};
}  // namespace vpn::webview::errors
