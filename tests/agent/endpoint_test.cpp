/*
 * Tests the agent endpoint at two levels: requests handed straight to the dispatcher, and the same
 * protocol spoken over a Unix socket by real client connections. A fake host answers in place of
 * the real one, counts what reaches it, and can hold a connect open so that joining, conflicts,
 * timeouts and disconnects can be seen while a change is running. The dispatcher tests share one
 * controller per test and use its mutation permit to know when a change has finished. The socket
 * tests run the serve loop on a thread of their own, which must be stopped and joined before the
 * objects it uses go away. The last tests cover the one-call start of the integration and the
 * identities for which the endpoint will not open.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/endpoint.h"
#include "agent_fakes.h"
#include "base/uuid.h"
#include "support/agent_client.h"
#include "support/eventually.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace vpn::agent {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using vpn::testing::agent_exchange;
using vpn::testing::agent_request_text;
using vpn::testing::AgentTestClient;

// A host whose change requests can be held at a gate, so an operation stays running for as long
// as a test needs. Status reads answer at once.
class GatedHost {
public:
    // The bridge captures this, so the host must outlive whatever controller or endpoint is built
    // from the returned environment.
    AgentControllerEnvironment environment() {
        AgentControllerEnvironment env;
        env.bridge = [this](const json& request) -> Result<json> {
            // A request without an operation reads as an empty string here and is counted as a
            // change.
            const std::string operation = request.value("operation", "");
            if (operation == "status") {
                ++status_reads;
                return testing::app_state();
            }
            // Counted before the gate, so a test can tell that a connect has reached the host
            // while it is still held there.
            ++changes;
            if (operation == "connect") {
                std::unique_lock lock(mutex_);
                // The wait gives up the mutex, which lets open_gate() in. The 30 seconds are a
                // backstop: if nobody opens the gate, the connect goes on and answers as connected
                // instead of hanging the test run.
                gate_.wait_for(lock, 30s, [this] { return open_; });
                return testing::connected_state();
            }
            return testing::app_state();
        };
        // Pauses asked for through the environment take no time, so they add nothing to a test's
        // length.
        env.pause = [](std::chrono::milliseconds) {};
        return env;
    }

    // Holds only the connects that arrive afterwards; one that has already passed the gate is not
    // called back.
    void close_gate() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    // The flag changes under the lock so that a waiter cannot miss it between its check and its
    // sleep. The notification follows outside the lock, so the woken thread can take the mutex at
    // once. Opening an open gate changes nothing, which lets teardown call this unconditionally.
    void open_gate() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        gate_.notify_all();
    }

    // Atomic because host calls count on whichever thread runs them while the test thread reads
    // without taking the mutex.
    std::atomic<int> status_reads{0};
    std::atomic<int> changes{0};

private:
    std::mutex mutex_;
    std::condition_variable gate_;
    bool open_ = true;
};

std::string new_id() {
    return Uuid::generate_v4().value().to_string();
}

// The default id is evaluated anew on each call, so two calls without an id are two different
// requests. Pass the id explicitly to repeat or join one.
Request request_for(AgentCommand command, std::string id = new_id(), std::uint64_t wait = 10) {
    return Request{1, std::move(id), wait, std::move(command)};
}

// The error code wins over the outcome. A reply that is still running carries both, outcome
// "pending" and error "operation_pending", and comes out here as "operation_pending".
std::string code_of(const AgentReply& reply) {
    return reply.error ? reply.error->code : reply.outcome;
}

const AgentCommand connect_command{AgentCommand::Connect{}};
const AgentCommand disconnect_command{AgentCommand::Disconnect{}};
const json status_json = {{"operation", "status"}};

// ---------------------------------------------------------------------------------------------
// Validation and the retained operations, without a socket.
// ---------------------------------------------------------------------------------------------

TEST(ValidateAgentRequest, FirstFailureInOrder) {
    const std::string good = new_id();
    const AgentCommand status{AgentCommand::Status{}};
    // One byte over the limit. Dropping its first character with substr(1) below gives the longest
    // pattern that still passes.
    const std::string long_pattern(max_agent_pattern_bytes + 1, 'a');
    struct Case {
        const char* name;
        Request request;
        const char* expected;  // empty: passes
    };
    // The first row breaks the version, the id, the wait and the pattern together, so its code
    // shows that the version is judged before the rest. The waits 0, 1, 120 and 121 sit on both
    // sides of the two bounds. The last row has a good request id but looks up the id "7", so the
    // id inside the command is checked too.
    const std::vector<Case> cases = {
        {"version first",
         {2, "nope", 0, AgentCommand{AgentCommand::BypassAdd{long_pattern}}},
         "incompatible_protocol"},
        {"then the id", {1, "nope", 0, status}, "invalid_arguments"},
        {"upper-case UUID", {1, "0F8FAD5B-D9CB-469F-A165-70867728950E", 5, status}, ""},
        {"32 digits", {1, "0f8fad5bd9cb469fa16570867728950e", 5, status}, ""},
        {"braces", {1, "{0f8fad5b-d9cb-469f-a165-70867728950e}", 5, status}, ""},
        {"urn", {1, "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", 5, status}, ""},
        {"wait 0", {1, good, 0, status}, "invalid_arguments"},
        {"wait 121", {1, good, 121, status}, "invalid_arguments"},
        {"wait 1", {1, good, 1, status}, ""},
        {"wait 120", {1, good, 120, status}, ""},
        {"pattern too long",
         {1, good, 5, AgentCommand{AgentCommand::BypassRemove{long_pattern}}},
         "invalid_domain"},
        {"pattern at the limit",
         {1, good, 5, AgentCommand{AgentCommand::BypassAdd{long_pattern.substr(1)}}},
         ""},
        {"looked-up id",
         {1, good, 5, AgentCommand{AgentCommand::Operation{"7"}}},
         "invalid_arguments"},
    };
    for (const Case& c : cases) {
        // An empty optional means the request passed; a value is the finished refusal to send.
        std::optional<AgentReply> rejected = validate_agent_request(c.request);
        if (std::string(c.expected).empty()) {
            EXPECT_FALSE(rejected.has_value()) << c.name;
            continue;
        }
        // ASSERT rather than EXPECT, because the lines below dereference the optional.
        ASSERT_TRUE(rejected.has_value()) << c.name;
        EXPECT_EQ(code_of(*rejected), c.expected) << c.name;
        // A request refused at this point never became an operation, so its reply names none and
        // carries no state.
        EXPECT_FALSE(rejected->operation_id.has_value()) << c.name;
        EXPECT_TRUE(rejected->state.is_null()) << c.name;
    }
}

class RetainedOperations : public ::testing::Test {
protected:
    // The gate opens first, since a held connect would otherwise keep the permit until its own 30
    // seconds ran out. Getting the permit back then shows that no change is still using the
    // controller or the host when the members are destroyed.
    ~RetainedOperations() override {
        host.open_gate();
        EXPECT_TRUE(
            controller->mutation_permit()->wait_all_back(std::chrono::steady_clock::now() + 30s));
    }

    AgentReply dispatch(const Request& request) {
        return dispatch_agent_request(request, controller);
    }
    AgentReply lookup(const std::string& id) {
        return dispatch(request_for(AgentCommand{AgentCommand::Operation{id}}));
    }
    // The changing operation that is running, if any, has stored its reply and let go.
    void wait_until_free() {
        // A failed ASSERT returns from this helper only; the calling test carries on.
        ASSERT_TRUE(
            controller->mutation_permit()->wait_all_back(std::chrono::steady_clock::now() + 30s));
    }

    // Declared before the controller, whose environment points into it: members are built in this
    // order and destroyed in reverse.
    GatedHost host;
    std::shared_ptr<AgentController> controller =
        std::make_shared<AgentController>(host.environment());
};

TEST_F(RetainedOperations, JoinConflictBusyAndLookup) {
    host.close_gate();
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    AgentReply first;
    AgentReply joined;
    // On a thread of its own, because dispatch blocks until the operation ends or its wait runs
    // out, and the gate is closed.
    std::thread a([&] { first = dispatch(request_for(connect_command, id, 30)); });
    // The first is admitted once a lookup finds it.
    EXPECT_TRUE(
        vpn::testing::eventually([&] { return code_of(lookup(id)) == "operation_pending"; }));
    // Same id and same command, so this call shares the first one's operation. It may get there
    // before or after the gate opens; the expected reply is the same either way.
    std::thread b([&] { joined = dispatch(request_for(connect_command, id, 30)); });

    // The id is known but the command differs, so the request is turned down without touching the
    // running connect. The reply still names the operation that owns the id.
    AgentReply conflict = dispatch(request_for(disconnect_command, id));
    EXPECT_EQ(code_of(conflict), "request_id_conflict");
    EXPECT_EQ(conflict.operation_id, id);
    EXPECT_TRUE(conflict.state.is_null());

    // Another id, even the same UUID in capitals, is a new request and finds the permit taken.
    for (const std::string& other :
         {new_id(), std::string("0F8FAD5B-D9CB-469F-A165-70867728950E")}) {
        // A busy refusal leaves nothing behind: the lookup that follows finds no operation under
        // that id, so the same id could be sent again later.
        AgentReply busy = dispatch(request_for(disconnect_command, other));
        EXPECT_EQ(code_of(busy), "busy");
        EXPECT_FALSE(busy.operation_id.has_value());
        EXPECT_EQ(code_of(lookup(other)), "operation_unknown");
    }
    // Reads go on beside the running change.
    EXPECT_EQ(code_of(dispatch(request_for(AgentCommand{AgentCommand::Status{}}))), "observed");

    host.open_gate();
    // Both joins come before first and joined are read, as the two threads write them without a
    // lock.
    a.join();
    b.join();
    EXPECT_EQ(code_of(first), "applied");
    EXPECT_EQ(first.operation_id, id);
    // Comparing the written text covers whatever the reply puts on the wire, not just the outcome
    // and id.
    EXPECT_EQ(write_agent_reply(joined), write_agent_reply(first));
    EXPECT_EQ(write_agent_reply(lookup(id)), write_agent_reply(first));
    // Two connects, one conflict and two busy disconnects were dispatched, yet the host saw a
    // single change.
    EXPECT_EQ(host.changes.load(), 1);

    AgentReply unknown = lookup(new_id());
    EXPECT_EQ(code_of(unknown), "operation_unknown");
    EXPECT_TRUE(unknown.operation_id.has_value());
    EXPECT_TRUE(unknown.state.is_null());
}

TEST_F(RetainedOperations, AWaitThatRunsOutLeavesTheOperationRunning) {
    host.close_gate();
    const std::string id = new_id();
    // With the gate closed, this wait of 1 has to run out, so the call can be made on the test
    // thread and still return.
    AgentReply pending = dispatch(request_for(connect_command, id, 1));
    EXPECT_EQ(pending.outcome, "pending");
    EXPECT_EQ(code_of(pending), "operation_pending");
    EXPECT_EQ(pending.operation_id, id);
    EXPECT_EQ(code_of(lookup(id)), "operation_pending");

    host.open_gate();
    // A lookup made right after opening the gate could still find the operation pending; waiting
    // for the permit rules that out.
    wait_until_free();
    // Whoever holds the permit next already finds the reply.
    AgentReply stored = lookup(id);
    EXPECT_EQ(code_of(stored), "applied");
    EXPECT_EQ(stored.operation_id, id);
    // Sending the same request again answers from the same operation.
    EXPECT_EQ(write_agent_reply(dispatch(request_for(connect_command, id, 1))),
              write_agent_reply(stored));
    // Neither the repeated request nor the lookups ran the connect again.
    EXPECT_EQ(host.changes.load(), 1);
}

TEST_F(RetainedOperations, The129thOperationDropsTheOldest) {
    std::vector<std::string> ids;
    // The bound is inclusive on purpose. With 128 retained operations, i runs from 0 to 128 and
    // makes 129, one more than fits.
    for (std::size_t i = 0; i <= max_retained_operations; ++i) {
        ids.push_back(new_id());
        EXPECT_EQ(code_of(dispatch(request_for(disconnect_command, ids.back()))), "applied");
        // The next disconnect needs the permit; without this wait it could be answered as busy.
        wait_until_free();
    }
    // Only the oldest has gone, and the second is now the oldest kept. Lookups must not take a
    // slot themselves, or this one would push out ids[1] before the next line asks for it.
    EXPECT_EQ(code_of(lookup(ids[0])), "operation_unknown");
    EXPECT_EQ(code_of(lookup(ids[1])), "applied");
    EXPECT_EQ(code_of(lookup(ids.back())), "applied");
}

// ---------------------------------------------------------------------------------------------
// The socket.
// ---------------------------------------------------------------------------------------------

class AgentEndpointTest : public ::testing::Test {
protected:
    ~AgentEndpointTest() override { stop(); }

    // The options point at the fixture's identity and capture the fixture in report, so they must
    // not be used after the fixture is gone. Tests change the returned copy before passing it to
    // start().
    AgentEndpointOptions options() {
        AgentEndpointOptions o;
        o.folder = dir.path();
        o.identity = &identity;
        o.refusal_pause = 20ms;
        o.report = [this](std::string_view line) {
            // Lines may be reported from a thread other than the test's, hence the lock around the
            // vector.
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        };
        return o;
    }

    // Opening happens on the test thread, so the socket exists once this returns and tests connect
    // without retrying. If opening fails, no thread is started and stop() later has nothing to do.
    void start(AgentEndpointOptions o) {
        auto opened = AgentEndpoint::open(host.environment(), std::move(o));
        ASSERT_TRUE(opened.has_value()) << opened.error();
        endpoint = opened.release_value();
        // The result is written on the serving thread and must not be read until that thread has
        // been joined.
        serving = std::jthread([this](std::stop_token stop) { served = endpoint->serve(stop); });
    }
    void start() { start(options()); }

    // The order matters. The gate opens so that a held connect can finish, the loop is asked to
    // stop, and the join makes it sound to read served. Connections can outlast the loop, so
    // wait_idle() comes last and lets them finish before the members go. A second call, or one
    // without a successful start, does nothing.
    void stop() {
        if (serving.joinable()) {
            host.open_gate();
            serving.request_stop();
            serving.join();
            EXPECT_TRUE(served.has_value());
            EXPECT_TRUE(endpoint->wait_idle(std::chrono::steady_clock::now() + 30s));
        }
    }

    std::filesystem::path socket() const { return endpoint->socket_path(); }

    Result<json> status_exchange() {
        return agent_exchange(socket(), agent_request_text(new_id(), 5, status_json));
    }

    vpn::testing::TempDir dir;
    vpn::testing::FakeUserIdentity identity{
        std::optional<std::string>(sid_for_user(effective_user_id()))};
    GatedHost host;
    std::unique_ptr<AgentEndpoint> endpoint;
    std::jthread serving;
    Result<void> served = ok();
    // This mutex and the lines are declared after the endpoint, so they are destroyed before it.
    // That is why stop() has to run in the destructor body, while report can still use them.
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST_F(AgentEndpointTest, ServesAnOwnerOnlySocketNamedAfterTheUser) {
    start();
    EXPECT_EQ(socket(), dir.path() / ("TalvoVPN.agent.v1." + sid_for_user(effective_user_id())));
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link to a socket would not pass.
    ASSERT_EQ(::lstat(socket().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask keeps the nine permission bits: the owner may read and write, group and others
    // nothing.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto reply = status_exchange();
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply.value()["outcome"], "observed");
    EXPECT_EQ(reply.value()["state"]["appRunning"], true);
    EXPECT_TRUE(reply.value()["operationId"].is_null());
}

// The expected text is an outcome for a request that is served and an error code for one that is
// refused.
struct FrameCase {
    const char* name;
    std::function<void(AgentTestClient&)> send;
    const char* expected;
};

// Each case on a connection of its own: the reply's verdict, no state or id on a refusal, and
// the app's end closed after it.
void expect_frame_replies(const std::filesystem::path& socket,
                          const std::vector<FrameCase>& cases) {
    for (const FrameCase& c : cases) {
        auto client = AgentTestClient::connect(socket);
        ASSERT_TRUE(client.has_value()) << c.name;
        c.send(client.value());
        auto reply = client.value().read_reply_json(5s);
        ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error();
        const json& r = reply.value();
        EXPECT_EQ(r["ok"] == true ? r["outcome"] : r["error"]["code"], c.expected) << c.name;
        if (r["ok"] == false) {
            EXPECT_TRUE(r["state"].is_null()) << c.name;
            EXPECT_TRUE(r["operationId"].is_null()) << c.name;
        }
        EXPECT_TRUE(client.value().sees_close()) << c.name;
    }
}

TEST_F(AgentEndpointTest, FramesAreJudgedByTheirLengthFirst) {
    // A limit far beyond the client's own wait: every reply here comes without it.
    auto o = options();
    o.frame_limit = 60s;
    start(std::move(o));
    const std::string status = agent_request_text(new_id(), 5, status_json);
    // Valid JSON followed by spaces up to exactly the frame limit. Trailing blanks are accepted,
    // whereas the last case below, with a second value after the request, is not.
    const std::string padded = status + std::string(max_agent_frame_bytes - status.size(), ' ');
    expect_frame_replies(
        socket(),
        {
            {"length 0", [](AgentTestClient& c) { ASSERT_TRUE(c.send_length(0).has_value()); },
             "invalid_request"},
            // Refused on the length alone, before any body is read.
            {"length 131,073",
             [](AgentTestClient& c) { ASSERT_TRUE(c.send_length(131'073).has_value()); },
             "invalid_request"},
            {"length 131,072",
             [&](AgentTestClient& c) { ASSERT_TRUE(c.send_frame(padded).has_value()); },
             "observed"},
            {"not a request",
             [](AgentTestClient& c) { ASSERT_TRUE(c.send_frame("{}").has_value()); },
             "invalid_request"},
            {"more after the request",
             [&](AgentTestClient& c) { ASSERT_TRUE(c.send_frame(status + " {}").has_value()); },
             "invalid_request"},
        });
}

TEST_F(AgentEndpointTest, SlowClientsAreAnsweredAtTheLimit) {
    auto o = options();
    // Well below the 5 seconds the client waits for a reply, so the endpoint's limit runs out
    // first and the client receives an answer.
    o.frame_limit = 300ms;
    start(std::move(o));
    const std::string status = agent_request_text(new_id(), 5, status_json);
    expect_frame_replies(
        socket(),
        {
            {"nothing", [](AgentTestClient&) {}, "invalid_request"},
            {"half a length",
             [](AgentTestClient& c) {
                 // Two of the four length bytes, so the endpoint never learns how long the frame
                 // is.
                 const std::uint8_t two[] = {0, 0};
                 ASSERT_TRUE(c.send_raw(two).has_value());
             },
             "invalid_request"},
            {"half a frame",
             [&](AgentTestClient& c) {
                 // Announces the whole request but sends only its first 10 bytes.
                 ASSERT_TRUE(c.send_length(static_cast<std::uint32_t>(status.size())).has_value());
                 ASSERT_TRUE(
                     c.send_raw(as_bytes(std::string_view(status).substr(0, 10))).has_value());
             },
             "invalid_request"},
        });
    // None of the unfinished frames reached the host.
    EXPECT_EQ(host.status_reads.load(), 0);
}

TEST_F(AgentEndpointTest, OneRequestPerConnection) {
    start();
    auto client = AgentTestClient::connect(socket());
    ASSERT_TRUE(client.has_value());
    const std::string status = agent_request_text(new_id(), 5, status_json);
    // Both requests in one write, so the second is there before the first is answered: sent
    // apart, it could meet a connection already closed.
    std::string frames;
    for (int i = 0; i < 2; ++i) {
        // Builds the four-byte length, highest byte first. A size of 300 is 0x0000012C and gives
        // the bytes 00 00 01 2C.
        for (int shift = 24; shift >= 0; shift -= 8) {
            frames += static_cast<char>((status.size() >> shift) & 0xFF);
        }
        frames += status;
    }
    ASSERT_TRUE(client.value()
                    .send_raw({reinterpret_cast<const std::uint8_t*>(frames.data()), frames.size()})
                    .has_value());
    auto reply = client.value().read_reply_json();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply.value()["outcome"], "observed");
    EXPECT_TRUE(client.value().sees_close());
    // A single status read shows that the second frame was dropped, not served without a reply.
    EXPECT_EQ(host.status_reads.load(), 1);
}

TEST_F(AgentEndpointTest, ChangesGoThroughTheSocketWithTheirId) {
    start();
    const std::string id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    auto reply = agent_exchange(socket(), agent_request_text(id, 5, {{"operation", "connect"}}));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply.value()["outcome"], "applied");
    // The id goes back exactly as it came.
    EXPECT_EQ(reply.value()["operationId"], id);

    // The lookup has a request id of its own; the operation it asks about goes in the body.
    auto looked_up = agent_exchange(
        socket(), agent_request_text(new_id(), 5, {{"operation", "operation"}, {"id", id}}));
    ASSERT_TRUE(looked_up.has_value());
    EXPECT_EQ(looked_up.value(), reply.value());

    // Both the id "x" and version 2 are wrong. The version is reported, the same order as in the
    // validation test.
    auto bad = agent_exchange(socket(), agent_request_text("x", 5, status_json, 2));
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad.value()["error"]["code"], "incompatible_protocol");
}

TEST_F(AgentEndpointTest, TheSeventeenthConnectionWaits) {
    auto o = options();
    // Long enough that the silent connections keep their permits for the whole test; with a short
    // limit they would time out and let the waiting client in early.
    o.frame_limit = 20s;
    start(std::move(o));
    std::vector<AgentTestClient> silent;
    for (std::size_t i = 0; i < agent_connection_permits; ++i) {
        auto client = AgentTestClient::connect(socket());
        ASSERT_TRUE(client.has_value());
        // Kept in the vector because a client that goes out of scope drops its connection, and
        // with it the permit.
        silent.push_back(std::move(client.value()));
    }
    // Connecting succeeds even with the permits used up, since the kernel completes a Unix connect
    // before the server accepts it. The client notices the wait only when no reply comes.
    auto waiting = AgentTestClient::connect(socket());
    ASSERT_TRUE(waiting.has_value());
    ASSERT_TRUE(
        waiting.value().send_frame(agent_request_text(new_id(), 5, status_json)).has_value());
    auto early = waiting.value().read_reply(500ms);
    ASSERT_TRUE(early.is_error());
    EXPECT_EQ(early.error(), pipe_codes::timed_out);
    // The request was not merely slow to be answered: it had not been passed to the host.
    EXPECT_EQ(host.status_reads.load(), 0);

    // One of the sixteen goes away; its permit lets the waiting client in.
    silent.front().connection().close();
    auto reply = waiting.value().read_reply_json(10s);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply.value()["outcome"], "observed");
    for (AgentTestClient& client : silent) {
        client.connection().close();
    }
}

TEST_F(AgentEndpointTest, AClientThatLeavesBeforeItsReplyHarmsNothing) {
    start();
    host.close_gate();
    const std::string id = new_id();
    {
        auto client = AgentTestClient::connect(socket());
        ASSERT_TRUE(client.has_value());
        ASSERT_TRUE(client.value()
                        .send_frame(agent_request_text(id, 2, {{"operation", "connect"}}))
                        .has_value());
        // Waits inside the scope until the host has the connect. Leaving sooner could drop the
        // connection before the request was read, and there would be no operation to look up.
        EXPECT_TRUE(vpn::testing::eventually([&] { return host.changes.load() != 0; }));
    }
    host.open_gate();
    // The change must have ended before the lookup, which could otherwise answer that it is still
    // pending.
    ASSERT_TRUE(endpoint->controller()->mutation_permit()->wait_all_back(
        std::chrono::steady_clock::now() + 30s));
    auto looked_up = agent_exchange(
        socket(), agent_request_text(new_id(), 5, {{"operation", "operation"}, {"id", id}}));
    ASSERT_TRUE(looked_up.has_value());
    EXPECT_EQ(looked_up.value()["outcome"], "applied");
}

TEST_F(AgentEndpointTest, AnotherUsersClientIsRefused) {
    // The endpoint serves a user other than the one whose client connects.
    const uid_t other = effective_user_id() + 1;
    vpn::testing::FakeUserIdentity other_identity{std::optional<std::string>(sid_for_user(other))};
    auto o = options();
    // Identity and user are changed together so that they agree and the endpoint opens; the
    // mismatch appears only when a client connects.
    o.identity = &other_identity;
    o.user = other;
    start(std::move(o));
    // Repeated so that one refusal is shown not to end the accept loop or let the next client
    // through.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto client = AgentTestClient::connect(socket());
        ASSERT_TRUE(client.has_value());
        // The app may already have closed its end; the request then goes nowhere.
        (void)client.value().send_frame(agent_request_text(new_id(), 5, status_json));
        EXPECT_TRUE(client.value().read_reply(5s).is_error());
    }
    EXPECT_EQ(host.status_reads.load(), 0);
    // Turning away a client is not reported as a line.
    EXPECT_TRUE(lines.empty());
}

TEST_F(AgentEndpointTest, AnotherUsersProcessIsRefusedByThePeerCheck) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as another user";
    }
    start();
    // Open the folder and the socket so that only the peer check stands in the way.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(socket().c_str(), 0666), 0);
    // The request and path are prepared before the fork. This process has other threads, so the
    // child should keep to plain system calls and not build strings of its own.
    const std::string request = agent_request_text(new_id(), 5, status_json);
    const std::string path = socket().string();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on every path, so it never runs the fixture's teardown or the
    // rest of the test program.
    if (child == 0) {
        // 0: refused without a reply; 1: served; 2: could not even try.
        if (::setuid(65534) != 0) {
            ::_exit(2);
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size());
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(2);
        }
        // The length is written by hand, highest byte first, as the frame format needs.
        const std::uint32_t size = static_cast<std::uint32_t>(request.size());
        const std::uint8_t length[4] = {
            static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
            static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
        // The app may close first; a write then fails instead of raising SIGPIPE.
        if (::send(fd, length, 4, MSG_NOSIGNAL) != 4) {
            ::_exit(0);
        }
        // The result does not matter here, because the read below decides: one byte back means a
        // reply was served, while end of file or an error means a refusal.
        [[maybe_unused]] auto sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::uint8_t byte = 0;
        ::_exit(::read(fd, &byte, 1) == 1 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Checked before the exit code, which has no meaning if a signal ended the child.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(host.status_reads.load(), 0);
    // The loop goes on for its own user.
    EXPECT_TRUE(status_exchange().has_value());
}

TEST_F(AgentEndpointTest, ASecondServerInAnotherProcessIsUnavailable) {
    start();
    // The same folder and identity as the running server, so both want the same socket name.
    AgentEndpointOptions second = options();
    // Without a report function the line goes to stderr, where the death test looks for it.
    second.report = {};
    GatedHost other_host;
    // A forked child runs only the statement. It inherits this process's claim on the name but
    // opens a claim of its own, as an unrelated process would.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Exit code 7 shows that serve_agent_endpoint() returned by itself instead of serving or
    // crashing.
    EXPECT_EXIT(
        {
            serve_agent_endpoint(other_host.environment(), second);
            std::fflush(stderr);
            ::_exit(7);
        },
        ::testing::ExitedWithCode(7), "Талво VPN agent endpoint unavailable: pipeBusy");
    // The first server keeps its socket and serves on.
    auto reply = status_exchange();
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply.value()["outcome"], "observed");
}

TEST_F(AgentEndpointTest, AStaleSocketOfAnEndedProcessIsReplaced) {
    // A socket file as a crashed process leaves it: bound, nobody listening, no claim held.
    const auto path = agent_pipe_path(dir.path(), sid_for_user(effective_user_id()));
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    // bind creates the file and closing the descriptor does not remove it. A later bind to the
    // same path fails while the file exists, so start() succeeds only if the endpoint clears it
    // away.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    start();
    EXPECT_TRUE(status_exchange().has_value());
}

// The process start's one call: the socket of this user in the given folder, served over the
// boxed host functions until the stop token fires, and the Path rule run beside it.
TEST(StartAgentIntegration, ServesUntilStoppedAndRunsThePathRule) {
    vpn::testing::TempDir dir;
    // Shared: the detached threads may outlive this test's frame.
    auto host_calls = std::make_shared<std::atomic<int>>(0);
    auto path_rule_ran = std::make_shared<std::atomic<bool>>(false);
    std::stop_source stop;
    AgentIntegrationStart start;
    start.host.run_host_operation = [host_calls](const json&) -> Result<json> {
        ++*host_calls;
        return testing::app_state();
    };
    start.host.publish_state = [](const json&) {};
    // This value is expected to turn up in the reply as state.network.available, which shows that
    // the helper's answer is merged into the status.
    start.host.query_helper_status = [] { return json{{"available", false}}; };
    start.folder = dir.path();
    start.ensure_agent_cli_on_path = [path_rule_ran] { *path_rule_ran = true; };
    start.stop = stop.get_token();
    // Returns while the endpoint is still coming up in the background, so the test has to poll for
    // the socket.
    start_agent_integration(std::move(start));

    const auto socket = agent_pipe_path(dir.path(), sid_for_user(effective_user_id()));
    // Starts as an error, so the check after the polling fails cleanly if no exchange ever
    // succeeds.
    Result<json> reply = codes::invalid_response;
    vpn::testing::eventually([&] {
        reply = agent_exchange(socket, agent_request_text(new_id(), 5, status_json));
        return reply.has_value();
    });
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply.value()["outcome"], "observed");
    EXPECT_EQ(reply.value()["state"]["network"]["available"], false);
    // Attempts made before the socket was ready did not reach the host; only the answered one did.
    EXPECT_EQ(host_calls->load(), 1);

    // Stopping closes the listener, which takes its socket file with it.
    stop.request_stop();
    EXPECT_TRUE(vpn::testing::eventually([&] { return !std::filesystem::exists(socket); }));
    // The Path rule runs on its own schedule, so it is polled for and not assumed to be done by
    // the time a reply arrives.
    EXPECT_TRUE(vpn::testing::eventually([&] { return path_rule_ran->load(); }));
}

TEST(AgentEndpointOpen, RefusesAnIdentityItCannotTrust) {
    vpn::testing::TempDir dir;
    GatedHost host;
    // Grows from 5 characters by 3 at a time to the first length above the limit. It stays well
    // formed, so its length is what sets it apart.
    std::string long_sid = "S-1-5";
    while (long_sid.size() <= max_agent_sid_chars) {
        long_sid += "-21";
    }
    struct Case {
        const char* name;
        Result<std::optional<std::string>> sid;
        ErrorCode expected;
    };
    // The rows go from no usable answer to malformed text to a well-formed SID of the wrong user
    // or the wrong length. The fourth holds characters that would end one access entry and begin
    // another if placed inside a security descriptor.
    const std::vector<Case> cases = {
        {"unreadable", Result<std::optional<std::string>>(codes::storage_unavailable),
         agent_codes::untrusted_local_endpoint},
        {"absent", std::optional<std::string>(), agent_codes::untrusted_local_endpoint},
        {"not a SID", std::optional<std::string>("S-1-x"), agent_codes::untrusted_local_endpoint},
        {"breaks the descriptor", std::optional<std::string>("S-1-5)(A;;FA;;;S-1-1-0"),
         agent_codes::untrusted_local_endpoint},
        {"another user", std::optional<std::string>(sid_for_user(effective_user_id() + 1)),
         agent_codes::untrusted_local_endpoint},
        {"too long", std::optional<std::string>(long_sid), agent_codes::untrusted_local_endpoint},
    };
    for (const Case& c : cases) {
        vpn::testing::FakeUserIdentity identity(c.sid);
        AgentEndpointOptions options;
        options.folder = dir.path();
        options.identity = &identity;
        std::vector<std::string> lines;
        options.report = [&](std::string_view line) { lines.emplace_back(line); };
        // Called directly on the test thread: with a refused identity it reports and returns
        // instead of entering the serve loop.
        serve_agent_endpoint(host.environment(), options);
        // Comparing the whole vector also checks that exactly one line is reported.
        EXPECT_EQ(lines, std::vector<std::string>{"Талво VPN agent endpoint unavailable: " +
                                                  std::string(c.expected.text())})
            << c.name;
    }

    // A folder too deep for a socket address.
    vpn::testing::FakeUserIdentity identity{
        std::optional<std::string>(sid_for_user(effective_user_id()))};
    AgentEndpointOptions options;
    // 120 characters fit in a single directory name but not in the path field of a Unix socket
    // address, which holds 108 bytes on Linux.
    options.folder = dir.path() / std::string(120, 'f');
    // The folder really exists, so a missing directory cannot be the reason for the failure.
    std::filesystem::create_directories(options.folder);
    options.identity = &identity;
    auto opened = AgentEndpoint::open(host.environment(), options);
    ASSERT_TRUE(opened.is_error());
    EXPECT_EQ(opened.error(), pipe_codes::unavailable);
}

}  // namespace
}  // namespace vpn::agent
