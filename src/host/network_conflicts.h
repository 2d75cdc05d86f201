#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "platform/processes.h"

namespace vpn {

inline constexpr std::string_view evidence_dns_listener = "dnsListener";
inline constexpr std::string_view evidence_running_app = "runningApp";

// A running program that can get in the way of the tunnel.
struct NetworkConflict {
    // The product's display name; for an unknown DNS listener, the executable name as found.
    std::string name;
    // The executable name as the process list gives it.
    std::string process;
    std::uint32_t pid = 0;
    // evidence_dns_listener when it owns UDP port 53, else evidence_running_app.
    std::string evidence;

    friend bool operator==(const NetworkConflict&, const NetworkConflict&) = default;
};

// Limits of one scan.
inline constexpr std::size_t max_network_conflicts = 6;
inline constexpr std::size_t max_scanned_processes = 8'192;
inline constexpr std::size_t max_conflict_name_bytes = 128;
inline constexpr std::uint32_t min_udp_table_bytes = 4;
inline constexpr std::uint32_t max_udp_table_bytes = 1'048'576;
// A result this young is handed out again instead of scanning.
inline constexpr std::chrono::seconds conflict_cache_lifetime{5};

// Classifies one process against the product table. `dns_listener_pids` holds the owners of UDP
// port 53; `own_pid` is this process, which is never reported.
std::optional<NetworkConflict> match_conflicting_process(
    std::uint32_t pid, std::string_view name, const std::set<std::uint32_t>& dns_listener_pids,
    std::uint32_t own_pid = current_process_id());

// What a scan reads. The defaults are the system's.
struct ConflictScanSources {
    ProcessSnapshot* processes = &system_process_snapshot();
    UdpTable* udp = &system_udp_table();
    MonotonicClock* clock = &system_monotonic_clock();
    std::uint32_t own_pid = current_process_id();
};

// Scans with a cache of the last result. The mutex is held for the whole scan, so a second caller
// waits and then receives the fresh result instead of scanning again.
class NetworkConflictScanner {
public:
    explicit NetworkConflictScanner(ConflictScanSources sources = {}) : sources_(sources) {}

    // Blocks on the process and socket tables; never fails (an unreadable table adds nothing).
    std::vector<NetworkConflict> scan();

private:
    std::vector<NetworkConflict> scan_now();
    std::set<std::uint32_t> dns_listener_pids(UdpFamily family);

    ConflictScanSources sources_;
    std::mutex mutex_;
    std::optional<std::chrono::nanoseconds> cached_at_;
    std::vector<NetworkConflict> cached_;
};

// The process-wide scanner over the system's tables. Blocks: run it off the request thread.
std::vector<NetworkConflict> scan_network_conflicts();

}  // namespace vpn
