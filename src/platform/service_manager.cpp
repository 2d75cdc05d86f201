/*
 * Maps one service status reading to a fixed word.
 */
#include "platform/service_manager.h"

namespace vpn {

std::string_view service_state_word(const ServiceStatusReading& reading) {
    if (reading.error) {
        // Error 1060 alone gives "missing"; any other, such as 1, gives "unknown".
        return *reading.error == service_does_not_exist ? "missing" : "unknown";
    }
    if (!reading.current_state) {
        return "unknown";
    }
    switch (*reading.current_state) {
        case service_states::running:
            return "running";
        case service_states::start_pending:
            return "starting";
        // Services that are stopping (3), resuming (5) or paused (7) count as stopped too; numbers
        // outside 1 to 7 fall through to "unknown".
        case service_states::stopped:
        case service_states::stop_pending:
        case service_states::continue_pending:
        case service_states::pause_pending:
        case service_states::paused:
            return "stopped";
        default:
            return "unknown";
    }
}

}  // namespace vpn
