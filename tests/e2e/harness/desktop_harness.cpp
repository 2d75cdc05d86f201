/*
 * Runs the desktop client against a fake cloud, a fake service and, if asked, an X server of its
 * own, with its folders under one temporary root. The constructor brings up the surroundings and
 * start() launches the client into them; sign_in(), connect() and disconnect() then act through
 * the driver. Setup problems are stored and come back as a failed step from start(). While a step
 * waits, the driver can ask why_stop() whether the client has died. On a failed test the
 * destructor prints a report before it tears anything down.
 */
#include "desktop_harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "domain/app_folders.h"

namespace vpn::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The last `count` lines of a file.
std::vector<std::string> tail_lines(const fs::path& file, std::size_t count) {
    // A file that cannot be opened gives no lines. Dropping the oldest line as soon as there is
    // one too many keeps at most `count` + 1 lines in memory, however long the journal is.
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(std::move(line));
        if (lines.size() > count) {
            lines.erase(lines.begin());
        }
    }
    return lines;
}

}  // namespace

fs::path built_client_path() {
#if defined(VPN_DESKTOP_PATH)
    // Set by the build when the client is part of it. Otherwise the path is empty, and start()
    // refuses an empty client path with a failed step.
    return VPN_DESKTOP_PATH;
#else
    return {};
#endif
}

DesktopHarness::DesktopHarness(DesktopOptions options) : options_(std::move(options)) {
    for (const fs::path& folder : {home(), data_home(), config_home(), root() / "cache"}) {
        fs::create_directories(folder);
    }
    // The single-instance lock and the agent socket live here; the client wants it private.
    fs::create_directories(runtime_dir());
    ::chmod(runtime_dir().c_str(), 0700);

    // The client trusts only its built-in update key, whose private half nobody holds: the update
    // path answers 404, as the standalone fake cloud does.
    cloud_ = std::make_unique<FakeOperatorApi>(FakeOperatorOptions{.serve_updates = false});
    for (const auto& [id, name] : options_.users) {
        cloud_->add_user(id, name);
    }
    // The client is pointed at this file through its environment, so it must be written before
    // start().
    write_file(root() / "ca.pem", cloud_->ca().pem());
    // Where no X server is available, display_ and display_error_ both stay empty and the client
    // inherits the caller's display. A server that was tried and failed leaves its error for
    // start() to report.
    if (options_.own_display && XServer::available()) {
        display_ = XServer::start(1920, 1080, display_error_);
    }
    service_ = std::make_unique<FakeVpnService>(root() / "service.sock", options_.service);
    // A constructor cannot answer a Step, so the outcome is kept until start() is called.
    service_ready_ = service_->start();
    // The callback holds `this`, so the harness must stay at its address for as long as the driver
    // exists.
    driver_ = std::make_unique<DesktopDriver>(driver_socket(), [this] { return why_stop(); });
}

DesktopHarness::~DesktopHarness() {
    // The report comes first because it reads the client's output and the fakes' records, which
    // the steps below bring to an end.
    if (::testing::Test::HasFailure()) {
        const std::string report = failure_report();
        std::fprintf(stderr, "%s", report.c_str());
    }
    driver_->close();
    // The client goes before the display, service and cloud it uses, so it does not meet their
    // loss while still running. The whole group is signalled, which reaches second launches it
    // made. This also runs when start() was not called or quit() has already ended the client.
    client_.stop([this] { client_.signal_group(SIGTERM); }, 5s);
    display_.reset();
    service_->stop();
    cloud_->stop();
}

fs::path DesktopHarness::logs_folder() const {
    return data_home() / std::string(product_folder_name) / "logs";
}

std::vector<std::string> DesktopHarness::client_environment() const {
    ClientSetup setup;
    setup.data_home = data_home();
    setup.config_home = config_home();
    setup.runtime_dir = runtime_dir();
    setup.service_socket = root() / "service.sock";
    setup.ca_file = root() / "ca.pem";
    setup.cloud_port = cloud_->port();
    setup.driver_socket = driver_socket();
    setup.language = options_.language;
    std::vector<std::string> overrides = client_overrides(setup);
    overrides.push_back("HOME=" + home().string());
    overrides.push_back("XDG_CACHE_HOME=" + (root() / "cache").string());
    // Removed so that a value from the tester's own environment cannot reach the client.
    std::set<std::string> removed{"LOCALAPPDATA"};
    if (display_) {
        overrides.push_back("DISPLAY=" + display_->name());
        // The server takes local connections without a cookie; another display's would not do.
        removed.insert({"XAUTHORITY", "WAYLAND_DISPLAY"});
    }
    // A test's own variables come after those of the harness.
    overrides.insert(overrides.end(), options_.environment.begin(), options_.environment.end());
    return environment_with(overrides, removed);
}

