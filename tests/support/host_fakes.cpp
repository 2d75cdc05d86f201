/*
 * Fills the dependency table a host runs on with fakes whose state a test can set and inspect. The
 * constructor installs callbacks that count calls, capture events and runtime records, or move the
 * fake clocks, and the accessors hand out copies of what was captured. Storage is shared between
 * saving a vault and loading a host, so one can prepare the other. The captured lists and the
 * detached threads share one mutex, since detached work may report from its own thread.
 */
#include "support/host_fakes.h"

#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "base/trace_scope.h"
#include "domain/vault.h"

namespace vpn::testing {
namespace {

class UnreachableTransport : public HttpTransport {
public:
    Result<HttpReply> send(HttpRequest) override { return codes::api_unreachable; }
};

}  // namespace

FakeHostDependencies::FakeHostDependencies() {
    HostDependencies& deps = dependencies_;
    // No service listens here until the test points the client at one.
    use_service_socket(storage.root.path() / "no-service.sock");
    deps.wall = &wall;
    deps.monotonic = &monotonic;
    deps.random = &random;
    // Takes no real time: a sleep of 500 ms moves both clocks by 500 ms, which keeps them in step.
    // Once a stop is requested neither moves.
    deps.sleep = [this](std::chrono::milliseconds duration, std::stop_token stop) {
        if (!stop.stop_requested()) {
            monotonic.advance(duration);
            wall.advance(duration);
        }
    };
    deps.start_host_journal = [this] { ++journal_starts; };
    deps.record_host_event = [this](HostEvent event) {
        std::lock_guard lock(mutex_);
        host_events_.push_back(std::move(event));
    };
    deps.flush_host_journal = [this] { ++flushes; };
    deps.collect_host_journal_records = [] { return Snapshot{true, false, ""}; };
    deps.offer_runtime_record = [this](nlohmann::json record) {
        if (!runtime_queue_ready.load()) {
            return false;
        }
        std::lock_guard lock(mutex_);
        runtime_records_.push_back(std::move(record));
        return true;
    };
    deps.scan_network_conflicts = [this] {
        // Counted before the throw, so failed scans show up in the total as well.
        ++scans;
        if (scan_throws.load()) {
            throw std::runtime_error("scan failed");
        }
        std::lock_guard lock(mutex_);
        return conflicts;
    };
    deps.execute_host_command = [](Host&, HostDependencies&, const nlohmann::json&, HostOperation,
                                   std::uint64_t) -> Result<void> { return ok(); };
    deps.spawn_maintenance_loop = [this](std::shared_ptr<Host>, HostDependencies&) {
        ++maintenance_spawns;
    };
    deps.spawn_detached = [this](std::function<void()> work) {
        ++detached_spawns;
        std::lock_guard lock(mutex_);
        detached_.emplace_back(std::move(work));
    };
    deps.service_manager = &service_manager;
    // Nothing signs for an empty key and nothing answers: tests that check for updates set
    // their own peer and key.
    deps.update_check.origin = "https://updates.test";
    deps.update_check.build_transport = []() -> Result<std::shared_ptr<HttpTransport>> {
        return std::shared_ptr<HttpTransport>(std::make_shared<UnreachableTransport>());
    };

    deps.program_launcher = &launcher;
    deps.registry = &registry;
    deps.website_host = "web.test";
    deps.elevation = &elevation;

    deps.load.storage = storage.context;
    deps.load.protection = &storage.protection;
    deps.load.languages = &languages;
    ApiClientDependencies& api = deps.load.api;
    api.transport = std::make_shared<UnreachableTransport>();
    api.endpoints = ApiEndpoints{"https://api.test", "https://id.test"};
    // Saves to the same storage that save_vault and load_host use, so a later load sees the
    // credentials the API client wrote.
    api.save_credentials = [this](const Vault& saved) {
        return save_credentials(saved, storage.context, storage.protection);
    };
    // Takes the callback set above, so that assignment has to come first.
    api.record_event = dependencies_.record_host_event;
    api.trace_id = [] { return TraceScope::current(); };
    api.wall = &wall;
    api.monotonic = &monotonic;
    api.random = &random;
}

// Joining has to come before the members go: the work may still use them, and destroying a
// joinable std::thread ends the process.
FakeHostDependencies::~FakeHostDependencies() {
    wait_for_detached();
}

void FakeHostDependencies::wait_for_detached() {
    std::vector<std::thread> started;
    {
        std::lock_guard lock(mutex_);
        // The list is emptied under the lock but joined without it; work that records an event
        // needs the same mutex and would otherwise never finish.
        started.swap(detached_);
    }
    for (std::thread& thread : started) {
        thread.join();
    }
}

std::string_view FakeServiceManager::query(std::string_view name) {
    std::string word;
    {
        std::lock_guard lock(mutex_);
        names_.emplace_back(name);
        // A source takes precedence over the fixed word. It runs with the mutex held, so it must
        // not call back into this object.
        word = source_ ? source_() : word_;
    }
    // The result views the matching literal, not the local string, which dies on return. A word
    // outside the list, such as "paused", comes back as "unknown".
    for (std::string_view known : {"running", "starting", "stopped", "missing"}) {
        if (word == known) {
            return known;
        }
    }
    return "unknown";
}

void FakeServiceManager::set_word(std::string word) {
    std::lock_guard lock(mutex_);
    word_ = std::move(word);
    // Without this an earlier source would keep overriding the new word.
    source_ = nullptr;
}

void FakeServiceManager::set_source(std::function<std::string()> source) {
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
}

std::vector<std::string> FakeServiceManager::names() const {
    std::lock_guard lock(mutex_);
    return names_;
}

void FakeHostDependencies::use_service_socket(const std::filesystem::path& socket_path) {
    ServicePipeConfig config;
    config.socket_path = socket_path;
    config.trusted_uid = ::geteuid();
    config.exchange_limit = std::chrono::seconds(2);
    config.busy_window = std::chrono::milliseconds(500);
    dependencies_.service_pipe = std::make_shared<const ServicePipeClient>(std::move(config));
}

Vault signed_in_vault(std::uint64_t user_id, std::string username) {
    Vault vault;
    // Id 42 gives "access-42" and "refresh-42". The expiry counts from the clock's default time,
    // not its current reading, so advancing the wall clock eats into the hour.
    vault.session =
        Session{user_id, std::move(username), "access-" + std::to_string(user_id),
                "refresh-" + std::to_string(user_id), FakeWallClock::default_unix_seconds + 3600};
    return vault;
}

void FakeHostDependencies::save_vault(const Vault& vault) {
    auto saved = save_credentials(vault, storage.context, storage.protection);
    VPN_VERIFY(saved.has_value());
}

std::shared_ptr<Host> FakeHostDependencies::load_host() {
    // As the host entry loads: the journal first.
    dependencies_.start_host_journal();
    auto host = load_host_state(dependencies_.load);
    VPN_VERIFY(host.has_value());
    return host.release_value();
}

std::vector<HostEvent> FakeHostDependencies::host_events() const {
    std::lock_guard lock(mutex_);
    return host_events_;
}

std::vector<nlohmann::json> FakeHostDependencies::runtime_records() const {
    std::lock_guard lock(mutex_);
    return runtime_records_;
}

// Empties the two lists only; the counters, such as scans and flushes, keep their totals.
void FakeHostDependencies::clear_captures() {
    std::lock_guard lock(mutex_);
    host_events_.clear();
    runtime_records_.clear();
}

}  // namespace vpn::testing
