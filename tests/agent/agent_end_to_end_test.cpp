/*
 * Runs the agent client tool as a real child process against an AgentEndpoint served in this
 * process, with the host behind it on a fake cloud and a fake service. A request goes from the
 * tool over the socket to the endpoint, through the boxed host functions into HostEntry, and for
 * connect and disconnect on to run_tunnel_command; the exit status and the JSON output come back
 * through run(). SetUp must finish the host state and the callbacks before serving starts.
 * TearDown stops and joins the serving thread before the members go away.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/endpoint.h"
#include "base/json_reader.h"
#include "host/connect.h"
#include "host/host_entry.h"
#include "support/cloud_host.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace vpn::agent {
namespace {

using nlohmann::json;

// The service's status as the agent sees it under `network`: one plain status exchange.
json helper_status(const ServicePipeClient& service) {
    Result<Reply> reply = service.send_service_command(Command{Command::Status{}});
    if (reply.is_error()) {
        // A failed exchange becomes a JSON answer rather than an error, so the caller still gets a
        // network object, with available and connected both false.
        return {{"available", false}, {"connected", false}, {"error", reply.error().text()}};
    }
    const Reply& r = reply.value();
    return {{"available", true},
            {"phase", r.phase},
            {"connected", r.connected},
            {"deviceID", r.device_id ? json(r.device_id->to_string()) : json(nullptr)},
            {"error", r.error ? json(*r.error) : json(nullptr)}};
}

struct ToolRun {
    // Stays -1 when popen fails, and is -1 as well when the child ends without a normal exit, so
    // neither can match an expected status of 0 or 1.
    int status = -1;
    std::string output;
};

// The agent client tool as a separate process, as an agent runs it.
ToolRun run_agent_client(const std::filesystem::path& socket, const std::string& arguments) {
    // popen hands the string to a shell. The socket path is quoted to survive spaces, while
    // arguments is left for the shell to split, so bypassAdd 'not a domain' arrives as two
    // arguments.
    const std::string command = std::string(AGENT_CLIENT_PATH) + " --socket '" + socket.string() +
                                "' --wait 60 " + arguments;
    ToolRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char chunk[4096];
    std::size_t n = 0;
    // Reading to end of file before pclose keeps the child from blocking on a full pipe, and
    // collects the reply however it was chunked.
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        run.output.append(chunk, n);
    }
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The host's connect and disconnect as the command executor runs them, and the device id the
// state then shows.
Result<void> run_tunnel_command(Host& host, HostDependencies& dependencies, const json&,
                                HostOperation operation, std::uint64_t revision) {
    if (operation == HostOperation::Connect) {
        TRY(connect_tunnel(host, dependencies, revision));
        const std::string device = host.api()
                                       .lock_vault()
                                       .vault()
                                       .identities.at(testing::CloudHost::user_id)
                                       .id.to_string();
        // The id is copied out first, so the state lock is taken after the vault statement has
        // ended and its temporaries are gone.
        std::lock_guard lock(host.state_lock());
        host.state().status_map["deviceID"] = device;
        return ok();
    }
    if (operation == HostOperation::Disconnect) {
        {
            // The wish is cleared before the tunnel is stopped, and the inner scope gives the
            // state lock back before stop_tunnel is called.
            std::lock_guard lock(host.state_lock());
            host.state().desired_connected = false;
        }
        return stop_tunnel(host, dependencies);
    }
    return ok();
}

// The endpoint served over the host's real entry, the fake operator cloud and the fake service.
class AgentEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        h.dependencies().execute_host_command = run_tunnel_command;
        entry = std::make_unique<HostEntry>(h.dependencies());
        auto host = entry->get_host();
        ASSERT_TRUE(host.has_value()) << host.error();
        {
            std::lock_guard lock(host.value()->state_lock());
            HostState& state = host.value()->state();
            state.status_map["access"] = "active";
            state.status_map["setupComplete"] = true;
            state.status_map["helperInstalled"] = true;
            state.desired_connected = false;
            // Comes after the fields are set, with the lock still held, so the phase is worked out
            // from the finished state.
            recompute_phase(state);
        }
        AgentHostFunctions functions;
        functions.run_host_operation = [this](const json& request) {
            return entry->run_host_operation(request);
        };
        // Can be called while the test body is running, hence the mutex around published.
        functions.publish_state = [this](const json& state) {
            std::lock_guard lock(mutex);
            published.push_back(state);
        };
        functions.query_helper_status = [this] {
            return helper_status(*entry->dependencies().service_pipe);
        };
        AgentControllerEnvironment environment;
        environment.bridge = box_agent_host_request(std::move(functions));

        AgentEndpointOptions options;
        options.folder = dir.path();
        options.identity = &identity;
        auto opened = AgentEndpoint::open(std::move(environment), std::move(options));
        ASSERT_TRUE(opened.has_value()) << opened.error();
        endpoint = opened.release_value();
        serving = std::jthread([this](std::stop_token stop) { (void)endpoint->serve(stop); });
    }

    void TearDown() override {
        // gtest calls TearDown even after a fatal failure in SetUp, and then the thread may not
        // have been started.
        if (serving.joinable()) {
            serving.request_stop();
            serving.join();
            EXPECT_TRUE(
                endpoint->wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
        }
    }

    json run(const std::string& arguments, int expected_status) {
        ToolRun run = run_agent_client(endpoint->socket_path(), arguments);
        EXPECT_EQ(run.status, expected_status) << arguments << ": " << run.output;
        auto reply = read_json(run.output, codes::invalid_response);
        EXPECT_TRUE(reply.has_value()) << arguments << ": " << run.output;
        return reply.has_value() ? reply.value() : json();
    }

    testing::CloudHost h;
    std::unique_ptr<HostEntry> entry;
    testing::TempDir dir;
    testing::FakeUserIdentity identity{
        std::optional<std::string>(sid_for_user(effective_user_id()))};
    // Declared after entry, dir and identity, which it is set up with, so it is destroyed before
    // them.
    std::unique_ptr<AgentEndpoint> endpoint;
    std::jthread serving;
    std::mutex mutex;
    std::vector<json> published;
};

TEST_F(AgentEndToEnd, TheToolConnectsAndDisconnectsThroughTheHost) {
    const json status = run("status", 0);
    EXPECT_EQ(status["outcome"], "observed");
    EXPECT_EQ(status["state"]["appRunning"], true);

    const json connected = run("connect", 0);
    EXPECT_EQ(connected["outcome"], "applied") << connected.dump();
    EXPECT_EQ(connected["state"]["network"]["connected"], true);
    EXPECT_EQ(h.service_commands("start").size(), 1u);

    const json disconnected = run("disconnect", 0);
    EXPECT_EQ(disconnected["outcome"], "applied") << disconnected.dump();
    EXPECT_EQ(disconnected["state"]["network"]["connected"], false);
    EXPECT_EQ(h.service_commands("stop").size(), 1u);

    // The tray and the windows followed the changes, without the service's view of the network.
    std::lock_guard lock(mutex);
    ASSERT_FALSE(published.empty());
    for (const json& state : published) {
        EXPECT_FALSE(state.contains("network"));
    }
}

TEST_F(AgentEndToEnd, TheToolReportsARefusalWithItsExitStatus) {
    // The tool prints a JSON reply for a refusal too, so run() can parse it; exit status 1 goes
    // with ok being false.
    const json refused = run("bypassAdd 'not a domain'", 1);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"]["code"], "invalid_domain");
}

}  // namespace
}  // namespace vpn::agent
