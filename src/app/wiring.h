#pragma once

#include "platform/folders.h"
#include "shell/entry.h"

#include <functional>
#include <memory>

#include "host/host_dependencies.h"
#include "webview/app.h"

namespace vpn::app {

// What a development build plugs into the process; a release build passes nothing.
struct DesktopExtras {
    // Adjusts the host's dependencies before the host is first used (a browser stand-in for the
    // sign-in, say).
    std::function<void(HostDependencies&)> prepare_host;
    // Started by the setup step after the long-running tasks, with the application (a driver
    // socket for test runs, say); returns without waiting.
    std::function<void(std::shared_ptr<webview::App>)> start;
};

// The desktop process wired to the real system: the host entry, the runtime journal, the agent
// and diagnostics modules, the GTK framework and the compiled-in page. `folders` names the user's
// profile for the uninstall clean-up (the system's, except in tests of that mode).
shell::DesktopWiring desktop_wiring(const DesktopExtras& extras = {},
                                    KnownFolders& folders = system_known_folders());

}  // namespace vpn::app
