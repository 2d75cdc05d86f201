/*
 * Runs a scriptable VPN service on a local socket inside the test process. An acceptor thread
 * gives each connection a worker, which reads one JSON command, applies it to the shared state,
 * records the exchange and sends a reply or acts out a queued fault. Tests steer it through direct
 * methods or JSON control requests. mutex_ guards the state, queues and flags, and changed_
 * announces changes to them; listener_mutex_ serialises opening, closing and pausing the listener.
 * Where both are needed, listener_mutex_ is taken first.
 */
#include "support/fake_vpn_service.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <variant>

#include "base/byte_order.h"
#include "base/fd_io.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "host/update_check.h"

namespace vpn::testing {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t max_frame = 65'536;
constexpr int normal_backlog = 64;
// Long enough for any test; stop() cuts every wait short by shutting the sockets down.
constexpr auto io_limit = std::chrono::seconds(30);

// Joins several lambdas into one callable, so std::visit in answer can pick the handler by command
// type.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Masks the value of every "privateKey" member in request text, keeping the length.
void mask_private_keys(std::string& text) {
    static constexpr std::string_view key = "\"privateKey\":\"";
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        // Moves past the match before masking, so the next search starts at this value's end and
        // the loop always advances.
        at += key.size();
        for (; at < text.size() && text[at] != '"'; ++at) {
            // An escape is masked as a pair, so an escaped quote doesn't end the value early: the
            // four characters a\"b become four asterisks.
            if (text[at] == '\\' && at + 1 < text.size())
                text[at++] = '*';
            text[at] = '*';
        }
    }
}

std::optional<FakeFaultKind> fault_kind_from(std::string_view word) {
    static constexpr std::array<std::pair<std::string_view, FakeFaultKind>, 9> words = {{
        {"closeBeforeRequest", FakeFaultKind::CloseBeforeRequest},
        {"neverAnswer", FakeFaultKind::NeverAnswer},
        {"closeWithoutReply", FakeFaultKind::CloseWithoutReply},
        {"closeMidLength", FakeFaultKind::CloseMidLength},
        {"closeMidBody", FakeFaultKind::CloseMidBody},
        {"announceLength", FakeFaultKind::AnnounceLength},
        {"rawBody", FakeFaultKind::RawBody},
        {"slowWrite", FakeFaultKind::SlowWrite},
        {"delay", FakeFaultKind::Delay},
    }};
    for (const auto& [name, kind] : words)
        if (name == word)
            return kind;
    return std::nullopt;
}

// Missing members take the defaults given here. A member of the wrong type, or a value that is not
// an object, makes the JSON library throw, which control turns into an error reply.
Snapshot snapshot_from(const nlohmann::json& value) {
    return Snapshot{value.value("available", true), value.value("truncated", false),
                    value.value("jsonl", std::string())};
}

}  // namespace

FakeVpnService::FakeVpnService(std::filesystem::path socket_path, FakeServiceSettings settings)
    : path_(std::move(socket_path)), settings_(std::move(settings)) {}

// Destroying a std::thread that is still joinable ends the process, so the acceptor and workers
// have to be joined first.
FakeVpnService::~FakeVpnService() {
    stop();
}

// Clearing stopping_ lets the service be started again after stop. Calling this while already
// listening succeeds and leaves the listener as it is.
bool FakeVpnService::start() {
    std::lock_guard guard(listener_mutex_);
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    return open_listener();
}

void FakeVpnService::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set before the teardown, so that delays end early, set_absent(false) won't reopen the
        // listener and answer won't launch a restart. The sockets are shut down rather than closed
        // because each worker still owns its connection and closes it itself.
        stopping_ = true;
        // Cuts short every read and wait of the connections still being served.
        for (int fd : live_fds_)
            ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    {
        std::lock_guard guard(listener_mutex_);
        close_listener();
    }
    // The list is swapped out under the lock but joined without it, since workers need mutex_ to
    // finish. The acceptor is already gone by now, so it can add no more.
    for (;;) {
        std::vector<Worker> workers;
        {
            std::lock_guard lock(mutex_);
            workers.swap(workers_);
        }
        if (workers.empty())
            break;
        for (auto& worker : workers)
            worker.thread.join();
    }
}

