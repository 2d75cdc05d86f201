#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "webview/app.h"
#include "webview/single_instance.h"

namespace vpn::webview::gtk {

struct GtkOptions {
    // Website data (local storage, caches) lives here; empty means kept in memory only.
    std::filesystem::path data_dir;
    // All views in one web process (less memory) or one process per view.
    bool shared_web_process = true;
    bool hardware_acceleration = false;
    // The guard of a primary instance; later launches reach Handlers::second_instance.
    std::unique_ptr<InstanceGuard> instance;
};

// Initialises GTK on the calling thread, which becomes the main thread, builds the windows marked
// for creation and runs the setup step.
Result<std::unique_ptr<Runtime>> build_gtk_runtime(AppConfig config, Handlers handlers,
                                                   GtkOptions options = {});

}  // namespace vpn::webview::gtk
