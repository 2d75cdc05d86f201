#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "webview/bridge.h"
#include "webview/types.h"

namespace vpn::webview {

class Window;

// What a development driver does to a window's page; the framework in use supplies both. Each
// is called on the main thread and answers once, possibly later, on the main thread.
struct PageDriver {
    // Runs `body` as an async function in the page with `args` bound by name.
    std::function<void(Window& window, std::string body, const Json& args,
                       std::function<void(Answer)> done)>
        call;
    // Writes what the window's view shows to a PNG file.
    std::function<void(Window& window, std::filesystem::path file, std::function<void(bool)> done)>
        snapshot;
    // Answers the next save dialog with `file`, as a user choosing it would; `done` gets false
    // when none came in time.
    std::function<void(std::filesystem::path file, std::function<void(bool)> done)> answer_save;
};

}  // namespace vpn::webview
