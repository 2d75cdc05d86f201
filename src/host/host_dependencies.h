#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/random.h"
#include "base/result.h"
#include "domain/service_reply.h"
#include "host/desktop_actions.h"
#include "host/elevated_setup.h"
#include "host/host_operation.h"
#include "host/host_state.h"
#include "host/http_transport.h"
#include "host/network_conflicts.h"
#include "host/service_pipe.h"
#include "journal/host_journal.h"
#include "platform/service_manager.h"

namespace vpn {

struct HostDependencies;

// Carries out one admitted operation with the operation lock held. `admitted_revision` is the
// revision counter as admission read it; work that finds the counter moved drops its result.
using HostCommandExecutor = std::function<Result<void>(
    Host& host, HostDependencies& dependencies, const nlohmann::json& request,
    HostOperation operation, std::uint64_t admitted_revision)>;

// Where the update check fetches manifests and whose signature it accepts.
struct UpdateCheckSettings {
    // The update server's origin, exactly "https://<host>".
    std::string origin;
    // The release signing key as standard Base64 of its 32 bytes. A trust anchor compiled into
    // the product; only tests put another one here.
    std::string public_key;
    // A fresh client for one check, with the check's own time-outs.
    std::function<Result<std::shared_ptr<HttpTransport>>()> build_transport;
};

// Everything the host layer reaches outside the `Host` itself; it travels beside `Host&`. Tests
// build their own; the production set comes from production_host_dependencies(). Whoever spawns
// long-lived work with it (the maintenance loop) keeps a reference, so it must outlive the host.
struct HostDependencies {
    // How the host is loaded on first use. Its storage context is also where the host saves.
    HostLoadContext load;

    std::shared_ptr<const ServicePipeClient> service_pipe;
    WallClock* wall = &system_wall_clock();
    MonotonicClock* monotonic = &system_monotonic_clock();
    RandomSource* random = &system_random();
    // Returns after `duration`, or early once `stop` is requested. Fakes move the fake clocks on
    // instead of waiting.
    std::function<void(std::chrono::milliseconds duration, std::stop_token stop)> sleep;

    // The host journal: start (once; later calls do nothing), record without blocking, flush
    // (waits at most 2 s), and the read-back of its recent records (blocks; never fails).
    std::function<void()> start_host_journal;
    std::function<void(HostEvent)> record_host_event;
    std::function<void()> flush_host_journal;
    std::function<Snapshot()> collect_host_journal_records;
    // Offers a complete record to the runtime journal's queue without waiting; false when the
    // queue is not ready or full.
    std::function<bool(nlohmann::json record)> offer_runtime_record;

    // Blocks on the process and socket tables; may answer from a recent scan.
    std::function<std::vector<NetworkConflict>()> scan_network_conflicts;
    HostCommandExecutor execute_host_command;
    // Called once, by whoever stores the first loaded host; starts the maintenance loop and
    // returns without waiting for it.
    std::function<void(std::shared_ptr<Host> host, HostDependencies& dependencies)>
        spawn_maintenance_loop;
    // Starts work that nobody waits for on a fresh thread, outside any trace scope. The work
    // must hold what it needs: it may outlive its caller.
    std::function<void(std::function<void()> work)> spawn_detached;

    // Asked for the VPN service's state when its pipe does not answer.
    ServiceManager* service_manager = &system_service_manager();
    UpdateCheckSettings update_check;

    // Pages, the login start and elevated starts. The sign-in server allowed for pages is the
    // API client's; the web site host is the other page host.
    // The system opener, or in a development run the sign-in follower (browser_launcher()).
    ProgramLauncher* program_launcher = &browser_launcher();
    Registry* registry = &system_registry();
    std::string website_host = build_website_host();
    Elevation* elevation = &system_elevation();
    std::chrono::milliseconds setup_wait_limit = elevated_setup_wait_limit;
    // The signed update check ("checkUpdates", "update"); it keeps `verified_update` current.
    std::function<Result<void>(Host& host, const HostDependencies& dependencies)> check_for_update;
};

// The real system: the per-user folder, the service socket of this build, the system clocks and
// random source, the process journals. Takes no runtime input.
HostDependencies production_host_dependencies();

}  // namespace vpn