// Expects mutex_ to be held. Only workers whose done flag is set are joined; they have finished
// their work and no longer need the mutex. A worker that gets here through answer has its own flag
// still false, so it never joins itself.
void FakeVpnService::reap_workers() {
    std::erase_if(workers_, [](Worker& worker) {
        if (!worker.done->load())
            return false;
        worker.thread.join();
        return true;
    });
}

// Expects mutex_ to be held, as it changes workers_. Finished threads are reaped on each spawn,
// which keeps the list from growing over a long test.
void FakeVpnService::spawn_worker(std::function<void()> work) {
    reap_workers();
    // Shared between the thread and its list entry, because the entry may move within the vector
    // while the thread runs.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([work = std::move(work), done] {
                                  work();
                                  done->store(true);
                              }),
                              done});
}

// Expects listener_mutex_ to be held. A joinable acceptor_ is the sign that the listener is open;
// false means that listening on the path failed.
bool FakeVpnService::open_listener() {
    if (acceptor_.joinable())
        return true;
    auto listener = PipeListener::listen(path_, normal_backlog);
    if (listener.is_error())
        return false;
    listener_ = std::move(listener).release_value();
    {
        // Reset before the thread starts, or the new acceptor would see the stop flag left by the
        // last close and return at once.
        std::lock_guard lock(mutex_);
        paused_ = false;
        acceptor_idle_ = false;
        acceptor_stop_ = false;
    }
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

// Expects listener_mutex_ to be held and mutex_ to be free, since the acceptor must lock mutex_ to
// notice the stop flag. Connections already being served carry on.
void FakeVpnService::close_listener() {
    if (!acceptor_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        acceptor_stop_ = true;
    }
    // The acceptor may be parked on changed_ during a busy spell or waiting in accept, so both are
    // woken. The listener is closed only after the join, when the acceptor can no longer be using
    // it.
    changed_.notify_all();
    listener_.wake();
    acceptor_.join();
    listener_.close();
    fillers_.clear();
    std::lock_guard lock(mutex_);
    // The fillers belonged to the closed listener's queue. A count left over would make the next
    // listener discard real clients.
    fillers_to_skip_ = 0;
    paused_ = false;
}

void FakeVpnService::accept_loop() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (acceptor_stop_)
                return;
            if (paused_) {
                // Tells set_busy that this thread is outside accept, so connections made from now
                // on stay in the queue.
                acceptor_idle_ = true;
                changed_.notify_all();
                changed_.wait(lock, [this] { return !paused_ || acceptor_stop_; });
                acceptor_idle_ = false;
                continue;
            }
        }
        // The time limit makes the loop look at its flags again at least every 200 ms or so, even
        // with no client and no wake.
        auto connection = listener_.accept(Clock::now() + std::chrono::milliseconds(200));
        if (connection.is_error())
            continue;
        std::lock_guard lock(mutex_);
        // The first connections after a busy spell are the fake's own backlog fillers.
        if (fillers_to_skip_ > 0) {
            --fillers_to_skip_;
            continue;
        }
        // Registered before the worker exists, so stop can find the socket from the moment the
        // connection is handed over.
        live_fds_.insert(connection.value().native_handle());
        std::uint64_t id = next_id_++;
        // std::function takes only copyable callables, so the connection travels in a shared_ptr
        // and is moved out when the worker runs.
        auto shared = std::make_shared<PipeConnection>(std::move(connection).release_value());
        spawn_worker([this, id, shared] { serve(std::move(*shared), id); });
    }
}

void FakeVpnService::set_absent(bool absent) {
    std::lock_guard guard(listener_mutex_);
    if (absent) {
        close_listener();
        return;
    }
    {
        // stop sets stopping_ before it takes listener_mutex_. A reopening that holds that mutex
        // therefore either sees the flag here or finishes first and is closed by stop.
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
    }
    open_listener();
}

