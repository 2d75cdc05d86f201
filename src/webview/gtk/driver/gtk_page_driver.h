#pragma once

#include "webview/page_driver.h"

namespace vpn::webview::gtk {

// The GTK framework's page calls and WebKit's own snapshot, so an overlapping window does not
// change what is captured.
PageDriver page_driver();

}  // namespace vpn::webview::gtk
