#pragma once

#include <string>
#include <string_view>

namespace vpn::webview {

// The script world that alone may post to the native handler. Pages never see it.
inline constexpr const char* bridge_world = "native-bridge";
inline constexpr const char* bridge_handler = "ipc";

// Page-world script for one window: window.native with invoke, listen, the window's label,
// setTitle and startDragging, plus drag regions (elements marked data-drag-region).
std::string page_bootstrap_script(std::string_view label);
// Bridge-world script: relays calls to the native handler and events to the page.
std::string bridge_world_script();

}  // namespace vpn::webview