void FakeVpnService::set_busy(bool busy) {
    std::lock_guard guard(listener_mutex_);
    // With the listener closed there is no queue to fill, so the call does nothing in either
    // direction.
    if (!acceptor_.joinable())
        return;
    if (busy) {
        {
            std::unique_lock lock(mutex_);
            paused_ = true;
        }
        // Gets the acceptor out of a blocked accept so that it sees paused_ soon.
        listener_.wake();
        {
            std::unique_lock lock(mutex_);
            // Filling must wait until the acceptor is parked; otherwise it could accept the
            // fillers and empty the queue again.
            changed_.wait(lock, [this] { return acceptor_idle_; });
        }
        (void)listener_.set_backlog(0);
        // Fill the queue until the kernel refuses one more: then every client sees busy.
        for (int i = 0; i < 16; ++i) {
            auto filler = PipeConnection::connect(path_, Clock::now() + std::chrono::seconds(1));
            if (filler.is_error())
                break;
            fillers_.push_back(std::move(filler).release_value());
            std::lock_guard lock(mutex_);
            // Counts only fillers that connected. If two did, the acceptor drops the first two
            // connections after the busy spell and serves the third.
            ++fillers_to_skip_;
        }
        return;
    }
    (void)listener_.set_backlog(normal_backlog);
    // Closes the client ends before the acceptor resumes. Their queued server ends are still
    // accepted, which is why the skip count is kept here.
    fillers_.clear();
    {
        std::lock_guard lock(mutex_);
        paused_ = false;
    }
    changed_.notify_all();
}

FakeServiceSettings FakeVpnService::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

// The change runs with mutex_ held, so it must not call any method of this object that locks it,
// such as settings().
void FakeVpnService::update(const std::function<void(FakeServiceSettings&)>& change) {
    std::lock_guard lock(mutex_);
    change(settings_);
}

void FakeVpnService::push_fault(FakeFault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
}

// serve copies the hook under the lock and calls it unlocked, so a hook may use this object's
// methods. A request in progress may still run the hook that was just replaced.
void FakeVpnService::set_command_hook(std::function<void(const Command&)> hook) {
    std::lock_guard lock(mutex_);
    command_hook_ = std::move(hook);
}

// Changing the phase also abandons a pending connect. The error then appears in each reply that
// has no command or scripted error, until a Start or a simulated restart clears it.
void FakeVpnService::drop(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    state_.phase = "disconnected";
    state_.dropped_error = std::move(error);
}

std::vector<FakeExchange> FakeVpnService::exchanges() const {
    std::vector<FakeExchange> list;
    {
        std::lock_guard lock(mutex_);
        list = exchanges_;
    }
    // Connections end in any order; ids follow arrival.
    std::sort(list.begin(), list.end(),
              [](const FakeExchange& a, const FakeExchange& b) { return a.id < b.id; });
    return list;
}

// A connection counts once it is recorded, which for a normal answer is just before the reply is
// written. Skipped fillers are never counted.
std::size_t FakeVpnService::connection_count() const {
    std::lock_guard lock(mutex_);
    return exchanges_.size();
}

// The count outlives simulate_restart, which carries it over into the new state.
std::size_t FakeVpnService::confirm_update_count() const {
    std::lock_guard lock(mutex_);
    return state_.confirm_updates;
}

std::optional<SignedUpdate> FakeVpnService::prepared_update() const {
    std::lock_guard lock(mutex_);
    return state_.prepared_update;
}

// A Start stores the key only while keep_secrets is on. A simulated restart replaces the state and
// drops it.
SecureString FakeVpnService::last_private_key() const {
    std::lock_guard lock(mutex_);
    return state_.private_key;
}

// Returns false if the count isn't reached in time. record notifies changed_ after each new entry.
bool FakeVpnService::wait_for_exchanges(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return exchanges_.size() >= count; });
}

bool FakeVpnService::wait_for_restarts(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return restarts_ >= count; });
}

// Takes the oldest fault that fits and removes it, so each fires once; others keep their place.
// With a neverAnswer for one operation queued ahead of a closeBeforeRequest, the early call skips
// the first and takes the second.
std::optional<FakeFault> FakeVpnService::take_fault(const std::string& operation,
                                                    bool before_request) {
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        bool early = it->kind == FakeFaultKind::CloseBeforeRequest;
        if (early != before_request)
            continue;
        // An empty operation matches any request. Early faults skip this test because no request
        // has been read yet.
        if (!early && !it->operation.empty() && it->operation != operation)
            continue;
        FakeFault fault = std::move(*it);
        faults_.erase(it);
        return fault;
    }
    return std::nullopt;
}

