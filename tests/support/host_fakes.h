#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/api_client.h"
#include "host/host_dependencies.h"
#include "host/http_transport.h"
#include "platform/service_manager.h"
#include "support/fake_clock.h"
#include "support/fake_launcher.h"
#include "support/fake_random.h"
#include "support/storage_fixture.h"

namespace vpn::testing {

// A vault signed in as `user_id`, with a token that stays valid for an hour of the fake wall
// clock's default time.
Vault signed_in_vault(std::uint64_t user_id = 42, std::string username = "alice");

// The service manager as the test sets it: a fixed word, or one read from `source` at each query
// (a fake service's settings). Records the names it was asked about.
class FakeServiceManager : public ServiceManager {
public:
    std::string_view query(std::string_view name) override;
    void set_word(std::string word);
    void set_source(std::function<std::string()> source);
    std::vector<std::string> names() const;

private:
    mutable std::mutex mutex_;
    std::string word_ = "missing";
    std::function<std::string()> source_;
    std::vector<std::string> names_;
};

// The host's outside world for one test: a per-user folder, fake clocks and random source,
// captured journal events and runtime records, counted conflict scans, flushes and maintenance
// spawns, and an executor the test chooses. dependencies() points at these members, so the
// object must outlive every host built from it. Safe to use from several threads.
class FakeHostDependencies {
public:
    FakeHostDependencies();
    // Waits for the detached work still running.
    ~FakeHostDependencies();
    FakeHostDependencies(const FakeHostDependencies&) = delete;
    FakeHostDependencies& operator=(const FakeHostDependencies&) = delete;

    HostDependencies& dependencies() { return dependencies_; }
    // Points the service pipe client at a fake service's socket, owned by this test's user.
    void use_service_socket(const std::filesystem::path& socket_path);

    // Writes credentials.bin as the vault would be saved.
    void save_vault(const Vault& vault);
    // Loads a host from the per-user folder with this object's load context; a failure ends the
    // test.
    std::shared_ptr<Host> load_host();

    // Waits until every piece of detached work started so far has finished.
    void wait_for_detached();

    std::vector<HostEvent> host_events() const;
    std::vector<nlohmann::json> runtime_records() const;
    void clear_captures();

    StorageFixture storage;
    FakeUiLanguages languages;
    FakeWallClock wall;
    FakeMonotonicClock monotonic;
    FakeRandom random{7};
    // The transport and endpoints the next load builds the API client with; until a test sets its
    // own, every request fails as "api_unreachable".
    std::shared_ptr<HttpTransport>& transport = dependencies_.load.api.transport;
    ApiEndpoints& endpoints = dependencies_.load.api.endpoints;

    // Pages, the login start and elevated starts; pages may open on id.test and web.test.
    FakeProgramLauncher launcher;
    FakeRegistry registry;
    ScriptedElevation elevation;

    // What the conflict scan answers; when `scan_throws` is set it throws instead.
    std::vector<NetworkConflict> conflicts;
    std::atomic<bool> scan_throws{false};
    // Refuses runtime records as a journal that has not started does.
    std::atomic<bool> runtime_queue_ready{true};

    std::atomic<std::size_t> scans{0};
    std::atomic<std::size_t> flushes{0};
    std::atomic<std::size_t> journal_starts{0};
    std::atomic<std::size_t> maintenance_spawns{0};
    std::atomic<std::size_t> detached_spawns{0};
    FakeServiceManager service_manager;

private:
    mutable std::mutex mutex_;
    std::vector<HostEvent> host_events_;
    std::vector<nlohmann::json> runtime_records_;
    std::vector<std::thread> detached_;
    HostDependencies dependencies_;
};

}  // namespace vpn::testing
