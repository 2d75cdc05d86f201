#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/controller.h"
#include "agent/protocol.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "platform/identity.h"
#include "platform/pipe.h"

namespace vpn::agent {

inline constexpr std::size_t max_agent_frame_bytes = 131'072;
// One limit covers a whole frame, its length and its body together, in each direction.
inline constexpr std::chrono::seconds agent_frame_limit{3};
inline constexpr std::size_t agent_connection_permits = 16;
inline constexpr std::size_t max_retained_operations = 128;
inline constexpr std::uint64_t max_agent_wait_seconds = 120;
inline constexpr int agent_pipe_backlog = 255;
inline constexpr std::string_view agent_pipe_name_prefix = "TalvoVPN.agent.v1.";
// A SID text longer than this is not trusted as a socket name.
inline constexpr std::size_t max_agent_sid_chars = 191;

// A pool of interchangeable permits; a Permit gives its one back when released or destroyed.
class PermitPool;
class Permit {
public:
    Permit() = default;
    explicit Permit(std::shared_ptr<PermitPool> pool) : pool_(std::move(pool)) {}
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    void release();
    bool held() const { return pool_ != nullptr; }

private:
    std::shared_ptr<PermitPool> pool_;
};

class PermitPool : public std::enable_shared_from_this<PermitPool> {
public:
    static std::shared_ptr<PermitPool> create(std::size_t permits);

    // Waits while every permit is out; none once a stop is requested.
    std::optional<Permit> acquire(std::stop_token stop);
    std::optional<Permit> try_acquire();
    // Whether every permit is back, waiting at most until the deadline.
    bool wait_all_back(std::chrono::steady_clock::time_point deadline);

private:
    explicit PermitPool(std::size_t permits) : total_(permits), free_(permits) {}
    friend class Permit;
    void give_back();

    std::mutex mutex_;
    std::condition_variable_any changed_;
    const std::size_t total_;
    std::size_t free_;
};

// Where a changing operation's reply lands: written once by the operation's task, read by its
// retained entry and by every connection waiting on it. Shared, because the operation outlives
// the connection that started it.
class OperationSlot;

class SlotReader {
public:
    explicit SlotReader(std::shared_ptr<OperationSlot> slot);
    SlotReader(const SlotReader& other);
    SlotReader& operator=(const SlotReader& other) = delete;
    ~SlotReader();

    // The stored reply, if any; never waits.
    std::optional<AgentReply> current() const;
    // The reply, or none when the deadline passes first or the writer ended without one.
    std::optional<AgentReply> wait_until(std::chrono::steady_clock::time_point deadline) const;

private:
    std::shared_ptr<OperationSlot> slot_;
};

class SlotWriter {
public:
    explicit SlotWriter(std::shared_ptr<OperationSlot> slot) : slot_(std::move(slot)) {}
    SlotWriter(SlotWriter&& other) noexcept = default;
    SlotWriter& operator=(SlotWriter&&) = delete;
    SlotWriter(const SlotWriter&) = delete;
    SlotWriter& operator=(const SlotWriter&) = delete;
    // Without a stored reply, wakes every reader so none waits for a reply that cannot come.
    ~SlotWriter();

    // Stores the reply and wakes the readers, unless no reader is left to read it.
    void store(AgentReply reply);

private:
    std::shared_ptr<OperationSlot> slot_;
};

// A new empty slot with its one writer and a first reader.
std::pair<SlotWriter, SlotReader> make_operation_slot();

struct RetainedOperation {
    std::string id;
    AgentCommand command;
    SlotReader slot;
};

// Shared by the accept loop, every connection and every background operation; lives as long as
// the last of them.
class AgentController {
public:
    explicit AgentController(AgentControllerEnvironment environment)
        : environment_(std::move(environment)) {}

    const AgentControllerEnvironment& environment() const { return environment_; }
    // At most one changing operation at a time: its task holds this pool's one permit.
    const std::shared_ptr<PermitPool>& mutation_permit() const { return mutation_permit_; }

private:
    friend AgentReply dispatch_agent_request(const Request& request,
                                             const std::shared_ptr<AgentController>& controller);