// Returns true when the whole delay has passed and false when stop cut it short. The predicate
// keeps other notifications on changed_ from ending the wait.
bool FakeVpnService::sleep_unless_stopping(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, delay, [this] { return stopping_; });
}

void FakeVpnService::record(FakeExchange exchange) {
    {
        std::lock_guard lock(mutex_);
        exchanges_.push_back(std::move(exchange));
    }
    changed_.notify_all();
}

void FakeVpnService::serve(PipeConnection connection, std::uint64_t id) {
    FakeExchange exchange;
    exchange.id = id;
    exchange.arrival = Clock::now();
    // Saved up front as the key into live_fds_, for use when the connection is being closed.
    const int fd = connection.native_handle();
    bool recorded = false;
    // Recorded before the connection closes, so a client that has seen the close always finds
    // the exchange in the record.
    auto finish = [&] {
        if (!recorded)
            record(std::move(exchange));
        {
            std::lock_guard lock(mutex_);
            // Removed before the close: afterwards the system may give the same number to another
            // socket, which stop would then shut down by mistake.
            live_fds_.erase(fd);
        }
        connection.close();
    };

    // Closes before reading anything, so the exchange is recorded with no bytes received and not
    // as refused.
    if (take_fault("", true))
        return finish();

    SecureString body;
    auto read = connection.read_frame(body, max_frame, Clock::now() + io_limit);
    exchange.bytes_received = connection.bytes_read();
    if (read.is_error()) {
        // A client that wrote nothing at all was not refused; one that stopped midway was.
        exchange.refused = exchange.bytes_received > 0;
        return finish();
    }

    // Read once, so that masking the body and wiping the recorded command follow the same choice
    // even if a test changes the setting meanwhile.
    const bool keep_secrets = settings().keep_secrets;
    exchange.request_body.assign(body.data(), body.size());
    if (!keep_secrets)
        mask_private_keys(exchange.request_body);

    std::string reply;
    // Unreadable JSON and an unreadable command both end as invalid_request, so the client gets
    // the same kind of reply for either.
    auto json = read_json(std::string_view(body.data(), body.size()), codes::invalid_request);
    auto command = json.has_value() ? read_service_command(json.value())
                                    : Result<Command>(codes::invalid_request);
    if (command.is_error()) {
        exchange.refused = true;
        // advance_phase and reply_object both work on shared state and rely on the caller for the
        // lock.
        std::lock_guard lock(mutex_);
        advance_phase();
        reply = write_json_compact(reply_object(std::string(codes::invalid_request.text())));
    } else {
        Command inner = std::move(command).release_value();
        if (auto* traced = std::get_if<Command::Traced>(&inner.variant)) {
            exchange.trace_id = traced->trace_id;
            // The wrapped command lives inside inner. Moving it to a local first keeps it alive
            // while the assignment replaces the Traced wrapper that owns it.
            Command unwrapped = std::move(*traced->command);
            inner = std::move(unwrapped);
        }
        // Taken after unwrapping, so faults aimed at an operation match traced requests too.
        exchange.operation = std::string(inner.operation());
        std::function<void(const Command&)> hook;
        {
            std::lock_guard lock(mutex_);
            hook = command_hook_;
        }
        if (hook)
            hook(inner);
        reply = answer(inner);
        // clear() alone would leave the key's bytes in the recorded command's buffer.
        if (auto* start = std::get_if<Command::Start>(&inner.variant); start && !keep_secrets) {
            // Done after the hook and answer have run, because both are given the command with its
            // real key.
            wipe_memory(start->private_key.data(), start->private_key.size());
            start->private_key.clear();
        }
        exchange.command = std::move(inner);
    }

    // The command has already taken effect, so a fault changes only what the client receives. A
    // refused request has an empty operation and matches only faults that name none.
    auto fault = take_fault(exchange.operation, false);
    const auto deadline = Clock::now() + io_limit;
    // Whole replies are recorded before they leave, like the plain answer below.
    auto send_frame = [&](std::string_view text) {
        exchange.reply_body = std::string(text);
        record(std::move(exchange));
        recorded = true;
        (void)connection.write_frame(text, deadline);
    };
    if (!fault) {
        // Recorded before the answer leaves, so a client holding its reply always finds the
        // exchange in the record.
        exchange.reply_body = reply;
        record(std::move(exchange));
        recorded = true;
        (void)connection.write_frame(reply, deadline);
        return finish();
    }
    // The cases that don't record the exchange themselves leave it to finish, so it appears only
    // once the fault has played out.
    switch (fault->kind) {
        case FakeFaultKind::CloseBeforeRequest:
        case FakeFaultKind::CloseWithoutReply:
            break;
        // Holds the connection open until the client gives up, stop shuts it down or the limit
        // passes.
        case FakeFaultKind::NeverAnswer:
            (void)connection.wait_closed(Clock::now() + io_limit);
            break;
        // Sends two of the four prefix bytes. For a 300-byte reply the prefix is 2C 01 00 00, and
        // the client gets 2C 01 before the close.
        case FakeFaultKind::CloseMidLength: {
            auto prefix = store_u32_le(static_cast<std::uint32_t>(reply.size()));
            (void)connection.write_all(std::span(prefix).first(2), deadline);
            break;
        }
        // The prefix announces the full size but only half follows, rounded down: a 101-byte reply
        // delivers 50 bytes.
        case FakeFaultKind::CloseMidBody: {
            auto prefix = store_u32_le(static_cast<std::uint32_t>(reply.size()));
            (void)connection.write_all(prefix, deadline);
            (void)connection.write_all(as_bytes(reply).first(reply.size() / 2), deadline);
            break;
        }
        // The announced length comes from the fault and need not match the body, so a test can
        // claim more or fewer bytes than are sent.
        case FakeFaultKind::AnnounceLength: {
            auto prefix = store_u32_le(fault->announced_length);
            exchange.reply_body = fault->body;
            (void)connection.write_all(prefix, deadline);
            (void)connection.write_all(as_bytes(fault->body), deadline);
            // Leave the client to decide; it must not wait for bytes that were never announced.
            (void)connection.wait_closed(Clock::now() + io_limit);
            break;
        }
        // The frame is well formed and its length correct; only the text inside is the test's own.
        case FakeFaultKind::RawBody:
            send_frame(fault->body);
            break;
        case FakeFaultKind::Delay:
            // If stop interrupts the delay, nothing is sent and the exchange is recorded with an
            // empty reply body.
            if (sleep_unless_stopping(fault->delay))
                send_frame(reply);
            break;
        // The delay comes before each byte, prefix included. A 96-byte reply takes 100 writes, so
        // a 10 ms delay spreads it over about a second. The record holds the full reply even if
        // the sending is cut short.
        case FakeFaultKind::SlowWrite: {
            exchange.reply_body = reply;
            record(std::move(exchange));
            recorded = true;
            std::string frame;
            auto prefix = store_u32_le(static_cast<std::uint32_t>(reply.size()));
            frame.append(reinterpret_cast<const char*>(prefix.data()), prefix.size());
            frame.append(reply);
            for (std::size_t i = 0; i < frame.size(); ++i) {
                if (!sleep_unless_stopping(fault->delay) ||
                    connection.write_all(as_bytes(frame).subspan(i, 1), deadline).is_error())
                    break;
            }
            break;
        }
    }
    finish();
}

