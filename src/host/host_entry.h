#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "host/host_dependencies.h"
#include "host/host_state.h"

namespace vpn {

// Who may ask for "diagnostics" and "reportDiagnostics". They hand out the account's ids and the
// service's journal and upload with the user's token, so only the export and the reporter reach
// them; the road the page and the agent use refuses them as "forbidden".
enum class DiagnosticsAccess : std::uint8_t { Refused, Allowed };

// The conflict scan and the journal read-back run on a fresh thread; this is how long a request
// waits for one before it goes on without it.
inline constexpr std::chrono::milliseconds fresh_thread_limit{10'000};

// The one entry into the host: the process-wide host cell and the dependencies every operation
// reaches the outside through. Any number of requests may run at once, each on its own thread.
// One instance serves the process (host_entry()); tests build their own.
class HostEntry {
public:
    // The dependencies must fill every seam.
    explicit HostEntry(HostDependencies dependencies);
    HostEntry(const HostEntry&) = delete;
    HostEntry& operator=(const HostEntry&) = delete;

    // A request {"operation": word, ...fields}: the rendered state, or an error code for a request
    // over 65,536 bytes or a host that cannot be loaded. Records "ipcFinished" and attaches or
    // removes `networkConflicts`.
    Result<nlohmann::json> run_host_operation(const nlohmann::json& request);
    // The same, and also answers "diagnostics" and "reportDiagnostics".
    Result<nlohmann::json> run_internal_host_operation(const nlohmann::json& request);

    // The host, loaded on first use. Two first calls may both load; one host is kept, the other
    // dropped, and the maintenance loop starts once. A failed load keeps nothing.
    Result<std::shared_ptr<Host>> get_host();
    // The host if one was loaded; never loads.
    std::shared_ptr<Host> existing_host() const;

    HostDependencies& dependencies() { return dependencies_; }

private:
    Result<nlohmann::json> run(const nlohmann::json& request, DiagnosticsAccess access);
    void record_ipc_finished(std::string_view operation, std::chrono::nanoseconds elapsed,
                             bool failed);
    void attach_network_conflicts(nlohmann::json& state);

    HostDependencies dependencies_;
    mutable std::mutex cell_mutex_;  // guards host_ only, never held across a load
    std::shared_ptr<Host> host_;
};

// The process's entry with the production dependencies, created on first use and never
// destroyed.
HostEntry& host_entry();

// Entries on the process's host entry.
Result<nlohmann::json> run_host_operation(const nlohmann::json& request);
Result<nlohmann::json> run_internal_host_operation(const nlohmann::json& request);
Result<std::shared_ptr<Host>> get_host();

}  // namespace vpn
