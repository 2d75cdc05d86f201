#pragma once

#include <cstdint>
#include <span>

#include "webview/assets.h"

namespace vpn::shell {

// The web front end as compiled into the executable: every file of the built page as one Brotli
// stream under its path, and the windows' default icon as PNG bytes (decoded once at start).
struct EmbeddedAssets {
    webview::AssetTable table;
    std::span<const uint8_t> default_icon_png;
};

// Defined by the source that the page build generates (library vpn_shell_page), so that only
// what links the page carries its megabyte of data.
EmbeddedAssets embedded_assets();

}  // namespace vpn::shell
