#include "host/host_dependencies.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "domain/app_folders.h"
#include "host/api_client.h"
#include "host/executor.h"
#include "journal/host_read_back.h"
#include "journal/runtime_events.h"

namespace vpn {

void sleep_until_stopped(std::chrono::milliseconds duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, duration, [] { return false; });
}

HostDependencies production_host_dependencies() {
    HostDependencies deps;
    deps.load.start_host_journal = [] { start_host_journal(); };
    deps.load.build_api_client = [](Vault vault) -> Result<std::shared_ptr<ApiClient>> {
        std::unique_ptr<ApiClient> client = TRY(build_http_client(std::move(vault)));
        return std::shared_ptr<ApiClient>(std::move(client));
    };
    deps.service_pipe = std::make_shared<const ServicePipeClient>();
    deps.sleep = sleep_until_stopped;
    deps.start_host_journal = [] { start_host_journal(); };
    deps.record_host_event = [](HostEvent event) { record_host_event(std::move(event)); };
    deps.flush_host_journal = [] { flush_host_journal(); };
    deps.collect_host_journal_records = [] {
        return collect_host_journal_records([] { return resolve_app_data_dir(); });
    };
    deps.offer_runtime_record = [](nlohmann::json record) {
        return offer_prepared_runtime_record(std::move(record));
    };
    deps.scan_network_conflicts = [] { return scan_network_conflicts(); };
    deps.execute_host_command = execute_host_command;
    // Until the maintenance loop is wired in: no loop, and no update check ("unavailable").
    deps.spawn_maintenance_loop = [](std::shared_ptr<Host>, HostDependencies&) {};
    return deps;
}

}  // namespace vpn