    AgentControllerEnvironment environment_;
    std::shared_ptr<PermitPool> mutation_permit_ = PermitPool::create(1);
    // Held only to search and insert, never across an operation or a wait.
    std::mutex retained_mutex_;
    std::deque<RetainedOperation> retained_;
};

AgentReply execute_agent_command(const AgentCommand& command, const AgentController& controller);

// The first check a request fails, in the fixed order (version, id, wait, pattern length, looked-up
// id); none when it passes.
std::optional<AgentReply> validate_agent_request(const Request& request);
// A request that passed validation: read commands on the caller's thread, lookups from the
// retained list, changes as one background operation that this request (and any repeat of it)
// waits on for at most its `waitSeconds`.
AgentReply dispatch_agent_request(const Request& request,
                                  const std::shared_ptr<AgentController>& controller);
// The background task of one changing operation: runs it, stores the reply, and only then gives
// the permit back, so whoever takes the permit next finds the reply readable.
void run_agent_operation_task(const AgentCommand& command, const std::string& request_id,
                              Permit mutation_permit,
                              const std::shared_ptr<AgentController>& controller,
                              SlotWriter writer);

// One request and one reply on a connected client, then the connection closes.
void serve_agent_connection(PipeConnection connection, Permit permit,
                            const std::shared_ptr<AgentController>& controller,
                            std::chrono::milliseconds frame_limit = agent_frame_limit);

// "O:<sid>D:P(A;;FA;;;<sid>)": the user owns the socket and is its only grantee.
std::string agent_pipe_security_descriptor(std::string_view sid);
// `<folder>/TalvoVPN.agent.v1.<sid>`.
std::filesystem::path agent_pipe_path(const std::filesystem::path& folder, std::string_view sid);

// The listening socket: its claim on the name against other processes, held while it is open,
// and the listener. Every later connection is one more accept on the same listener.
struct AgentPipeInstance {
    UniqueFd name_claim;
    PipeListener listener;
};

// The first instance: the owner-only descriptor built for the SID and accepted only when its owner
// and only grantee is `user`'s own SID ("untrusted_local_endpoint"), the name claimed ("pipeBusy"
// when another process serves it), then the 0600 socket ("pipeUnavailable" for a path no socket
// can have).
Result<AgentPipeInstance> create_agent_pipe_instance(const std::filesystem::path& folder,
                                                     std::string_view sid, uid_t user);

struct AgentEndpointOptions {
    // The per-user runtime folder the socket is made in.
    std::filesystem::path folder;
    UserIdentity* identity = &system_user_identity();
    // The user this endpoint belongs to: the SID must name it and it is the only peer served.
    uid_t user = effective_user_id();
    std::chrono::milliseconds frame_limit = agent_frame_limit;
    // After a refused peer or a transient accept failure, so such failures cannot spin the loop.
    std::chrono::milliseconds refusal_pause{100};
    // Where the two failure lines go; the standard error stream when empty.
    std::function<void(std::string_view line)> report;
};

// The listening socket of one user: claimed against other processes, 0600, with its controller
// and the 16 connection permits.
class AgentEndpoint {
public:
    // The first instance: the SID, the owner-only descriptor, the name claim, then the listener.
    // "untrusted_local_endpoint" for a SID or descriptor that cannot be trusted; "pipeBusy" when
    // another process serves the name; "pipeUnavailable" for a path no socket can have.
    static Result<std::unique_ptr<AgentEndpoint>> open(AgentControllerEnvironment environment,
                                                       AgentEndpointOptions options);

    // The accept loop. Ends without error once `stop` is requested; otherwise only with the
    // error that ended it.
    Result<void> serve(std::stop_token stop);

    const std::filesystem::path& socket_path() const { return instance_.listener.path(); }
    const std::shared_ptr<AgentController>& controller() const { return controller_; }
    // Whether every connection and the changing operation have ended by the deadline.
    bool wait_idle(std::chrono::steady_clock::time_point deadline);

private:
    AgentEndpoint() = default;

    AgentEndpointOptions options_;
    AgentPipeInstance instance_;
    std::shared_ptr<AgentController> controller_;
    std::shared_ptr<PermitPool> connections_;
};

// Opens the endpoint and serves until it fails or `stop` is requested; each failure writes its
// line ("Талво VPN agent endpoint unavailable: ..." or "... stopped: ...") and nothing retries.
void serve_agent_endpoint(AgentControllerEnvironment environment, AgentEndpointOptions options,
                          std::stop_token stop = {});

// What the process start wires in.
struct AgentIntegrationStart {
    // Boxed into the controller's host bridge.
    AgentHostFunctions host;
    // The per-user runtime folder the socket is made in.
    std::filesystem::path folder;
    // The start-up rule that puts the agent tool on the user's Path.
    std::function<void()> ensure_agent_cli_on_path;
    // Ends the accept loop promptly at shutdown.
    std::stop_token stop;
};

// Serves the endpoint on a thread of its own until it fails or `stop` is requested, then runs
// the Path rule on another; both threads are detached. A thread that cannot start ends the
// process.
void start_agent_integration(AgentIntegrationStart start);

}  // namespace vpn::agent
