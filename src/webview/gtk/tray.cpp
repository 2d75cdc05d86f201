#include "webview/gtk/tray.h"

#include "webview/errors.h"

namespace vpn::webview::gtk {

Result<std::unique_ptr<StatusNotifierTray>> StatusNotifierTray::create(const TrayDesc&,
                                                                       const std::string&,
                                                                       ClickHandler, MenuHandler) {
    return errors::unsupported;
}

bool StatusNotifierTray::watcher_present() { return false; }

}  // namespace vpn::webview::gtk