// Expects mutex_ to be held. No timer drives the phases; they move when a request arrives. With a
// 500 ms connect delay, a request at 200 ms still sees connecting and one at 600 ms sees
// connected.
void FakeVpnService::advance_phase() {
    if (Clock::now() < state_.phase_until)
        return;
    if (state_.phase == "connecting")
        state_.phase = "connected";
    else if (state_.phase == "disconnecting")
        state_.phase = "disconnected";
}

// Applies the command and builds the reply under one lock, so the reply shows the state that this
// command left, with no other request in between.
std::string FakeVpnService::answer(const Command& command) {
    bool restart = false;
    std::string text;
    {
        std::lock_guard lock(mutex_);
        advance_phase();
        const auto now = Clock::now();
        std::optional<std::string> command_error;
        std::optional<Page> page;
        bool with_snapshot = false;
        std::visit(
            Overloaded{
                [&](const Command::Status&) {
                    // Traffic grows per Status request, not with time, so totals are predictable:
                    // with a received step of 100, two requests after connecting report 100 and
                    // then 200.
                    if (state_.phase == "connected") {
                        state_.received += settings_.received_step;
                        state_.sent += settings_.sent_step;
                    }
                },
                [&](const Command::Diagnostics&) { with_snapshot = true; },
                [&](const Command::DiagnosticsPage& request) {
                    const auto& pages = settings_.diagnostic_pages;
                    // Offset 0 without a token begins a new walk and draws a new token. Later
                    // pages must bring that token back, so one from an earlier walk is turned
                    // down.
                    if (request.offset == 0 && !request.token) {
                        state_.page_token = Uuid::generate_v4().value_or(Uuid{});
                    } else if (request.token != state_.page_token) {
                        command_error = "invalid_request";
                        return;
                    }
                    Page result;
                    result.token = state_.page_token;
                    if (pages.empty()) {
                        if (request.offset != 0) {
                            command_error = "invalid_request";
                            return;
                        }
                        result.snapshot = Snapshot{false, false, ""};
                    } else {
                        // Offsets count bytes of the excerpt, as the service's do: a
                        // page starts where the text of the pages before it ends.
                        std::uint64_t start = 0;
                        std::size_t index = 0;
                        // With pages of 10, 20 and 5 bytes, offset 30 passes two pages and selects
                        // the third. Offset 15 overshoots to 30 and offset 35 runs off the end, so
                        // both are errors.
                        while (index < pages.size() && start < request.offset)
                            start += pages[index++].jsonl.size();
                        if (index == pages.size() || start != request.offset) {
                            command_error = "invalid_request";
                            return;
                        }
                        result.snapshot = pages[index];
                        // The last page carries no next offset, which tells the client to stop.
                        if (index + 1 < pages.size())
                            result.next_offset = start + pages[index].jsonl.size();
                    }
                    page = result;
                },
                [&](const Command::Start& start) {
                    state_.policy = start.policy;
                    state_.filtering_enabled = start.filtering_enabled;
                    state_.device_id = start.profile.device_id;
                    state_.dropped_error.reset();
                    // Traffic totals restart here and not at Stop, so they can still be read after
                    // a disconnect.
                    state_.received = state_.sent = 0;
                    if (settings_.keep_secrets)
                        state_.private_key = start.private_key;
                    // With no delay the phase is connected at once, and the reply to this very
                    // Start already says so.
                    state_.phase = settings_.connect_delay.count() > 0 ? "connecting" : "connected";
                    state_.phase_until = now + settings_.connect_delay;
                },
                [&](const Command::Policy& policy) {
                    // Replaces the policy and device id only; the phase and the filtering flag
                    // stay as they were.
                    state_.policy = policy.policy;
                    state_.device_id = policy.device_id;
                },
                [&](const Command::Stop&) {
                    state_.policy.reset();
                    state_.filtering_enabled.reset();
                    state_.device_id.reset();
                    state_.phase =
                        settings_.disconnect_delay.count() > 0 ? "disconnecting" : "disconnected";
                    state_.phase_until = now + settings_.disconnect_delay;
                },
                [&](const Command::PrepareUpdate& prepare) {
                    // A test may supply its own clock to check expiry. It is called with mutex_
                    // held, so it must not call back into this object's locking methods.
                    const std::uint64_t unix_now = settings_.unix_now
                                                       ? settings_.unix_now()
                                                       : system_wall_clock().unix_seconds();
                    if (verify_signed_update(prepare.update, unix_now, settings_.update_public_key,
                                             settings_.update_host)
                            .is_error()) {
                        // A failed check returns before anything is stored, so an update prepared
                        // earlier stays in place.
                        command_error = "updateInvalid";
                        return;
                    }
                    state_.prepared_update = prepare.update;
                    // Starts the scripted progress from its first phase, which the reply to this
                    // command already carries.
                    if (!settings_.update_phases.empty())
                        state_.update_step = 0;
                },
                [&](const Command::InstallUpdate&) { restart = true; },
                [&](const Command::ConfirmUpdate&) { ++state_.confirm_updates; },
                [](const Command::Traced&) {},
            },
            command.variant);

        nlohmann::json reply = reply_object(command_error);
        if (with_snapshot)
            reply["diagnostics"] = serialize_snapshot(settings_.diagnostics);
        if (page)
            reply["diagnosticPage"] = serialize_page(*page);
        text = write_json_compact(reply);
    }
    // The restart gets its own worker because it waits and reopens the listener, while this thread
    // still has to send the reply. The lock is taken again since spawn_worker needs it and
    // stopping_ may have changed.
    if (restart) {
        std::lock_guard lock(mutex_);
        if (!stopping_)
            spawn_worker([this] { simulate_restart(); });
    }
    return text;
}

