// Runs the client against the two fakes, on loopback only and with data of its own.
//
//   demo-run --interactive | --walk <screenshots folder>
//            --client <vpn-desktop> --service <fake-vpn-service> --cloud <fake-operator-api>
//            --run-dir <folder>
//
// The run folder is cleared first. --interactive leaves the client to the user and exits with its
// code; --walk signs in, connects, disconnects, switches the language and captures the popover,
// settings and onboarding windows in both languages through the client's driver socket. Every
// wait is bounded; SIGINT, SIGTERM and SIGHUP stop everything started, as a failing step does.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "desktop_driver.h"
#include "platform/pipe.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using vpn::testing::Step;
using vpn::testing::WatchedProcess;

// Set from a signal handler and polled by the loops below; it is never cleared, so one signal ends
// the whole run.
std::atomic<bool> interrupted{false};

// Does nothing but set the flag, as little else is allowed in a signal handler. The stopping
// itself happens in normal code once a loop sees the flag.
void on_signal(int) {
    interrupted = true;
}

// `interactive` and `screenshots` belong to two modes that exclude each other; main checks that
// before a DemoRun is made.
struct Options {
    bool interactive = false;
    fs::path screenshots;
    fs::path client, service, cloud, run_dir;
};

// Owns the three programs for one run. run_steps starts them and does the work, returning at the
// first failure; run then stops whatever was started, so the steps need no cleanup of their own.
class DemoRun {
public:
    explicit DemoRun(Options options) : options_(std::move(options)) {}

    // The tails are printed before stop_all so that they show the output around the failure and
    // not the messages of the shutdown. A failed step makes the exit code 1 whatever code_ held.
    int run() {
        const Step outcome = run_steps();
        if (!outcome.ok()) {
            std::fprintf(stderr, "demo-run: %s\n", outcome.failure().c_str());
            for (const WatchedProcess* started : {&client_, &service_, &cloud_}) {
                if (started->started()) {
                    started->print_tail(stderr);
                }
            }
            code_ = 1;
        }
        stop_all();
        return code_;
    }

private:
    // The order matters: the client needs the service's socket, and the cloud's port and CA file,
    // so both fakes must have reported themselves before its environment is built.
    Step run_steps() {
        std::error_code error;
        // The error code form does not throw, and its result is not looked at: a folder that does
        // not exist yet is normal on a first run.
        fs::remove_all(options_.run_dir, error);
        fs::create_directories(options_.run_dir / "runtime");
        ::chmod((options_.run_dir / "runtime").c_str(), 0700);
        // The programs receive absolute paths, which hold whatever working directory they use.
        const fs::path run = fs::absolute(options_.run_dir);

        std::string line;
        VPN_STEP(start(service_,
                       {options_.service.string(), "--socket", (run / "service.sock").string(),
                        "--control", (run / "control.sock").string()},
                       std::nullopt));
        VPN_STEP(service_.wait_line("start the fake service", "ready", line));
        VPN_STEP(start(
            cloud_,
            {options_.cloud.string(), "--ca-out", (run / "ca.pem").string(), "--user", "42:demo"},
            std::nullopt));
        VPN_STEP(cloud_.wait_line("start the fake cloud", "port ", line));
        // "port 40123" leaves "40123" after the five characters of the prefix, which wait_line has
        // already matched.
        const std::string port_text = line.substr(std::string("port ").size());
        unsigned port = 0;
        const auto parsed =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        // from_chars reports text without leading digits and numbers too large for the type; the
        // other two tests refuse 0 and anything beyond 65535, so that the narrowing cast below
        // keeps the value.
        if (parsed.ec != std::errc() || port == 0 || port > 65535) {
            return Step::failed("start the fake cloud", "no port in \"" + line + "\"");
        }

        vpn::testing::ClientSetup setup;
        setup.data_home = run / "data";
        setup.config_home = run / "config";
        setup.service_socket = run / "service.sock";
        setup.ca_file = run / "ca.pem";
        setup.cloud_port = static_cast<std::uint16_t>(port);
        if (!options_.interactive) {
            // Without a desktop nothing else uses the runtime folder; a private one keeps the
            // single-instance lock and the agent socket apart from any other client.
            setup.runtime_dir = run / "runtime";
            setup.driver_socket = run / "driver.sock";
            setup.language = "en";
        }
        VPN_STEP(start(client_, {options_.client.string()},
                       vpn::testing::environment_with(vpn::testing::client_overrides(setup),
                                                      {"LOCALAPPDATA"})));

        if (options_.interactive) {
            std::printf(
                "The client runs against the fakes; quit it from its tray or press "
                "Ctrl-C.\n");
            std::fflush(stdout);
            // The loop also keeps the pipes of all three programs drained while the user works;
            // without that, a talkative one would block in the middle of the session.
            while (client_.running() && !interrupted) {
                pump_all();
                std::this_thread::sleep_for(100ms);
            }
            // 130 is the shell convention for an end by SIGINT, 128 + 2, and is used here for each
            // of the handled signals. Otherwise running() has returned false, so status() is
            // filled; a negative exit code is replaced by 1.
            code_ = interrupted
                        ? 130
                        : (client_.status()->exit_code >= 0 ? client_.status()->exit_code : 1);
            return Step::done();
        }
        VPN_STEP(walk(run / "driver.sock"));
        code_ = 0;
        return Step::done();
    }

