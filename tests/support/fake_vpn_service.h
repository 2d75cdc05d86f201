#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/secure_bytes.h"
#include "base/uuid.h"
#include "deployment_config.h"
#include "domain/service_command.h"
#include "domain/service_reply.h"
#include "platform/pipe.h"

namespace vpn::testing {

// What the fake does wrong on one connection instead of answering normally.
enum class FakeFaultKind {
    CloseBeforeRequest,  // accept, then close without reading anything
    NeverAnswer,         // read the request, then hold the connection open without a word
    CloseWithoutReply,   // read the request, then close
    CloseMidLength,      // two bytes of the reply's length, then close
    CloseMidBody,        // the length and half of the body, then close
    AnnounceLength,      // `announced_length` as the length, then `body` (which may differ)
    RawBody,             // `body` as the reply body, framed correctly
    SlowWrite,           // the normal reply, one byte per `delay`
    Delay,               // the normal reply after `delay`
};

struct FakeFault {
    FakeFault(FakeFaultKind fault_kind, std::string fault_body = {}, std::uint32_t fault_length = 0,
              std::chrono::milliseconds fault_delay = {}, std::string fault_operation = {})
        : kind(fault_kind),
          body(std::move(fault_body)),
          announced_length(fault_length),
          delay(fault_delay),
          operation(std::move(fault_operation)) {}

    FakeFaultKind kind;
    std::string body;
    std::uint32_t announced_length = 0;
    std::chrono::milliseconds delay{0};
    // Applies only to a command with this operation (the inner one of a traced command); empty
    // matches any. CloseBeforeRequest always applies to the next connection.
    std::string operation;
};

// One connection as the fake saw it.
struct FakeExchange {
    std::uint64_t id = 0;
    std::chrono::steady_clock::time_point arrival;
    // Every byte that arrived, the length prefix included: 0 means the client wrote nothing.
    std::size_t bytes_received = 0;
    // The request body as text. A private key in it is masked with '*' unless secrets are kept.
    std::string request_body;
    // The command as read, a traced one unwrapped; its private key emptied unless secrets are kept.
    std::optional<Command> command;
    std::optional<Uuid> trace_id;
    std::string operation;   // the (inner) operation; empty when nothing was read
    bool refused = false;    // the strict command reader refused the body, or the frame was bad
    std::string reply_body;  // the body sent, empty when none was sent
};

// How the fake behaves; change it any time with update().
struct FakeServiceSettings {
    std::string version = "0.2.35";
    bool supports_diagnostic_trace = false;
    // How long "connecting" and "disconnecting" last after start and stop.
    std::chrono::milliseconds connect_delay{0};
    std::chrono::milliseconds disconnect_delay{0};
    // What each status reply adds to the counters while connected.
    std::uint64_t received_step = 4096;
    std::uint64_t sent_step = 1024;
    // Reported in every reply until cleared ("routingFailed", "dnsUnavailable", ...).
    std::optional<std::string> error;
    // Added to every reply; the client must skip keys it does not know.
    nlohmann::json extra_reply_keys = nlohmann::json::object();
    Snapshot diagnostics{true, false, "{\"event\":\"serviceStarted\"}\n"};
    // The excerpt of each page a diagnosticsPage run walks through; a page's offset is the byte
    // length of the text before it.
    std::vector<Snapshot> diagnostic_pages;
    // The update stages reported one per reply after prepareUpdate; the last one stays.
    std::vector<Progress> update_phases;
    // The version the service comes back with after installUpdate, and how long it is away.
    std::string installed_version = "0.2.36";
    std::chrono::milliseconds restart_delay{200};
    // The service control manager's word for this service: running, starting, stopped, missing
    // or unknown.
    std::string service_state = "running";
    // Keep private keys in the records and in last_private_key(); off by default.
    bool keep_secrets = false;
    // How prepareUpdate checks an envelope before it takes it, as the real service must: the
    // release key, the update host of the package address, and the clock the rules are judged
    // by. A refused envelope is answered "updateInvalid" and not kept.
    std::string update_public_key = std::string(deployment::update_public_key);
    std::string update_host = "updates.test";
    std::function<std::uint64_t()> unix_now;  // none: the system clock
};

// The VPN service's stand-in on a local socket: strict command reading, a connection state
// machine, diagnostics paging, update stages, scripted faults and a record of every exchange.
// Each connection is served on its own thread; all methods are safe from any thread.
class FakeVpnService {
public:
    explicit FakeVpnService(std::filesystem::path socket_path, FakeServiceSettings settings = {});
    ~FakeVpnService();
    FakeVpnService(const FakeVpnService&) = delete;
    FakeVpnService& operator=(const FakeVpnService&) = delete;

