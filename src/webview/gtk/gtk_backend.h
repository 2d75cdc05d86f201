#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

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
    // Replaces the OS version read from the kernel (tests of version-dependent paths).
    std::optional<OsVersion> os_version;
};

// Initialises GTK on the calling thread, which becomes the main thread, builds the windows marked
// for creation and runs the setup step.
Result<std::unique_ptr<Runtime>> build_gtk_runtime(AppConfig config, Handlers handlers,
                                                   GtkOptions options = {});

// Driver access for tests, the demo and the benchmark.
// Runs `body` as an async function in the page's own world with `args` bound by name, and hands
// back what it returned (JSON) or threw.
void call_page_function(Window& window, std::string body, const Json& args,
                        std::function<void(Answer)> done);
// As if the user pressed the frame's close button.
void close_window(Window& window);
void present_window(Window& window);
void terminate_web_process(Window& window);
// Writes what the window's view shows to a PNG file; `done` gets false when that failed.
void save_snapshot(Window& window, std::filesystem::path file, std::function<void(bool)> done);
// Runs one main-loop iteration; true when something was dispatched.
bool iterate_main_loop(bool may_block);

}  // namespace vpn::webview::gtk
