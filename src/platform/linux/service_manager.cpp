/*
 * Answers a service status query by running `systemctl show` and turning its output into one state
 * word. `query` runs the command, `read_unit_properties` parses the two properties into a reading
 * that holds either a state number or an error, and `service_state_word` picks the word for it. A
 * command that fails and output that cannot be parsed both end in the same query-failed reading.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/service_manager.h"

namespace vpn {
namespace {

constexpr std::size_t unit_output_cap = 4'096;

// systemd's active states in the terms of a service status record. "reloading" keeps serving.
std::optional<std::uint32_t> state_of(std::string_view active_state) {
    // Several systemd words share one number: "failed" counts as stopped, just like "inactive". A
    // word outside the table gives none, which the caller must handle.
    constexpr std::pair<std::string_view, std::uint32_t> states[] = {
        {"active", service_states::running},
        {"reloading", service_states::running},
        {"activating", service_states::start_pending},
        {"deactivating", service_states::stop_pending},
        {"inactive", service_states::stopped},
        {"failed", service_states::stopped},
    };
    for (const auto& [word, state] : states) {
        if (word == active_state) {
            return state;
        }
    }
    return std::nullopt;
}

class SystemctlServiceManager final : public ServiceManager {
public:
    explicit SystemctlServiceManager(ProcessRunner& runner) : runner_(runner) {}

    std::string_view query(std::string_view name) override {
        ProcessRequest request;
        request.argv = {"systemctl", "show", std::string(name), "-p", "ActiveState,LoadState"};
        request.time_limit = service_query_limit;
        request.output_cap = unit_output_cap;
        const Result<ProcessResult> result = runner_.run(request);
        // Cut output is refused even after exit code 0, since a property could be missing or its
        // value shortened.
        if (result.is_error() || !result->exited_with(0) || result->standard_output.cut) {
            return service_state_word({std::nullopt, service_query_failed});
        }
        return service_state_word(read_unit_properties(result->standard_output.bytes));
    }

private:
    // Held by reference, so the runner must outlive this manager.
    ProcessRunner& runner_;
};

}  // namespace

// Parses "Name=value" lines in either order, skipping empty ones. "ActiveState=active" and
// "LoadState=loaded" together give the running state and no error. A line without "=", an
// unexpected or repeated name, or a missing property gives the failed reading.
ServiceStatusReading read_unit_properties(std::string_view output) {
    const ServiceStatusReading failed{std::nullopt, service_query_failed};
    std::optional<std::string_view> active_state;
    std::optional<std::string_view> load_state;
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        // Without a final newline `end` is `npos`, so the line takes all that is left and the next
        // statement empties `output`, which ends the loop.
        const std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        if (line.empty()) {
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            return failed;
        }
        const std::string_view key = line.substr(0, equals);
        std::optional<std::string_view>* slot = key == "ActiveState" ? &active_state
                                                : key == "LoadState" ? &load_state
                                                                     : nullptr;
        // A repeated property means the answer is not the one asked for.
        if (slot == nullptr || slot->has_value()) {
            return failed;
        }
        *slot = line.substr(equals + 1);
    }
    if (!load_state || !active_state) {
        return failed;
    }
    // Tested before the active state, because systemd reports a unit it cannot find as "inactive",
    // which would otherwise read as stopped.
    if (*load_state == "not-found") {
        return {std::nullopt, service_does_not_exist};
    }
    // An active state this table does not know reads as state 0, which no word covers.
    return {state_of(*active_state).value_or(0), std::nullopt};
}

std::unique_ptr<ServiceManager> make_service_manager(ProcessRunner& runner) {
    return std::make_unique<SystemctlServiceManager>(runner);
}

ServiceManager& system_service_manager() {
    // Created on first use and released from its owner on purpose: it is never destroyed, so late
    // callers during exit still find it.
    static ServiceManager* manager = make_service_manager(system_process_runner()).release();
    return *manager;
}

}  // namespace vpn
