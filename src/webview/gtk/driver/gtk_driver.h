#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "webview/app.h"

namespace vpn::webview::gtk {

// Acting on the GTK runtime as a page or a user would, for tests, the benchmark and development
// tools. A library of its own: the product never drives its own windows this way.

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
// Answers the next save dialog the application shows with `file`, as a user typing that name and
// pressing Save would. `seen`, when given, gets the dialog (a GtkFileChooserDialog*) before it is
// answered; `done` gets false when no dialog came within `limit`. Call on the main thread.
void answer_save_dialog(std::filesystem::path file, std::chrono::milliseconds limit,
                        std::function<void(bool)> done, std::function<void(void*)> seen = {});
// Runs one main-loop iteration; true when something was dispatched.
bool iterate_main_loop(bool may_block);
// Lets the main loop work until `done` holds; false when it did not within `timeout`.
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace vpn::webview::gtk
