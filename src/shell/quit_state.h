#pragma once

#include <atomic>
#include <cstdint>

namespace vpn::shell {

enum class QuitPhase : std::uint8_t { Running = 0, Quitting = 1, Exiting = 2 };

// Where the process stands in quitting; the run-event handler lets an exit through only once it
// reads Exiting. Registered with the application before the first state is published.
struct QuitState {
    std::atomic<QuitPhase> phase{QuitPhase::Running};
    // A termination signal has arrived: one more while quitting ends the process at once.
    std::atomic<bool> signalled{false};
};

}  // namespace vpn::shell
