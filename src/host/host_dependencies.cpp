/*
 * Fills one HostDependencies with the real system's parts. The journal, the maintenance loop and
 * the update transport are bound as callables, so they start only when the host layer calls them,
 * while the update server's origin is resolved at once.
 */
#include "host/host_dependencies.h"

#include <utility>

#include "base/threads.h"
#include "deployment_config.h"
#include "domain/app_folders.h"
#include "host/api_client.h"
#include "host/endpoints.h"
#include "host/executor.h"
#include "host/maintenance.h"
#include "host/update_check.h"
#include "journal/host_read_back.h"
#include "journal/runtime_events.h"

namespace vpn {

HostDependencies production_host_dependencies() {
    // Fields not set below, such as the clocks, the random source and the registry, keep the
    // defaults that the struct declares.
    HostDependencies deps;
    deps.service_pipe = std::make_shared<const ServicePipeClient>();
    deps.sleep = sleep_until_stopped;
    deps.start_host_journal = [] { start_host_journal(); };
    deps.record_host_event = [](HostEvent event) { record_host_event(std::move(event)); };
    deps.flush_host_journal = [] { flush_host_journal(); };
    deps.collect_host_journal_records = [] {
        // The folder is passed as a function, so it is not resolved while the dependencies are
        // being built.
        return collect_host_journal_records([] { return resolve_app_data_dir(); });
    };
    deps.offer_runtime_record = [](nlohmann::json record) {
        return offer_prepared_runtime_record(std::move(record));
    };
    deps.scan_network_conflicts = [] { return scan_network_conflicts(); };
    deps.execute_host_command = execute_host_command;
    deps.check_for_update = [](Host& host, const HostDependencies& dependencies) {
        return check_for_update(host, dependencies);
    };
    // The loop shares ownership of the host but gets the dependencies by reference, so they must
    // stay in place while it runs.
    deps.spawn_maintenance_loop = [](std::shared_ptr<Host> host, HostDependencies& dependencies) {
        start_maintenance_loop(std::move(host), dependencies);
    };
    deps.spawn_detached = [](std::function<void()> work) {
        // Detached work is never waited for; without a thread it is skipped.
        (void)spawn_detached("host-detached", std::move(work), IfNoThread::Skip);
    };
    deps.service_manager = &system_service_manager();
    deps.update_check.origin = resolve_endpoints().update_host;
    // The release key is part of the program; no setting or environment can replace it.
    deps.update_check.public_key = std::string(deployment::update_public_key);
    // Each call builds a transport of its own, so checks share no client.
    deps.update_check.build_transport = [] {
        return make_curl_transport(update_transport_config(production_http_config()));
    };
    return deps;
}

}  // namespace vpn