// Expects mutex_ to be held. It also advances the update script, so call it just once for each
// reply.
nlohmann::json FakeVpnService::reply_object(const std::optional<std::string>& command_error) {
    Reply reply;
    reply.supports_diagnostic_trace = settings_.supports_diagnostic_trace;
    reply.phase = state_.phase;
    reply.connected = state_.phase == "connected";
    reply.version = settings_.version;
    // A command's own error comes first, then the scripted one, then the one left by drop.
    if (command_error)
        reply.error = command_error;
    else if (settings_.error)
        reply.error = settings_.error;
    else
        reply.error = state_.dropped_error;
    reply.statistics_available = reply.connected;
    reply.received_bytes = state_.received;
    reply.sent_bytes = state_.sent;
    reply.policy = state_.policy;
    reply.filtering_enabled = state_.filtering_enabled;
    reply.device_id = state_.device_id;
    if (state_.update_step && !settings_.update_phases.empty()) {
        // Each reply moves one phase on and the last phase repeats: three phases give 0, 1, 2, 2.
        // The min also keeps the index valid if a test shortens the list midway.
        std::size_t step = std::min(*state_.update_step, settings_.update_phases.size() - 1);
        reply.update_progress = settings_.update_phases[step];
        state_.update_step = step + 1;
    }
    nlohmann::json object = serialize_reply(reply);
    // Added after the standard keys, so a test can override them. The diagnostics keys are set
    // later by answer and win over these.
    for (const auto& [key, value] : settings_.extra_reply_keys.items())
        object[key] = value;
    return object;
}

