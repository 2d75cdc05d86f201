// desktop_bench: the real client beside the floors under it, all from one invocation. Run it
// under a display and a session bus:
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" desktop_bench [--idle S]
// It runs `webview_bench --model shared --idle S` (a bare three-view app of the same process
// model) and service_pipe_bench, then starts the client against the two fakes hosted here, signs
// in, connects, opens the third window, and prints each of the client's figures beside its floor.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "desktop_harness.h"
#include "process_figures.h"
#include "webview_figures.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Json = nlohmann::json;

double ms_since(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// Runs a bench as a child and passes its output through.
bool pass_through(const std::string& command) {
    std::fflush(stdout);
    return std::system(command.c_str()) == 0;
}

// The first moment any of the client's windows reports its page loaded; polled through the
// development driver, so it is late by at most one driver round trip.
std::optional<double> first_page_ms(vpn::testing::DesktopHarness& desktop,
                                    Clock::time_point started) {
    const auto deadline = started + 60s;
    while (Clock::now() < deadline && !desktop.why_stop()) {
        Json windows;
        if (desktop.driver().windows(windows).ok()) {
            for (const Json& window : windows) {
                Json complete;
                const std::string label = window.value("label", "");
                if (desktop.driver()
                        .eval("page loaded", label, "return document.readyState === 'complete';",
                              complete)
                        .ok() &&
                    complete == Json(true)) {
                    return ms_since(started);
                }
            }
        }
        std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
}

int fail(const vpn::testing::Step& step, vpn::testing::DesktopHarness& desktop) {
    std::fprintf(stderr, "%s\n%s", step.failure().c_str(), desktop.failure_report().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    int idle_seconds = 30;
    if (argc == 3 && std::string(argv[1]) == "--idle") {
        idle_seconds = std::atoi(argv[2]);
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: %s [--idle SECONDS]\n", argv[0]);
        return 2;
    }
    std::printf("load average at start: ");
    pass_through("cut -d' ' -f1-3 /proc/loadavg");

    // The floors first, each alone on the machine.
    const auto bare = vpn::bench::run_model_process(
        "'" WEBVIEW_BENCH_PATH "' --model shared --idle " + std::to_string(idle_seconds));
    if (!bare) {
        std::fprintf(stderr, "webview_bench failed\n");
        return 1;
    }
    if (!pass_through("'" SERVICE_PIPE_BENCH_PATH "'")) {
        std::fprintf(stderr, "service_pipe_bench failed\n");
        return 1;
    }

    vpn::testing::DesktopOptions options;
    // The display this bench runs on, as webview_bench had.
    options.own_display = false;
    vpn::testing::DesktopHarness desktop(options);
    const auto started = Clock::now();
    if (auto step = desktop.start(); !step.ok()) {
        return fail(step, desktop);
    }
    const auto first_page = first_page_ms(desktop, started);
    if (!first_page) {
        return fail(vpn::testing::Step::failed("first page", "no window loaded its page"), desktop);
    }
    // Signed in, connected, and the third window loaded, as in the walk.
    const std::function<vpn::testing::Step()> steps[] = {
        [&] { return desktop.sign_in(); },
        [&] { return desktop.connect(); },
        [&] { return desktop.driver().open_surface("open settings", "main", "settings"); },
        [&] {
            return desktop.driver().wait_for("settings loaded", "settings",
                                             "return document.readyState === 'complete';");
        },
    };
    for (const auto& next : steps) {
        if (auto step = next(); !step.ok()) {
            return fail(step, desktop);
        }
    }
    const pid_t client = desktop.client_pid();
    // Let the web processes settle as webview_bench does before reading memory.
    std::this_thread::sleep_for(2s);
    const auto [pss, processes] = vpn::bench::tree_pss_kib(client);

    vpn::bench::WakeupCounter counter(client);
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double wakeups = double(counter.stop()) / idle_seconds;
    Json connected;
    const bool still_connected =
        desktop.driver()
            .eval("still connected", "main",
                  "return !!document.querySelector('[data-action=\"disconnect\"]');", connected)
            .ok() &&
        connected == Json(true);

    std::printf(
        "\nthe client (signed in, three windows, connected) beside the bare three-view app:\n");
    std::printf(
        "  PSS of the process tree   %7.1f MiB in %d processes   bare %7.1f MiB in %d = %.2fx\n",
        pss / 1024.0, processes, bare->pss_mib, bare->processes, pss / 1024.0 / bare->pss_mib);
    std::printf(
        "  first page after start    %7.1f ms                   bare %7.1f ms      = %.2fx\n",
        *first_page, bare->first_page_ms, *first_page / bare->first_page_ms);
    std::printf(
        "  idle wake-ups             %7.1f /s over %d s%s        bare %7.1f /s      = %.2fx\n",
        wakeups, idle_seconds, still_connected ? "" : " (the tunnel dropped meanwhile)",
        bare->idle_wakeups, wakeups / bare->idle_wakeups);
    std::printf("load average at end: ");
    pass_through("cut -d' ' -f1-3 /proc/loadavg");
    std::fflush(stdout);
    return 0;
}
