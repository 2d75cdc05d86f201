#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vpn::testing {

// Polls `done`, pausing `pause` between looks, until it holds or `limit` has passed; false when
// it never held. For work that another thread or process finishes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds pause = std::chrono::milliseconds(1)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(pause);
    }
    return true;
}

}  // namespace vpn::testing