// Runs on a worker of its own. Closing the listener also ends a busy spell, so the service comes
// back accepting.
void FakeVpnService::simulate_restart() {
    set_absent(true);
    // If stop interrupts the wait, the service stays absent and the restart isn't counted.
    if (!sleep_unless_stopping(settings().restart_delay))
        return;
    {
        std::lock_guard lock(mutex_);
        settings_.version = settings_.installed_version;
        // Only the confirmation count and the prepared update survive; the phase, policy, traffic
        // and errors go back to their defaults. This happens before the listener reopens, so the
        // first new client sees the installed version.
        State fresh;
        fresh.confirm_updates = state_.confirm_updates;
        fresh.prepared_update = state_.prepared_update;
        state_ = std::move(fresh);
    }
    set_absent(false);
    {
        std::lock_guard lock(mutex_);
        // Counted after the reopening, so a test woken by wait_for_restarts doesn't connect too
        // early.
        ++restarts_;
    }
    changed_.notify_all();
}

nlohmann::json FakeVpnService::control(const nlohmann::json& request) {
    // The control channel is outside input: a value of the wrong type must not end the process.
    if (!request.is_object())
        return {{"ok", false}, {"error", "not an object"}};
    try {
        return apply_control(request);
    } catch (const nlohmann::json::exception&) {
        return {{"ok", false}, {"error", "bad request"}};
    }
}

