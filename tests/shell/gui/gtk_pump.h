#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "webview/gtk/driver/gtk_driver.h"
#include "webview/gtk/gtk_backend.h"

namespace vpn::shell::testing {

// Lets the GTK main loop work until the condition holds; false on time-out.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        while (webview::gtk::iterate_main_loop(false)) {
        }
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace vpn::shell::testing
