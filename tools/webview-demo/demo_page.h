#pragma once

#include "webview/app.h"

namespace vpn::webview::demo {

// The demo's configuration: three visible windows side by side showing one test page.
AppConfig demo_config();

}  // namespace vpn::webview::demo
