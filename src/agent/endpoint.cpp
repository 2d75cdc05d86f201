/*
 * Serves agent requests over a local socket, one framed request and at most one framed reply per
 * connection. The accept loop takes a connection permit, accepts a client, checks its user and
 * hands it to a detached thread, which reads, validates and dispatches the request. Status and
 * list reads run directly on that thread, while a change runs on a second detached thread under a
 * mutation permit and leaves its reply in a shared slot. The controller retains a reader of each
 * recent slot by request id, so a client that stopped waiting can ask for the outcome later.
 * Shutdown relies on order: serve() has to end first, then wait_idle() waits for the permits to
 * come back.
 */
#include "agent/endpoint.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

#include "base/fd_io.h"
#include "base/threads.h"
#include "base/uuid.h"
#include "base/verify.h"
#include "platform/security.h"

namespace vpn::agent {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Permits
// ---------------------------------------------------------------------------------------------

Permit& Permit::operator=(Permit&& other) noexcept {
    // The permit held so far goes back before the new one moves in, because overwriting pool_
    // alone would lose one count for good. A self-move is skipped, since release() would give away
    // the very permit being kept.
    if (this != &other) {
        release();
        pool_ = std::move(other.pool_);
    }
    return *this;
}

// Calling this twice is harmless: the first call empties pool_, so the second finds null. The
// local pointer keeps the pool alive through give_back(), even when this permit held the last
// reference to it.
void Permit::release() {
    if (pool_ != nullptr) {
        std::shared_ptr<PermitPool> pool = std::move(pool_);
        pool_.reset();
        pool->give_back();
    }
}

std::shared_ptr<PermitPool> PermitPool::create(std::size_t permits) {
    // acquire() and try_acquire() call shared_from_this(), which needs a pool already owned by a
    // shared_ptr, so pools are handed out in that form.
    return std::shared_ptr<PermitPool>(new PermitPool(permits));
}

std::optional<Permit> PermitPool::acquire(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // The wait gives up on a stop only if no permit is free at that moment. With one free it
    // succeeds even after the stop was requested, so callers have to test the token themselves.
    if (!changed_.wait(lock, stop, [this] { return free_ > 0; })) {
        return std::nullopt;
    }
    --free_;
    return Permit(shared_from_this());
}

std::optional<Permit> PermitPool::try_acquire() {
    // Never waits for a permit: an empty pool gives no value at once, which dispatch_agent_request
    // turns into a busy reply.
    std::lock_guard lock(mutex_);
    if (free_ == 0) {
        return std::nullopt;
    }
    --free_;
    return Permit(shared_from_this());
}

bool PermitPool::wait_all_back(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // True once every permit is back, false if the deadline passes first. It reserves nothing, so
    // a permit can be taken again right after it returns.
    return changed_.wait_until(lock, deadline, [this] { return free_ == total_; });
}

void PermitPool::give_back() {
    {
        std::lock_guard lock(mutex_);
        ++free_;
    }
    // Two kinds of waiter share this condition: acquire() needs one free permit, wait_all_back()
    // needs the full count. Waking a single thread could pick one whose condition still fails and
    // leave the other asleep.
    changed_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Operation slots
// ---------------------------------------------------------------------------------------------

class OperationSlot {
public:
    std::mutex mutex;
    std::condition_variable changed;
    // Stays empty while the operation runs, and also when the writer ends without a reply or
    // stores one after the last reader is gone.
    std::optional<AgentReply> reply;
    // Advanced when the reply is stored, or when the writer ends without one.
    std::uint64_t version = 0;
    // Set by store() or by the writer's destructor, whichever comes first, so that the destructor
    // after a normal store() does not advance the version again.
    bool written = false;
    // Atomic because readers are copied and destroyed without taking the mutex.
    std::atomic<std::size_t> readers{0};
};

// A reader must always hold a slot: the count is changed through slot_ here and in the destructor
// with no null check.
SlotReader::SlotReader(std::shared_ptr<OperationSlot> slot) : slot_(std::move(slot)) {
    slot_->readers.fetch_add(1);
}

SlotReader::SlotReader(const SlotReader& other) : slot_(other.slot_) {
    slot_->readers.fetch_add(1);
}

SlotReader::~SlotReader() {
    slot_->readers.fetch_sub(1);
}

std::optional<AgentReply> SlotReader::current() const {
    std::lock_guard lock(slot_->mutex);
    return slot_->reply;
}

std::optional<AgentReply> SlotReader::wait_until(Clock::time_point deadline) const {
    std::unique_lock lock(slot_->mutex);
    // A stored reply is returned without waiting. Otherwise the version seen under the lock is the
    // baseline, and a change wakes the wait. The result is empty if the deadline passed or the
    // writer ended without a reply, and the caller treats both alike.
    if (slot_->reply) {
        return slot_->reply;
    }
    const std::uint64_t seen = slot_->version;
    slot_->changed.wait_until(lock, deadline, [&] { return slot_->version != seen; });
    return slot_->reply;
}

SlotWriter::~SlotWriter() {
    // A moved-from writer has no slot and does nothing. One that still owns an unwritten slot, for
    // instance because its task was dropped before running, advances the version so that waiting
    // readers wake now and not at their deadline.
    if (slot_ == nullptr) {
        return;
    }
    {
        std::lock_guard lock(slot_->mutex);
        if (slot_->written) {
            return;
        }
        slot_->written = true;
        ++slot_->version;
    }
    slot_->changed.notify_all();
}

void SlotWriter::store(AgentReply reply) {
    {
        std::lock_guard lock(slot_->mutex);
        slot_->written = true;
        ++slot_->version;
        // Later readers are copies of existing ones, so a count of zero cannot rise again and the
        // reply can be dropped. The version advances either way.
        if (slot_->readers.load() > 0) {
            slot_->reply = std::move(reply);
        }
    }
    slot_->changed.notify_all();
}

std::pair<SlotWriter, SlotReader> make_operation_slot() {
    auto slot = std::make_shared<OperationSlot>();
    // The reader is built from a copy of the pointer before the slot is moved into the writer. It
    // also makes the reader count at least one before the writer can store anything.
    SlotReader reader(slot);
    return {SlotWriter(std::move(slot)), std::move(reader)};
}

// ---------------------------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------------------------

namespace {

// These commands run on the connection's own thread, with no mutation permit and no retained
// entry. A command missing from this list that is not an operation lookup is handled as a change.
bool is_read_command(const AgentCommand& command) {
    return std::holds_alternative<AgentCommand::Status>(command.value) ||
           std::holds_alternative<AgentCommand::BypassList>(command.value) ||
           std::holds_alternative<AgentCommand::FilteringStatus>(command.value);
}

// The pointer refers into the command and is valid only as long as the command is. Null means the
// command carries no pattern.
const std::string* pattern_of(const AgentCommand& command) {
    if (const auto* add = std::get_if<AgentCommand::BypassAdd>(&command.value)) {
        return &add->pattern;
    }
    if (const auto* remove = std::get_if<AgentCommand::BypassRemove>(&command.value)) {
        return &remove->pattern;
    }
    return nullptr;
}

// Running out of time does not cancel the operation. The pending error carries the request id,
// with which the client can look up the result later.
AgentReply wait_on_slot(const SlotReader& slot, std::uint64_t wait_seconds,
                        const std::string& request_id) {
    std::optional<AgentReply> reply =
        slot.wait_until(Clock::now() + std::chrono::seconds(wait_seconds));
    if (reply) {
        return std::move(*reply);
    }
    return make_operation_pending_error(request_id);
}

AgentReply lookup_operation(const std::deque<RetainedOperation>& retained,
                            std::mutex& retained_mutex, const std::string& id) {
    // The reader is copied under the lock and used after it is released. The copy keeps the slot
    // alive even if the entry is evicted from the deque in between.
    std::optional<SlotReader> slot;
    {
        std::lock_guard lock(retained_mutex);
        for (const RetainedOperation& entry : retained) {
            if (entry.id == id) {
                slot.emplace(entry.slot);
                break;
            }
        }
    }
    // An id is unknown if it was never started here or if newer operations have pushed it out of
    // the deque.
    if (!slot) {
        return attach_operation_id(make_agent_error(agent_codes::operation_unknown.text(), nullptr),
                                   id);
    }
    // A lookup never waits.
    if (std::optional<AgentReply> reply = slot->current()) {
        return std::move(*reply);
    }
    return make_operation_pending_error(id);
}

}  // namespace

AgentReply execute_agent_command(const AgentCommand& command, const AgentController& controller) {
    return execute_agent_command(command, controller.environment());
}

std::optional<AgentReply> validate_agent_request(const Request& request) {
    // No value means the request is accepted. The version is checked first, so a client speaking
    // another version hears incompatible_protocol even if its other fields would fail too.
    if (request.version != agent_protocol_version) {
        return make_agent_error(agent_codes::incompatible_protocol.text(), nullptr);
    }
    if (!Uuid::parse(request.id)) {
        return make_agent_error(agent_codes::invalid_arguments.text(), nullptr);
    }
    // Zero is refused, so a request cannot ask to start a change without waiting at all; both 1
    // and the maximum are accepted.
    if (request.wait_seconds < 1 || request.wait_seconds > max_agent_wait_seconds) {
        return make_agent_error(agent_codes::invalid_arguments.text(), nullptr);
    }
    // The limit counts bytes, not characters, so a non-ASCII letter in UTF-8 uses up more than
    // one.
    if (const std::string* pattern = pattern_of(request.command);
        pattern != nullptr && pattern->size() > max_agent_pattern_bytes) {
        return make_agent_error(agent_codes::invalid_domain.text(), nullptr);
    }
    if (const auto* operation = std::get_if<AgentCommand::Operation>(&request.command.value);
        operation != nullptr && !Uuid::parse(operation->id)) {
        return make_agent_error(agent_codes::invalid_arguments.text(), nullptr);
    }
    return std::nullopt;
}

void run_agent_operation_task(const AgentCommand& command, const std::string& request_id,
                              Permit mutation_permit,
                              const std::shared_ptr<AgentController>& controller,
                              SlotWriter writer) {
    // The reply is stored before the permit goes back. Whoever then gets the permit, or sees
    // wait_all_back() succeed on this pool, can rely on the previous operation's outcome being in
    // its slot.
    AgentReply reply = attach_operation_id(execute_agent_command(command, *controller), request_id);
    writer.store(std::move(reply));
    mutation_permit.release();
}

AgentReply dispatch_agent_request(const Request& request,
                                  const std::shared_ptr<AgentController>& controller) {
    const AgentCommand& command = request.command;
    if (is_read_command(command)) {
        return execute_agent_command(command, *controller);
    }
    if (const auto* operation = std::get_if<AgentCommand::Operation>(&command.value)) {
        return lookup_operation(controller->retained_, controller->retained_mutex_, operation->id);
    }

    // Declared outside the locked block so that the wait at the end runs without retained_mutex_.
    // Waiting under the lock would hold up lookups and other changes for as long as this client
    // waits.
    std::optional<SlotReader> slot;
    {
        // Held from the search until the thread is started, so two connections sending the same id
        // at once cannot both miss it and run the change twice.
        std::lock_guard lock(controller->retained_mutex_);
        std::deque<RetainedOperation>& retained = controller->retained_;
        for (const RetainedOperation& entry : retained) {
            if (entry.id != request.id) {
                continue;
            }
            // An id stands for one command. Reusing it for a different one is refused, because
            // joining would return the outcome of a change this client did not ask for.
            if (entry.command != command) {
                return attach_operation_id(
                    make_agent_error(agent_codes::request_id_conflict.text(), nullptr), request.id);
            }
            // The same request again joins the running operation without a permit.
            slot.emplace(entry.slot);
            break;
        }
        if (!slot) {
            // Taken before anything is evicted, so a busy reply costs no retained outcome. That
            // reply carries no operation id, as there is nothing to look up.
            std::optional<Permit> permit = controller->mutation_permit_->try_acquire();
            if (!permit) {
                return make_agent_error(agent_codes::busy.text(), nullptr);
            }
            // The oldest entries go first. With the deque exactly at its limit, one is removed and
            // the new one brings it back to the limit.
            while (retained.size() >= max_retained_operations) {
                retained.pop_front();
            }
            auto [writer, reader] = make_operation_slot();
            // The retained copy counts as a reader, so the reply is kept even if the client's wait
            // has ended by the time the change finishes.
            retained.push_back(RetainedOperation{request.id, command, reader});
            // The closure owns the permit, the writer and a reference to the controller, so the
            // change can finish after the connection that asked for it has closed.
            const bool started = spawn_detached(
                "agent-operation",
                [command, id = request.id, permit = std::move(*permit), writer = std::move(writer),
                 controller]() mutable {
                    run_agent_operation_task(command, id, std::move(permit), controller,
                                             std::move(writer));
                },
                IfNoThread::Report);
            if (!started) {
                // Nothing ran: forget the entry so the same id can be sent again.
                retained.pop_back();
                return make_agent_error(agent_codes::busy.text(), nullptr);
            }
            slot.emplace(std::move(reader));
        }
    }
    return wait_on_slot(*slot, request.wait_seconds, request.id);
}

// ---------------------------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------------------------

namespace {

Result<Request> read_agent_request(PipeConnection& connection, Clock::time_point deadline) {
    const int fd = connection.native_handle();
    // One deadline covers both the length and the body, so a client sending slowly gains no extra
    // time between the two reads.
    Result<std::uint32_t> length =
        read_frame_length(fd, FrameOrder::BigEndian, max_agent_frame_bytes, deadline);
    if (length.is_error()) {
        return length.error();
    }
    if (length.value() == 0) {
        return make_invalid_message_error();
    }
    // Sized only after the length passed its check.
    std::string body(length.value(), '\0');
    TRY(read_exact(fd, {reinterpret_cast<std::uint8_t*>(body.data()), body.size()}, deadline));
    return read_request(body);
}

}  // namespace

void serve_agent_connection(PipeConnection connection, Permit permit,
                            const std::shared_ptr<AgentController>& controller,
                            std::chrono::milliseconds frame_limit) {
    // The frame limit bounds reading here and is counted afresh for the write. The wait for an
    // operation lies between them and has its own limit from the request.
    Result<Request> request = read_agent_request(connection, Clock::now() + frame_limit);
    AgentReply reply;
    // A timeout, a bad length and an unreadable body all become the same invalid_request reply.
    if (request.is_error()) {
        reply = make_agent_error(agent_codes::invalid_request.text(), nullptr);
    } else if (std::optional<AgentReply> rejected = validate_agent_request(request.value())) {
        reply = std::move(*rejected);
    } else {
        reply = dispatch_agent_request(request.value(), controller);
    }
    const std::string text = write_agent_reply(reply);
    // A reply the client could not take as a frame is not sent at all.
    if (!text.empty() && text.size() <= max_agent_frame_bytes) {
        (void)write_frame(connection.native_handle(), as_bytes(text), FrameOrder::BigEndian,
                          Clock::now() + frame_limit);
    }
    // One request per connection: whatever else the client sent is never read.
    connection.close();
    // Released after the connection is closed, so once all connection permits are back, no handler
    // still has a client to answer.
    permit.release();
}

// ---------------------------------------------------------------------------------------------
// The endpoint
// ---------------------------------------------------------------------------------------------

std::string agent_pipe_security_descriptor(std::string_view sid) {
    // For the SID S-1-5-21-7 this gives "O:S-1-5-21-7D:P(A;;FA;;;S-1-5-21-7)": that SID is the
    // owner, and a protected list grants full file access to it alone. owner_only_sid() parses
    // this exact form, so the two have to change together.
    std::string text = "O:";
    text += sid;
    text += "D:P(A;;FA;;;";
    text += sid;
    text += ")";
    return text;
}

std::filesystem::path agent_pipe_path(const std::filesystem::path& folder, std::string_view sid) {
    // With the SID in the name, users sharing one folder get separate sockets.
    std::string name(agent_pipe_name_prefix);
    name += sid;
    return folder / name;
}

namespace {

constexpr std::string_view unavailable_line = "Талво VPN agent endpoint unavailable: ";
constexpr std::string_view stopped_line = "Талво VPN agent endpoint stopped: ";

void report_line(const AgentEndpointOptions& options, std::string_view prefix, ErrorCode error) {
    std::string line(prefix);
    line += error.text();
    // The callback receives the line without a line break; one is added only for stderr.
    if (options.report) {
        options.report(line);
        return;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

Result<std::string> current_agent_sid(UserIdentity& identity) {
    Result<std::optional<std::string>> read = identity.current_user_sid();
    // A failed read, no SID and a malformed one end in the same code. The text is checked here
    // because it goes into both the descriptor and the socket's file name.
    if (read.is_error() || !read.value()) {
        return agent_codes::untrusted_local_endpoint;
    }
    std::string sid = std::move(*read.value());
    if (sid.empty() || sid.size() > max_agent_sid_chars || !is_valid_sid_text(sid)) {
        return agent_codes::untrusted_local_endpoint;
    }
    return sid;
}

// The SID of an owner-only descriptor whose owner and only grantee are the same; none for any
// other text. Sockets carry no access list of their own, so this is the one form the socket's
// 0600 mode and the peer check can stand for.
std::optional<std::string> owner_only_sid(std::string_view sddl) {
    constexpr std::string_view owner = "O:";
    constexpr std::string_view acl = "D:P(A;;FA;;;";
    if (!sddl.starts_with(owner) || !sddl.ends_with(")")) {
        return std::nullopt;
    }
    sddl.remove_prefix(owner.size());
    sddl.remove_suffix(1);
    // For "O:S-1-5-21-7D:P(A;;FA;;;S-1-5-21-7)" the remaining text splits at 10. The owner is the
    // first 10 characters, and the grantee starts at 22, after the 12 characters of the list's
    // opening.
    const std::size_t split = sddl.find(acl);
    if (split == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view owner_sid = sddl.substr(0, split);
    const std::string_view grantee = sddl.substr(split + acl.size());
    // The comparison also rejects a list with further entries: a second one would remain in the
    // grantee's text, as in "S-1-5-21-7)(A;;FR;;;WD", and differ from the owner.
    if (owner_sid != grantee || !is_valid_sid_text(owner_sid)) {
        return std::nullopt;
    }
    return std::string(owner_sid);
}

}  // namespace

Result<AgentPipeInstance> create_agent_pipe_instance(const std::filesystem::path& folder,
                                                     std::string_view sid, uid_t user) {
    const std::optional<std::string> owner = owner_only_sid(agent_pipe_security_descriptor(sid));
    // The SID in the name must belong to the user whose uid serve() later compares with each peer,
    // or the name would promise one user and the check admit another.
    if (!owner || *owner != sid_for_user(user)) {
        return agent_codes::untrusted_local_endpoint;
    }
    const std::filesystem::path path = agent_pipe_path(folder, sid);
    AgentPipeInstance instance;
    // Another process serving the name keeps it; only then may a stale socket file be replaced.
    instance.name_claim = TRY(claim_pipe_name(path));
    instance.listener = TRY(PipeListener::listen(path, agent_pipe_backlog));
    return instance;
}

Result<std::unique_ptr<AgentEndpoint>> AgentEndpoint::open(AgentControllerEnvironment environment,
                                                           AgentEndpointOptions options) {
    // The SID is settled before any socket is created, so an unusable identity leaves nothing
    // behind in the folder. options.identity must not be null.
    const std::string sid = TRY(current_agent_sid(*options.identity));
    std::unique_ptr<AgentEndpoint> endpoint(new AgentEndpoint());
    endpoint->instance_ = TRY(create_agent_pipe_instance(options.folder, sid, options.user));
    endpoint->controller_ = std::make_shared<AgentController>(std::move(environment));
    endpoint->connections_ = PermitPool::create(agent_connection_permits);
    // Moved last, because the folder and user are read from options above.
    endpoint->options_ = std::move(options);
    return endpoint;
}

Result<void> AgentEndpoint::serve(std::stop_token stop) {
    // accept() below has no deadline, so this wake is what ends it on a stop. If the stop came
    // earlier, the callback runs right here, during construction.
    std::stop_callback wake_listener(stop, [this] { instance_.listener.wake(); });
    for (;;) {
        // Taken before accepting, so at the connection limit further clients wait in the
        // listener's backlog and no thread is started for them. The token is tested too, since
        // acquire() can succeed after a stop.
        std::optional<Permit> permit = connections_->acquire(stop);
        if (!permit || stop.stop_requested()) {
            return ok();
        }
        Result<PipeConnection> accepted = instance_.listener.accept(no_deadline);
        // Tested before the error, so an accept() broken off by the stop counts as a normal end
        // and is not reported as a failure.
        if (stop.stop_requested()) {
            return ok();
        }
        if (accepted.is_error()) {
            // A connection already gone costs nothing but this round: the permit returns as the
            // scope ends. Errors other than this and busy end the endpoint.
            if (accepted.error() == pipe_codes::closed) {
                continue;
            }
            if (accepted.error() != pipe_codes::busy) {
                return accepted.error();
            }
            // Out of descriptors or memory for now: give the permit back and try again shortly.
            permit.reset();
            (void)sleep_until_stopped(options_.refusal_pause, stop);
            continue;
        }
        // One listener serves every client, so the next instance already listens; what the
        // owner-only access list does elsewhere is this check of the peer's user.
        PipeConnection connection = accepted.release_value();
        Result<uid_t> peer = connection.peer_uid();
        // An unreadable peer user is treated like a foreign one: closed without a reply, followed
        // by a pause that slows repeated attempts.
        if (peer.is_error() || peer.value() != options_.user) {
            connection.close();
            permit.reset();
            (void)sleep_until_stopped(options_.refusal_pause, stop);
            continue;
        }
        const bool started = spawn_detached(
            "agent-connection",
            [connection = std::move(connection), permit = std::move(*permit),
             controller = controller_, limit = options_.frame_limit]() mutable {
                serve_agent_connection(std::move(connection), std::move(permit), controller, limit);
            },
            IfNoThread::Report);
        if (!started) {
            // The client is dropped with its permit; the loop goes on.
            (void)sleep_until_stopped(options_.refusal_pause, stop);
        }
    }
}

bool AgentEndpoint::wait_idle(Clock::time_point deadline) {
    // Connections come first because a handler can still start a change. A change can also outlive
    // its connection after a pending reply, hence the second wait. Both share one deadline, and
    // the result holds only if serve() has already returned.
    return connections_->wait_all_back(deadline) &&
           controller_->mutation_permit()->wait_all_back(deadline);
}

void serve_agent_endpoint(AgentControllerEnvironment environment, AgentEndpointOptions options,
                          std::stop_token stop) {
    // Copied because open() takes the options over, while the report callback is still needed if
    // opening or serving fails.
    AgentEndpointOptions reporting = options;
    Result<std::unique_ptr<AgentEndpoint>> endpoint =
        AgentEndpoint::open(std::move(environment), std::move(options));
    if (endpoint.is_error()) {
        report_line(reporting, unavailable_line, endpoint.error());
        return;
    }
    Result<void> served = endpoint.value()->serve(stop);
    // A requested stop returns success, so an ordinary shutdown prints nothing.
    if (served.is_error()) {
        report_line(reporting, stopped_line, served.error());
    }
}

void start_agent_integration(AgentIntegrationStart start) {
    AgentControllerEnvironment environment;
    environment.bridge = box_agent_host_request(std::move(start.host));
    AgentEndpointOptions options;
    options.folder = std::move(start.folder);
    // Both run for the process's whole life; a process that cannot start them is broken.
    spawn_detached(
        "agent-endpoint",
        [environment = std::move(environment), options = std::move(options),
         stop = std::move(start.stop)]() mutable {
            serve_agent_endpoint(std::move(environment), std::move(options), stop);
        },
        IfNoThread::EndProcess);
    // A thread of its own, so this step cannot delay the endpoint. The function is optional, and
    // when it is empty the thread ends at once.
    spawn_detached(
        "agent-cli-path",
        [ensure = std::move(start.ensure_agent_cli_on_path)] {
            if (ensure) {
                ensure();
            }
        },
        IfNoThread::EndProcess);
}

}  // namespace vpn::agent
