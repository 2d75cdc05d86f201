#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/wiring.h"

#ifdef VPN_DESKTOP_DRIVER
#include "shell/driver/dev_driver.h"
#include "webview/gtk/driver/gtk_page_driver.h"
#endif

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    vpn::app::DesktopExtras extras;
#ifdef VPN_DESKTOP_DRIVER
    // Development builds only: the display-less walk and the end-to-end suite press the page's
    // buttons and capture windows through this socket when VPN_DEV_DRIVER_SOCKET names one.
    extras.start = [](std::shared_ptr<vpn::webview::App> app) {
        vpn::shell::start_development_driver(app, vpn::webview::gtk::page_driver());
    };
#endif
    const int code = vpn::shell::run_desktop_app(args, vpn::app::desktop_wiring(extras));
    // Host requests and the journal writers may still be running on their own threads; they must
    // not meet the static destructors. The clean-exit record is on disk already.
    std::fflush(nullptr);
    std::_Exit(code);
}