    // Each program leads a group of its own but stays in this run's session, so that whoever
    // started the run in a session of its own can end all of it should this process be killed.
    Step start(WatchedProcess& started, std::vector<std::string> argv,
               std::optional<std::vector<std::string>> environment) {
        vpn::ProcessRequest request;
        request.argv = std::move(argv);
        request.environment = std::move(environment);
        // The program's name doubles as its log's name, such as "vpn-desktop.log" in the run
        // folder, so the names must differ from one another.
        return started.start(request, options_.run_dir / (started.name() + ".log"));
    }

    // Covers all three programs even when just one is being waited for. Those not started yet are
    // skipped by pump itself.
    void pump_all() {
        for (WatchedProcess* started : {&client_, &service_, &cloud_}) {
            started->pump();
        }
    }

    // Why waiting on the client is pointless: an interrupt, or the client ended.
    std::optional<std::string> why_stop() {
        // The driver calls this before each poll, which makes it the place where output is drained
        // during a walk.
        pump_all();
        // Tested before the client's end, so that a stop asked for by the user is reported as
        // "interrupted" even if the client has ended too.
        if (interrupted) {
            return "interrupted";
        }
        if (client_.started() && !client_.running()) {
            return "the client ended with code " + std::to_string(client_.status()->exit_code);
        }
        return std::nullopt;
    }

    // The steps build on each other's windows and state: settings is opened from the popover, and
    // the language is switched after disconnecting, so the English popover is captured connected
    // and the Russian one disconnected.
    Step walk(const fs::path& driver_path) {
        namespace walk = vpn::testing::walk;
        vpn::testing::DesktopDriver driver(driver_path, [this] { return why_stop(); });
        const fs::path shots = options_.screenshots;
        fs::create_directories(shots);

        VPN_STEP(walk::wait_signed_out(driver));
        VPN_STEP(driver.capture("welcome", shots / "onboarding-en.png"));
        VPN_STEP(walk::sign_in(driver));
        VPN_STEP(walk::connect(driver));
        VPN_STEP(driver.capture("main", shots / "popover-en.png"));

        VPN_STEP(driver.press("open settings", "main", "[data-action=\"open-settings\"]"));
        // The press returns once the click is made, not when the new window is ready; the language
        // buttons show that its page has been drawn.
        VPN_STEP(driver.wait_for("open settings", "settings",
                                 "return !!document.querySelector('[data-language]');"));
        VPN_STEP(driver.capture("settings", shots / "settings-en.png"));
        VPN_STEP(walk::disconnect(driver));

        VPN_STEP(driver.press("switch to Russian", "settings", "[data-language=\"ru\"]"));
        // Waits until the page marks the language as chosen before the capture, and accepts either
        // ARIA attribute for it.
        VPN_STEP(driver.wait_for("switch to Russian", "settings",
                                 "const b = document.querySelector('[data-language=\"ru\"]'); "
                                 "return b?.getAttribute('aria-pressed') === 'true' || "
                                 "b?.getAttribute('aria-checked') === 'true';"));
        VPN_STEP(driver.capture("settings", shots / "settings-ru.png"));
        VPN_STEP(driver.open_surface("show the popover", "settings", "main"));
        VPN_STEP(driver.capture("main", shots / "popover-ru.png"));
        VPN_STEP(driver.open_surface("show the onboarding window", "main", "welcome"));
        VPN_STEP(driver.capture("welcome", shots / "onboarding-ru.png"));

        VPN_STEP(walk::press_quit(driver));
        driver.close();
        const auto deadline = Clock::now() + 30s;
        // Polls the process directly and not through the driver, for which the client's end would
        // be a failure; here it is the wanted result.
        while (client_.running()) {
            pump_all();
            if (interrupted || Clock::now() > deadline) {
                return Step::failed("quit", interrupted ? "interrupted" : "the client did not end");
            }
            std::this_thread::sleep_for(100ms);
        }
        // The real verdict on quitting, since press_quit also succeeds when the client vanished
        // without answering.
        if (!client_.status()->exited_with(0)) {
            return Step::failed("quit", "the client ended with code " +
                                            std::to_string(client_.status()->exit_code));
        }
        std::printf("Screenshots: %s\n", fs::absolute(shots).c_str());
        return Step::done();
    }

