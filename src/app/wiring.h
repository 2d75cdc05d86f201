#pragma once

#include "platform/folders.h"
#include "shell/entry.h"

namespace vpn::app {

// The desktop process wired to the real system: the host entry, the runtime journal, the agent
// and diagnostics modules, the GTK framework and the compiled-in page. `folders` names the user's
// profile for the uninstall clean-up (the system's, except in tests of that mode).
shell::DesktopWiring desktop_wiring(KnownFolders& folders = system_known_folders());

}  // namespace vpn::app