    // Starts listening; false when the socket cannot be created.
    bool start();
    void stop();

    const std::filesystem::path& socket_path() const { return path_; }

    FakeServiceSettings settings() const;
    void update(const std::function<void(FakeServiceSettings&)>& change);

    // Faults are taken in order by the first connection they apply to.
    void push_fault(FakeFault fault);

    // No socket at all while absent.
    void set_absent(bool absent);
    // While busy the fake stops accepting and its backlog is full, so connecting fails as busy.
    void set_busy(bool busy);

    // Runs on the serving thread with each command read (a traced one unwrapped), before the
    // fake applies it and answers.
    void set_command_hook(std::function<void(const Command&)> hook);

    // The tunnel drops on its own: the next replies say disconnected, with `error` if given.
    void drop(std::optional<std::string> error = std::nullopt);

    // Every connection served to the end, in order of arrival.
    std::vector<FakeExchange> exchanges() const;
    std::size_t connection_count() const;
    std::size_t confirm_update_count() const;
    std::optional<SignedUpdate> prepared_update() const;
    // The key of the last start, when secrets are kept.
    SecureString last_private_key() const;
    // Waits until `count` connections have been served to the end; false at the time-out.
    bool wait_for_exchanges(std::size_t count,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until `count` restarts after installUpdate have ended with the socket listening
    // again; false at the time-out. The restart begins on a thread of its own after the reply,
    // so an answer seen before it may still come from the old service.
    bool wait_for_restarts(std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // One control request as JSON (the standalone executable's channel); answers JSON. A request
    // of the wrong shape is answered {"ok":false} and changes nothing.
    nlohmann::json control(const nlohmann::json& request);

private:
    struct State {
        std::string phase = "disconnected";
        std::chrono::steady_clock::time_point phase_until{};
        std::uint64_t received = 0;
        std::uint64_t sent = 0;
        std::optional<PolicyInput> policy;
        std::optional<bool> filtering_enabled;
        std::optional<Uuid> device_id;
        std::optional<std::string> dropped_error;
        std::optional<Uuid> page_token;
        std::optional<std::size_t> update_step;
        std::size_t confirm_updates = 0;
        std::optional<SignedUpdate> prepared_update;
        SecureString private_key;
    };

    nlohmann::json apply_control(const nlohmann::json& request);
    bool open_listener();
    void close_listener();
    void accept_loop();
    void serve(PipeConnection connection, std::uint64_t id);
    std::optional<FakeFault> take_fault(const std::string& operation, bool before_request);
    // Applies the command to the state and builds the reply body.
    std::string answer(const Command& command);
    nlohmann::json reply_object(const std::optional<std::string>& command_error);
    void advance_phase();
    void simulate_restart();
    void record(FakeExchange exchange);
    bool sleep_unless_stopping(std::chrono::milliseconds delay);

    std::filesystem::path path_;

    mutable std::mutex mutex_;  // guards everything below
    mutable std::condition_variable changed_;
    FakeServiceSettings settings_;
    State state_;
    std::deque<FakeFault> faults_;
    std::function<void(const Command&)> command_hook_;
    std::vector<FakeExchange> exchanges_;
    std::set<int> live_fds_;
    std::uint64_t next_id_ = 1;
    bool stopping_ = false;
    bool paused_ = false;
    bool acceptor_idle_ = false;
    bool acceptor_stop_ = false;
    std::size_t fillers_to_skip_ = 0;
    std::vector<PipeConnection> fillers_;
    std::size_t restarts_ = 0;

    std::mutex listener_mutex_;  // guards the listener and the acceptor thread; taken before mutex_
    PipeListener listener_;
    std::thread acceptor_;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Joins the workers that have finished, so a long run does not pile up ended threads.
    void reap_workers();
    void spawn_worker(std::function<void()> work);
    std::vector<Worker> workers_;  // guarded by mutex_
};

}  // namespace vpn::testing