// The stored setup problems are checked before launching, so a test reads the real cause instead
// of a later timeout.
Step DesktopHarness::start() {
    if (options_.client.empty()) {
        return Step::failed("start the client", "no client was built");
    }
    if (!service_ready_) {
        return Step::failed("start the client", "the fake service could not listen");
    }
    if (options_.own_display && !display_error_.empty()) {
        return Step::failed("start the client", "no X server of its own: " + display_error_);
    }
    ProcessRequest request;
    request.argv = {options_.client.string()};
    request.environment = client_environment();
    // Everything the client starts (second launches for sign-ins) stays in its session and ends
    // with it, on every path.
    request.own_session = true;
    return client_.start(request, root() / "client.log");
}

// A caller must check for -1 before signalling: passed to kill(), it addresses every process the
// user may signal.
pid_t DesktopHarness::client_pid() {
    return client_.running() ? client_.pid() : -1;
}

std::optional<std::string> DesktopHarness::why_stop() {
    // Pumping first brings the process state up to date; without it a client that has just died
    // could still look alive. A client not yet started is no reason to stop, so it gives nothing.
    client_.pump();
    if (client_.started() && !client_.running()) {
        return "the client ended with code " + std::to_string(client_.status()->exit_code);
    }
    return std::nullopt;
}

Step DesktopHarness::state(Json& state) {
    return driver_->state("read the state", state);
}

Step DesktopHarness::wait_state(const std::string& step,
                                const std::function<bool(const Json&)>& predicate,
                                std::chrono::milliseconds limit, Json* last) {
    return driver_->wait_state(step, predicate, limit, last);
}

Step DesktopHarness::sign_in() {
    // The sign-in waits for the signed-out state first, since a client that has just started may
    // not show it yet.
    VPN_STEP(walk::wait_signed_out(*driver_));
    return walk::sign_in(*driver_);
}

Step DesktopHarness::connect() {
    return walk::connect(*driver_);
}

Step DesktopHarness::disconnect() {
    return walk::disconnect(*driver_);
}

Step DesktopHarness::quit(std::chrono::milliseconds limit) {
    VPN_STEP(walk::press_quit(*driver_));
    // The connection is closed before waiting for the process to end. The destructor closes the
    // driver again, so close() has to bear a second call.
    driver_->close();
    return client_.wait_end("quit", limit);
}

// Runs a second copy to its end, within `limit`, in the same environment as the first. Sharing the
// runtime folder matters: the single-instance lock and agent socket there are how the two copies
// meet. client_ does not track this process.
Result<ProcessResult> DesktopHarness::launch_again(const std::vector<std::string>& arguments,
                                                   std::chrono::milliseconds limit) {
    ProcessRequest request;
    request.argv = {options_.client.string()};
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    request.environment = client_environment();
    request.time_limit = limit;
    request.own_session = true;
    return system_process_runner().run(request);
}

std::string DesktopHarness::failure_report() {
    std::ostringstream out;
    client_.pump();
    out << "--- last lines of the client (" << root().string() << "):\n";
    for (const std::string& line : client_.last_lines()) {
        out << "  " << line << "\n";
    }
    // There is a status only after the client has ended, so a client still running adds no line
    // here.
    if (client_.status()) {
        out << "  [ended: exit code " << client_.status()->exit_code << ", signal "
            << client_.status()->signal << "]\n";
    }
    std::error_code error;
    std::vector<fs::path> journals;
    // The error-code form keeps a missing logs folder from throwing, which matters because the
    // destructor calls this; the journal section is then simply left out.
    for (auto it = fs::recursive_directory_iterator(logs_folder(), error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file()) {
            journals.push_back(it->path());
        }
    }
    // Directory order is unspecified, so sorting keeps reports comparable between runs.
    std::sort(journals.begin(), journals.end());
    for (const fs::path& journal : journals) {
        out << "--- tail of " << journal.lexically_relative(logs_folder()).string() << ":\n";
        for (const std::string& line : tail_lines(journal, 12)) {
            out << "  " << line << "\n";
        }
    }
    out << "--- last requests to the fake cloud:\n";
    const std::vector<RecordedRequest> requests = cloud_->requests();
    // Of 20 requests this shows indexes 5 to 19. The comparison comes first because the size is
    // unsigned: 3 - 15 would wrap to a huge start and print nothing.
    for (std::size_t i = requests.size() > 15 ? requests.size() - 15 : 0; i < requests.size();
         ++i) {
        out << "  " << requests[i].method << " " << requests[i].host << requests[i].path << "\n";
    }
    out << "--- last exchanges with the fake service:\n";
    const std::vector<FakeExchange> exchanges = service_->exchanges();
    for (std::size_t i = exchanges.size() > 15 ? exchanges.size() - 15 : 0; i < exchanges.size();
         ++i) {
        // An exchange without an operation is still listed, and replies are cut to 200 bytes to
        // keep the report readable.
        out << "  " << (exchanges[i].operation.empty() ? "(nothing read)" : exchanges[i].operation)
            << (exchanges[i].refused ? " refused" : "") << " -> "
            << exchanges[i].reply_body.substr(0, 200) << "\n";
    }
    return out.str();
}

}  // namespace vpn::testing