nlohmann::json FakeVpnService::apply_control(const nlohmann::json& request) {
    // A missing op becomes an empty string and falls through to the unknown op reply at the end.
    const std::string op = request.value("op", std::string());
    if (op == "settings") {
        // A reply cannot carry a percent above 255; refuse rather than wrap it into a smaller one.
        if (request.contains("updatePhases"))
            for (const auto& p : request["updatePhases"])
                if (p.value("percent", 0u) > 255)
                    return {{"ok", false}, {"error", "percent above 255"}};
        update([&](FakeServiceSettings& current) {
            // Built on a copy, so a request that fails half-way changes nothing.
            FakeServiceSettings s = current;
            // Each current value serves as the default, so a request changes only the keys it
            // names.
            s.version = request.value("version", s.version);
            s.supports_diagnostic_trace =
                request.value("supportsDiagnosticTrace", s.supports_diagnostic_trace);
            s.connect_delay =
                std::chrono::milliseconds(request.value("connectDelayMs", s.connect_delay.count()));
            s.disconnect_delay = std::chrono::milliseconds(
                request.value("disconnectDelayMs", s.disconnect_delay.count()));
            // Leaving the key out keeps the scripted error, a string sets it, and any other value
            // such as null removes it.
            if (request.contains("error"))
                s.error = request["error"].is_string()
                              ? std::optional(request["error"].get<std::string>())
                              : std::nullopt;
            if (request.contains("extraReplyKeys"))
                s.extra_reply_keys = request["extraReplyKeys"];
            if (request.contains("diagnostics"))
                s.diagnostics = snapshot_from(request["diagnostics"]);
            // The list is replaced as a whole, so an empty array removes every page.
            if (request.contains("diagnosticPages")) {
                s.diagnostic_pages.clear();
                for (const auto& page : request["diagnosticPages"])
                    s.diagnostic_pages.push_back(snapshot_from(page));
            }
            if (request.contains("updatePhases")) {
                s.update_phases.clear();
                for (const auto& p : request["updatePhases"]) {
                    // A phase without a version takes the installed version from before this
                    // request, because installedVersion is applied further down.
                    Progress progress{
                        p.value("phase", std::string()), p.value("version", s.installed_version),
                        static_cast<std::uint8_t>(p.value("percent", 0u)), std::nullopt};
                    if (p.contains("error") && p["error"].is_string())
                        progress.error = p["error"].get<std::string>();
                    s.update_phases.push_back(progress);
                }
            }
            s.installed_version = request.value("installedVersion", s.installed_version);
            s.restart_delay =
                std::chrono::milliseconds(request.value("restartDelayMs", s.restart_delay.count()));
            s.service_state = request.value("serviceState", s.service_state);
            // The one write to the live settings. If a conversion above throws, this line isn't
            // reached and the lock is released on the way out.
            current = std::move(s);
        });
        return {{"ok", true}};
    }
    if (op == "fault") {
        auto kind = fault_kind_from(request.value("kind", std::string()));
        if (!kind)
            return {{"ok", false}, {"error", "unknown fault kind"}};
        // Omitted fields become an empty body, zero length, no delay and an empty operation, which
        // matches any request.
        push_fault(FakeFault{*kind, request.value("body", std::string()),
                             request.value("length", 0u),
                             std::chrono::milliseconds(request.value("delayMs", 0)),
                             request.value("operation", std::string())});
        return {{"ok", true}};
    }
    if (op == "drop") {
        // Without a string error the connection drops silently, and any earlier dropped error is
        // cleared.
        const auto& error = request.contains("error") && request["error"].is_string()
                                ? std::optional(request["error"].get<std::string>())
                                : std::nullopt;
        drop(error);
        return {{"ok", true}};
    }
    if (op == "absent" || op == "busy") {
        bool on = request.value("on", true);
        // Both calls lock for themselves and may block for a while, as the acceptor has to be
        // joined or parked first.
        op == "absent" ? set_absent(on) : set_busy(on);
        return {{"ok", true}};
    }
    if (op == "state") {
        // Reads the fields directly under one lock for a consistent view. It doesn't advance the
        // phase, so connecting may still show after the delay has passed, until the next request.
        std::lock_guard lock(mutex_);
        return {{"ok", true},
                {"phase", state_.phase},
                {"serviceState", settings_.service_state},
                {"connections", exchanges_.size()},
                {"confirmUpdates", state_.confirm_updates}};
    }
    if (op == "records") {
        nlohmann::json list = nlohmann::json::array();
        // exchanges() takes mutex_ itself and returns a sorted copy, so the lock must not be held
        // here and the records come out in order of arrival.
        for (const auto& e : exchanges()) {
            list.push_back({{"id", e.id},
                            {"bytesReceived", e.bytes_received},
                            {"requestBody", e.request_body},
                            {"operation", e.operation},
                            {"traceID", e.trace_id ? nlohmann::json(e.trace_id->to_string())
                                                   : nlohmann::json(nullptr)},
                            {"refused", e.refused},
                            {"replyBody", e.reply_body}});
        }
        return {{"ok", true}, {"records", list}};
    }
    return {{"ok", false}, {"error", "unknown op"}};
}

}  // namespace vpn::testing
