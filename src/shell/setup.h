#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/process_services.h"
#include "shell/services.h"
#include "webview/app.h"

namespace vpn::shell {

// What the setup step registers and reads: the injected services and the process's own command
// line (program path first).
struct ShellWiring {
    std::shared_ptr<Services> services;
    std::shared_ptr<ProcessServices> process;
    std::vector<std::string> args;
};

// The tray icon as it starts: the given picture, the product's name as its tooltip, and the menu
// with its English start-up texts (status, toggle, separator, open, settings, separator, quit).
// A left click belongs to the popover, so the menu does not open on it.
webview::TrayDesc startup_tray(webview::RgbaImage icon);

// The setup step (main thread, once, after `main` exists and before any event): registers the
// managed states, records that the framework is ready, handles the launch arguments, builds the
// tray icon and starts the long-running tasks. A failure is fatal to the process.
Result<void> setup_app(webview::App& app, const ShellWiring& wiring);

// Every handler of the application, the setup step among them.
webview::Handlers make_shell_handlers(ShellWiring wiring);

}  // namespace vpn::shell
