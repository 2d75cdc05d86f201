#pragma once

#include <string>

#include "shell/publish.h"
#include "shell/tray_icons.h"
#include "webview/types.h"

namespace vpn::shell::testing {

// The tray icon as the process creates it at start: the "off" picture, the product's name as the
// tooltip and the menu with its English start-up texts.
inline webview::TrayDesc startup_tray() {
    webview::TrayDesc tray;
    tray.id = "vpn";
    tray.icon = load_tray_icon("off", false, 1.0).value();
    tray.tooltip = "Талво VPN";
    const TrayMenuTexts texts = tray_menu_texts("disconnected", false);
    tray.menu = {{"status", std::string(texts.status), false, false},
                 {"toggle", std::string(texts.toggle), true, false},
                 {"", "", true, true},
                 {"open", std::string(texts.open), true, false},
                 {"settings", std::string(texts.settings), true, false},
                 {"", "", true, true},
                 {"quit", std::string(texts.quit), true, false}};
    return tray;
}

}  // namespace vpn::shell::testing
