#pragma once

// What the demo run, the end-to-end suite and the desktop bench share to start the real client
// and press its page's buttons: a watched child program, the client's development environment,
// the driver socket's client with bounded waits, and the steps of the main job.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/pipe.h"
#include "platform/process.h"

namespace vpn::testing {

// The outcome of one step: empty when it succeeded, else which step failed and why.
class [[nodiscard]] Step {
public:
    static Step done() { return Step(); }
    static Step failed(const std::string& step, const std::string& reason) {
        Step result;
        result.failure_ = "step \"" + step + "\" failed: " + reason;
        return result;
    }
    bool ok() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }

private:
    std::string failure_;
};

// Returns the step's failure from the enclosing function.
#define VPN_STEP(expression)                       \
    do {                                           \
        ::vpn::testing::Step step_ = (expression); \
        if (!step_.ok())                           \
            return step_;                          \
    } while (false)

// A started program whose output is kept whole, as its last lines, and copied to a log file.
class WatchedProcess {
public:
    explicit WatchedProcess(std::string name) : name_(std::move(name)) {}
    WatchedProcess(const WatchedProcess&) = delete;
    WatchedProcess& operator=(const WatchedProcess&) = delete;

    const std::string& name() const { return name_; }
    Step start(const ProcessRequest& request, const std::filesystem::path& log_file);
    bool started() const { return child_.has_value(); }
    pid_t pid() const { return child_ ? child_->pid() : -1; }

    // Reads whatever either pipe holds now.
    void pump();
    // False once the program has ended (and been reaped) or was never started.
    bool running();
    const std::optional<ProcessStatus>& status() const { return status_; }
    // Everything both pipes gave so far, interleaved as it arrived.
    const std::string& output() const { return output_; }
    const std::deque<std::string>& last_lines() const { return lines_; }
    void print_tail(std::FILE* out) const;

    // Waits for a line that starts with `prefix`; fails when the program ends or at `limit`.
    Step wait_line(const std::string& step, const std::string& prefix, std::string& line,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Waits for the program's end; fails at the deadline, leaving it running.
    Step wait_end(const std::string& step, std::chrono::milliseconds limit);
    void signal_group(int signal);
    // Runs `ask`, waits `grace` for the end, then kills the group; reaps on every path.
    void stop(const std::function<void()>& ask, std::chrono::milliseconds grace);

private:
    std::string name_;
    std::optional<ChildProcess> child_;
    std::optional<ProcessStatus> status_;
    std::deque<std::string> lines_;
    std::string partial_;
    std::string output_;
    std::ofstream log_;
};

// This process's environment with `overrides` ("NAME=value") set and `removed` unset.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides,
                                          const std::set<std::string>& removed = {});

// Where the client finds its two peers and keeps its data, as development overrides.
struct ClientSetup {
    std::filesystem::path data_home;                   // XDG_DATA_HOME
    std::filesystem::path config_home;                 // XDG_CONFIG_HOME
    std::optional<std::filesystem::path> runtime_dir;  // XDG_RUNTIME_DIR, left alone when none
    std::filesystem::path service_socket;
    std::filesystem::path ca_file;
    std::uint16_t cloud_port = 0;
    std::optional<std::filesystem::path> driver_socket;
    std::optional<std::string> language;  // LANGUAGE
};

// The "NAME=value" entries that point the client at the fakes: the service socket owned by this
// uid, the fake cloud's CA and its four test names routed to 127.0.0.1, and the sign-in follower.
std::vector<std::string> client_overrides(const ClientSetup& setup);

// The client's development driver socket: one JSON request a line, one JSON line back. Every wait
// is bounded and asks `alive` first, which names why waiting is pointless (the client ended, an
// interrupt came) or returns nothing.
class DesktopDriver {
public:
    using Alive = std::function<std::optional<std::string>()>;
    DesktopDriver(std::filesystem::path socket, Alive alive)
        : socket_(std::move(socket)), alive_(std::move(alive)) {}

    void close() { connection_.close(); }

    Step ask(const std::string& step, const nlohmann::json& request, nlohmann::json& reply);
    // Runs `body` as an async function in `window`; its value, or the page's error as a failure.
    Step eval(const std::string& step, const std::string& window, const std::string& body,
              nlohmann::json& value);
    // Repeats `body` in `window` until it returns true.
    Step wait_for(const std::string& step, const std::string& window, const std::string& body,
                  std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Presses the first enabled button matching `selector`, as the user's click would.
    Step press(const std::string& step, const std::string& window, const std::string& selector);
    // Shows a window as the page's own links do.
    Step open_surface(const std::string& step, const std::string& from, const std::string& label);
    // The host's state as the page reads it.
    Step state(const std::string& step, nlohmann::json& state, const std::string& window = "main");
    // Repeats until `predicate` holds for the state (the last one read lands in `last`).
    Step wait_state(const std::string& step,
                    const std::function<bool(const nlohmann::json&)>& predicate,
                    std::chrono::milliseconds limit = std::chrono::seconds(60),
                    nlohmann::json* last = nullptr);
    // A PNG of the window, retried until it shows more than one colour.
    Step capture(const std::string& window, const std::filesystem::path& file,
                 std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Each window's label, visibility and rectangle.
    Step windows(nlohmann::json& list);

private:
    Step check(const std::string& step, std::chrono::steady_clock::time_point deadline);

    std::filesystem::path socket_;
    Alive alive_;
    PipeConnection connection_;
};

// The colours of a PNG file, counted up to two: 0 when it cannot be read.
std::size_t colour_count(const std::filesystem::path& png);

// The main job's steps, pressed through the pages as a user does.
namespace walk {
// The onboarding window of a signed-out user shows its sign-in button.
Step wait_signed_out(DesktopDriver& driver,
                     std::chrono::milliseconds limit = std::chrono::seconds(90));
// Presses sign-in on the onboarding window; the opener completes it; waits for the popover to
// offer connect (or to be connecting already, as the onboarding may connect by itself).
Step sign_in(DesktopDriver& driver);
// Shows the popover and connects from it; waits for the connected view and a rise of the
// received counter.
Step connect(DesktopDriver& driver);
Step disconnect(DesktopDriver& driver);
// Presses quit; the client may end before it answers, so only a page error fails here.
Step press_quit(DesktopDriver& driver);
}  // namespace walk

}  // namespace vpn::testing
