#pragma once

// The real client against the two fakes hosted in this process: an isolated home, the client as a
// child on a display of its own, its driver socket, and the main job's steps through its pages.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_driver.h"
#include "platform/process.h"
#include "support/fake_operator_api.h"
#include "support/fake_vpn_service.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

namespace vpn::testing {

// Fails the current test with the step's failure and returns from it.
#define ASSERT_STEP(expression)                          \
    do {                                                 \
        const ::vpn::testing::Step step_ = (expression); \
        ASSERT_TRUE(step_.ok()) << step_.failure();      \
    } while (false)
#define EXPECT_STEP(expression)                          \
    do {                                                 \
        const ::vpn::testing::Step step_ = (expression); \
        EXPECT_TRUE(step_.ok()) << step_.failure();      \
    } while (false)

// The development build of the client this tree built; empty when none was built.
std::filesystem::path built_client_path();

struct DesktopOptions {
    std::filesystem::path client = built_client_path();
    // Accounts of the fake cloud; the first completes the browser sign-ins.
    std::vector<std::pair<std::uint64_t, std::string>> users{{42, "demo"}};
    // The fake service keeps private keys in its records, so a test can look for them.
    FakeServiceSettings service = [] {
        FakeServiceSettings settings;
        settings.keep_secrets = true;
        return settings;
    }();
    std::string language = "en";
    // Runs the client on an X server of the harness's own (where Xvfb is installed) so focus and
    // placement stay its own; off, it uses this process's DISPLAY.
    bool own_display = true;
    // More "NAME=value" entries for the client's environment.
    std::vector<std::string> environment;
};

class DesktopHarness {
public:
    explicit DesktopHarness(DesktopOptions options = {});
    // Stops the client (its whole session), its X server and the fakes; prints the failure report
    // first when the running test has failed.
    ~DesktopHarness();
    DesktopHarness(const DesktopHarness&) = delete;
    DesktopHarness& operator=(const DesktopHarness&) = delete;

    FakeOperatorApi& cloud() { return *cloud_; }
    FakeVpnService& service() { return *service_; }
    WatchedProcess& client() { return client_; }
    DesktopDriver& driver() { return *driver_; }

    // The isolated tree: HOME, the XDG folders, the 0700 runtime folder, and the journals' folder.
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path home() const { return root() / "home"; }
    std::filesystem::path data_home() const { return root() / "data"; }
    std::filesystem::path config_home() const { return root() / "config"; }
    std::filesystem::path runtime_dir() const { return root() / "runtime"; }
    std::filesystem::path logs_folder() const;
    std::filesystem::path driver_socket() const { return root() / "driver.sock"; }
    // The client's whole environment (its display included), for a second launch or the agent
    // client.
    std::vector<std::string> client_environment() const;

    // Starts the client (once).
    Step start();
    // The client's own process, for measuring it and its web processes; -1 when it is not
    // running.
    pid_t client_pid();
    // Why waiting on the client is pointless: it ended; nothing while it runs.
    std::optional<std::string> why_stop();

    // The host's state as the page reads it, and a bounded wait on it.
    Step state(nlohmann::json& state);
    Step wait_state(const std::string& step,
                    const std::function<bool(const nlohmann::json&)>& predicate,
                    std::chrono::milliseconds limit = std::chrono::seconds(60),
                    nlohmann::json* last = nullptr);

    // The walk's steps: from the first window to signed in, connected with rising counters, and
    // back to disconnected.
    Step sign_in();
    Step connect();
    Step disconnect();
    // Presses quit and waits for the client's end; its status is client().status().
    Step quit(std::chrono::milliseconds limit = std::chrono::seconds(30));

    // Runs the client once more with the same environment and `arguments`, to its end.
    Result<ProcessResult> launch_again(const std::vector<std::string>& arguments = {},
                                       std::chrono::milliseconds limit = std::chrono::seconds(30));

    // The client's last output lines, the tail of every journal file, and the fakes' last
    // records (paths and operations only: the records hold secrets).
    std::string failure_report();

private:
    DesktopOptions options_;
    TempDir dir_;
    std::unique_ptr<FakeOperatorApi> cloud_;
    std::unique_ptr<FakeVpnService> service_;
    bool service_ready_ = false;
    // Outside the client's session, so that ending the session leaves the server to end tidily.
    std::unique_ptr<XServer> display_;
    std::string display_error_;
    WatchedProcess client_{"vpn-desktop"};
    std::unique_ptr<DesktopDriver> driver_;
};

}  // namespace vpn::testing