    // The client goes first, while its two peers can still answer it during its shutdown. Programs
    // that ended or never started are skipped, so this suits any point at which the run broke off.
    // The graces add up to 20 seconds at most.
    void stop_all() {
        client_.stop([this] { client_.signal_group(SIGTERM); }, 10s);
        service_.stop(
            [this] {
                // The control socket is tried first, with SIGTERM as the fallback when it cannot
                // be reached. The two seconds lie within the five of the grace, and a request that
                // brings no end is followed by the kill in stop.
                const auto deadline = Clock::now() + 2s;
                auto control =
                    vpn::PipeConnection::connect(options_.run_dir / "control.sock", deadline);
                if (control.has_value()) {
                    (void)control->write_all(vpn::as_bytes("{\"op\":\"shutdown\"}\n"), deadline);
                } else {
                    service_.signal_group(SIGTERM);
                }
            },
            5s);
        cloud_.stop([this] { cloud_.signal_group(SIGTERM); }, 5s);
    }

    Options options_;
    WatchedProcess client_{"vpn-desktop"}, service_{"fake-vpn-service"},
        cloud_{"fake-operator-api"};
    // Starts as failure; run_steps overwrites it when a mode finishes.
    int code_ = 1;
};

// Code 2 sets a wrong command line apart from a failed run, which gives 1.
int usage() {
    std::fprintf(stderr,
                 "usage: demo-run --interactive | --walk <screenshots folder>\n"
                 "                --client <path> --service <path> --cloud <path> --run-dir "
                 "<folder>\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    bool walk = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--interactive") {
            options.interactive = true;
            continue;
        }
        // Every option but --interactive takes a value, so a last argument without one is refused
        // here, before its name is looked at.
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string value = argv[++i];
        if (arg == "--walk") {
            walk = true;
            options.screenshots = value;
        } else if (arg == "--client") {
            options.client = value;
        } else if (arg == "--service") {
            options.service = value;
        } else if (arg == "--cloud") {
            options.cloud = value;
        } else if (arg == "--run-dir") {
            options.run_dir = value;
        } else {
            return usage();
        }
    }
    // Equal flags mean that both modes were given or neither; exactly one is required, along with
    // the three programs and the run folder.
    if (walk == options.interactive || options.client.empty() || options.service.empty() ||
        options.cloud.empty() || options.run_dir.empty()) {
        return usage();
    }
    // Each ends the run through its own stop path; closing the terminal (SIGHUP) too, or the
    // programs it started would outlive it.
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    // Writing to a peer that has gone then fails with an error, which the driver reports as a
    // failed step, instead of killing this process before it can stop the others.
    signal(SIGPIPE, SIG_IGN);
    return DemoRun(std::move(options)).run();
}
