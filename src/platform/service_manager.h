#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/process.h"

namespace vpn {

// The service manager, asked only whether a service exists and how it runs.

// Current states of a service's status record.
namespace service_states {
inline constexpr std::uint32_t stopped = 1;
inline constexpr std::uint32_t start_pending = 2;
inline constexpr std::uint32_t stop_pending = 3;
inline constexpr std::uint32_t running = 4;
inline constexpr std::uint32_t continue_pending = 5;
inline constexpr std::uint32_t pause_pending = 6;
inline constexpr std::uint32_t paused = 7;
}  // namespace service_states

// The error of opening a service that is not installed.
inline constexpr std::uint32_t service_does_not_exist = 1060;
// Any other failure to reach the manager or to read the status.
inline constexpr std::uint32_t service_query_failed = 1;

// What one query found: the service's current state, or the error that stopped the query.
struct ServiceStatusReading {
    std::optional<std::uint32_t> current_state;
    std::optional<std::uint32_t> error;
};

// The word for a reading: "running", "starting", "stopped", "missing" or "unknown". An error
// decides over a state.
std::string_view service_state_word(const ServiceStatusReading& reading);

class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    // The word for the service `name`; never fails, "unknown" stands for every failure.
    virtual std::string_view query(std::string_view name) = 0;
};

// How long the manager may take to answer before the query counts as failed.
inline constexpr std::chrono::milliseconds service_query_limit{5'000};

// Reads the manager's description of a unit ("ActiveState=..." and "LoadState=..." lines).
ServiceStatusReading read_unit_properties(std::string_view output);

std::unique_ptr<ServiceManager> make_service_manager(ProcessRunner& runner);
ServiceManager& system_service_manager();

}  // namespace vpn
