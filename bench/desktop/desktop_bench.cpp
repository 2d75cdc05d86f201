// desktop_bench: the real client beside the floors under it, all from one invocation. Run it
// under a display and a session bus:
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" desktop_bench [--idle S]
//       [--client PATH]
// It runs the floors, `webview_bench --model shared` (a bare three-view app on our framework),
// `webview_floor` (the same three windows on WebKitGTK alone) and `webview_floor --page` (the
// client's own page in those windows on WebKitGTK alone, which shows what the page itself costs),
// each with --idle S, and service_pipe_bench; then it starts the client (this tree's, or the one at
// PATH) against the two fakes hosted here, signs in, connects and opens settings. Every program is
// timed the same way: from its spawn here to the first paint of its first page shown, as its pages
// report it. The client's memory is read with its three windows built and the popover hidden, at
// the same moment as the floors' (which stay up, idle, until then), and split by what backs it; its
// idle wake-ups are counted twice, S seconds each (60 by default): with settings still shown, then
// with every window hidden (settings closed as its frame's close button does, onboarding
// dismissed). The client refreshes the account and passes over its failure reports once a minute,
// so only a window of whole minutes holds that work at its share; a shorter one is said to be so.
// Each figure is split into the client's own process and its web process, with the busiest threads
// named.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop_harness.h"
#include "process_figures.h"
#include "webview_figures.h"

// Last: Xlib defines macros (None, Status, True) that other headers must not meet.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using vpn::bench::ModelFigures;
using vpn::bench::Role;
using vpn::testing::DesktopHarness;
using vpn::testing::Step;

// Runs a bench as a child and passes its output through.
bool pass_through(const std::string& command) {
    std::fflush(stdout);
    return std::system(command.c_str()) == 0;
}

// A floor, started here and kept running after its figures, so that its memory is read beside
// the client's at one moment (how much of a library counts towards PSS depends on who else maps
// it at that moment); its first page shown is timed from its spawn here.
struct Floor {
    std::unique_ptr<vpn::testing::WatchedProcess> process;
    ModelFigures figures;
    double shown_ms = -1;
};

std::optional<Floor> start_floor(const std::string& name, std::vector<std::string> argv,
                                 int idle_seconds, const std::filesystem::path& log) {
    Floor floor{std::make_unique<vpn::testing::WatchedProcess>(name), {}, -1};
    vpn::ProcessRequest request;
    request.argv = std::move(argv);
    const double spawned = vpn::bench::unix_ms_now();
    std::string record;
    if (!floor.process->start(request, log).ok() ||
        !floor.process
             ->wait_line("figures of " + name, "figures ", record,
                         std::chrono::seconds(idle_seconds + 180))
             .ok()) {
        std::fprintf(stderr, "%s failed:\n%s", name.c_str(), floor.process->output().c_str());
        return std::nullopt;
    }
    std::istringstream lines(floor.process->output());
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("figures ") && !line.empty()) {
            std::printf("%s\n", line.c_str());
        }
    }
    auto figures = vpn::bench::parse_figures_record(record);
    if (!figures || figures->shown_at_ms < 0) {
        std::fprintf(stderr, "%s reported no first paint\n", name.c_str());
        return std::nullopt;
    }
    floor.figures = *figures;
    floor.shown_ms = figures->shown_at_ms - spawned;
    return floor;
}

void end_floor(Floor& floor) {
    floor.process->stop([&] { floor.process->signal_group(SIGTERM); }, 5s);
}

// The earliest first paint among the client's windows, as their pages report it (a hidden
// window paints nothing); polled through the development driver until one has painted.
std::optional<double> client_first_paint(DesktopHarness& desktop) {
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline && !desktop.why_stop()) {
        std::optional<double> earliest;
        Json windows;
        if (desktop.driver().windows(windows).ok()) {
            for (const Json& window : windows) {
                Json painted;
                if (desktop.driver()
                        .eval("first paint", window.value("label", ""),
                              vpn::bench::first_paint_body, painted)
                        .ok() &&
                    painted.is_number()) {
                    const double at = painted.get<double>();
                    earliest = earliest ? std::min(*earliest, at) : at;
                }
            }
        }
        if (earliest) {
            return earliest;
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// Asks the client's top-level window whose title holds `title` to close, as the close button of
// its frame would: the window manager's WM_DELETE_WINDOW message, sent here since Xvfb has none.
bool close_client_window(pid_t client, const std::string& title) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return false;
    }
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    const Atom name_atom = XInternAtom(display, "_NET_WM_NAME", True);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", True);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    auto property = [&](::Window window, Atom name, Atom type) {
        Atom actual = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        std::string value;
        if (XGetWindowProperty(display, window, name, 0, 1024, False, type, &actual, &format,
                               &items, &after, &data) == Success &&
            data != nullptr) {
            if (format == 32 && items == 1) {
                value = std::to_string(*reinterpret_cast<long*>(data));
            } else if (format == 8) {
                value.assign(reinterpret_cast<char*>(data), items);
            }
        }
        if (data != nullptr) {
            XFree(data);
        }
        return value;
    };
    bool sent = false;
    ::Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (pid_atom != None && name_atom != None &&
        XQueryTree(display, root, &root, &parent, &children, &count) != 0) {
        for (unsigned i = 0; i < count && !sent; ++i) {
            if (property(children[i], pid_atom, XA_CARDINAL) != std::to_string(client) ||
                property(children[i], name_atom, utf8).find(title) == std::string::npos) {
                continue;
            }
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = children[i];
            event.xclient.message_type = protocols;
            event.xclient.format = 32;
            event.xclient.data.l[0] = long(delete_window);
            event.xclient.data.l[1] = CurrentTime;
            sent = XSendEvent(display, children[i], False, NoEventMask, &event) != 0;
        }
        if (children != nullptr) {
            XFree(children);
        }
    }
    XFlush(display);
    XCloseDisplay(display);
    return sent;
}

// Each window's label and whether it is shown: "main hidden, settings shown".
std::string visibility(DesktopHarness& desktop) {
    Json windows;
    if (!desktop.driver().windows(windows).ok()) {
        return "unknown";
    }
    std::string out;
    for (const Json& window : windows) {
        out += (out.empty() ? "" : ", ") + window.value("label", std::string("?")) +
               (window.value("visible", false) ? " shown" : " hidden");
    }
    return out;
}

bool connected(DesktopHarness& desktop) {
    Json state;
    return desktop.state(state).ok() && state.value("phase", "") == "connected";
}

struct Idle {
    double own = -1;
    double web = -1;
};

// Counts the client's wake-ups for `seconds` and prints them by process and thread.
Idle count_idle(pid_t client, int seconds, const std::string& what, DesktopHarness& desktop) {
    std::printf("\nidle %d s, %s (%s):\n", seconds, what.c_str(), visibility(desktop).c_str());
    std::fflush(stdout);
    vpn::bench::WakeupCounter counter(client);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto total = counter.stop();
    const auto roles = counter.by_role();
    auto rate = [&](Role role) {
        return roles.count(role) ? double(roles.at(role)) / seconds : 0.0;
    };
    std::printf("  all %.1f /s: own process %.1f, web process %.1f, network process %.1f%s\n",
                double(total) / seconds, rate(Role::Own), rate(Role::Web), rate(Role::Network),
                connected(desktop) ? "" : " (the tunnel dropped meanwhile)");
    std::printf("  own: %s\n", vpn::bench::busiest_threads(counter, Role::Own, seconds).c_str());
    std::printf("  web: %s\n", vpn::bench::busiest_threads(counter, Role::Web, seconds).c_str());
    return Idle{rate(Role::Own), rate(Role::Web)};
}

int fail(const Step& step, DesktopHarness& desktop) {
    std::fprintf(stderr, "%s\n%s", step.failure().c_str(), desktop.failure_report().c_str());
    return 1;
}

double ratio(double a, double b) {
    return b > 0 ? a / b : 0;
}

const char* verdict(bool met) {
    return met ? "met" : "ABOVE";
}

}  // namespace

int main(int argc, char** argv) {
    int idle_seconds = 60;
    std::optional<std::string> client_path;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--idle" && i + 1 < argc) {
            idle_seconds = std::atoi(argv[++i]);
        } else if (arg == "--client" && i + 1 < argc) {
            client_path = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--idle SECONDS] [--client PATH]\n", argv[0]);
            return 2;
        }
    }
    if (idle_seconds <= 0) {
        std::fprintf(stderr, "--idle needs a positive number of seconds\n");
        return 2;
    }
    std::printf(
        "desktop_bench: the client signed in and connected beside its floors. Wake-ups are the "
        "voluntary context switches of every thread, per second over %d s idle, counted with "
        "settings shown and with every window hidden.\n",
        idle_seconds);
    if (idle_seconds % 60 == 0) {
        std::printf(
            "The window is a whole number of minutes, so the client's once-a-minute work (account "
            "refresh, failure-report pass) counts at its share.\n");
    } else {
        std::printf(
            "The window is not a whole number of minutes: the client's once-a-minute work "
            "(account refresh, failure-report pass) counts more or less than its share; use a "
            "multiple of 60 s for the client's idle figures.\n");
    }
    std::printf("load average at start: ");
    pass_through("cut -d' ' -f1-3 /proc/loadavg");

    vpn::testing::DesktopOptions options;
    // The display this bench runs on, as the floors have.
    options.own_display = false;
    if (client_path) {
        options.client = *client_path;
    }
    DesktopHarness desktop(options);

    // The floors first, one after the other, each idle on its own while it counts.
    const std::string idle = std::to_string(idle_seconds);
    auto framework = start_floor(
        "webview_bench", {WEBVIEW_BENCH_PATH, "--model", "shared", "--idle", idle, "--hold"},
        idle_seconds, desktop.root() / "webview_bench.log");
    if (!framework) {
        return 1;
    }
    auto webkit = start_floor("webview_floor", {WEBVIEW_FLOOR_PATH, "--idle", idle, "--hold"},
                              idle_seconds, desktop.root() / "webview_floor.log");
    if (!webkit) {
        return 1;
    }
    auto paged =
        start_floor("webview_floor --page",
                    {WEBVIEW_FLOOR_PATH, "--idle", idle, "--hold", "--page", PAGE_DIST_PATH},
                    idle_seconds, desktop.root() / "webview_floor_page.log");
    if (!paged) {
        return 1;
    }
    if (!pass_through("'" SERVICE_PIPE_BENCH_PATH "'")) {
        std::fprintf(stderr, "service_pipe_bench failed\n");
        return 1;
    }

    const double spawned = vpn::bench::unix_ms_now();
    if (auto step = desktop.start(); !step.ok()) {
        return fail(step, desktop);
    }
    const auto first_paint = client_first_paint(desktop);
    if (!first_paint) {
        return fail(Step::failed("first page shown", "no window painted its page"), desktop);
    }
    const double shown_ms = *first_paint - spawned;
    // Signed in, connected, and the third window loaded, as in the walk; then the popover goes
    // as Escape sends it away.
    const std::function<Step()> steps[] = {
        [&] { return desktop.sign_in(); },
        [&] { return desktop.connect(); },
        [&] { return desktop.driver().open_surface("open settings", "main", "settings"); },
        [&] {
            return desktop.driver().wait_for("settings loaded", "settings",
                                             "return document.readyState === 'complete';");
        },
        [&] {
            Json ignored;
            return desktop.driver().eval(
                "hide the popover", "main",
                "await window.native.invoke('dismiss_popover', {}); return true;", ignored);
        },
    };
    for (const auto& next : steps) {
        if (auto step = next(); !step.ok()) {
            return fail(step, desktop);
        }
    }
    const pid_t client = desktop.client_pid();
    // Let the web processes settle as the floors did before reading memory; then all three at
    // once, and the floors go before the client's idle is counted.
    std::this_thread::sleep_for(2s);
    const vpn::bench::PssByRole pss = vpn::bench::pss_by_role(client);
    vpn::bench::read_memory(framework->figures, framework->process->pid());
    vpn::bench::read_memory(webkit->figures, webkit->process->pid());
    vpn::bench::read_memory(paged->figures, paged->process->pid());
    const std::pair<const char*, std::map<Role, vpn::bench::PssKinds>> kinds[] = {
        {"client", vpn::bench::pss_kinds_by_role(client)},
        {"our framework", vpn::bench::pss_kinds_by_role(framework->process->pid())},
        {"WebKitGTK alone", vpn::bench::pss_kinds_by_role(webkit->process->pid())},
        {"WebKitGTK, our page", vpn::bench::pss_kinds_by_role(paged->process->pid())},
    };
    end_floor(*framework);
    end_floor(*webkit);
    end_floor(*paged);
    auto pss_mib = [&](Role role) { return pss.kib.count(role) ? pss.kib.at(role) / 1024.0 : 0.0; };

    // A page just loaded collects its garbage in the next seconds; idle starts after that.
    std::this_thread::sleep_for(5s);
    const Idle shown = count_idle(client, idle_seconds, "popover hidden, settings shown", desktop);

    // Then as the client sits in the tray: settings closed, onboarding dismissed.
    if (!close_client_window(client, "Settings")) {
        std::fprintf(stderr, "could not ask the settings window to close\n");
    }
    Json windows;
    if (desktop.driver().windows(windows).ok()) {
        for (const Json& window : windows) {
            if (window.value("label", "") == "welcome" && window.value("visible", false)) {
                Json ignored;
                (void)desktop.driver().eval(
                    "dismiss onboarding", "welcome",
                    "await window.native.invoke('dismiss_onboarding', {}); return true;", ignored);
            }
        }
    }
    const auto hide_deadline = Clock::now() + 10s;
    while (Clock::now() < hide_deadline && visibility(desktop).find("shown") != std::string::npos) {
        std::this_thread::sleep_for(50ms);
    }
    // Hidden pages let the web process tidy up (a collection, freed caches) for a few seconds.
    std::this_thread::sleep_for(5s);
    const Idle tray = count_idle(client, idle_seconds, "every window hidden", desktop);

    const ModelFigures& fw = framework->figures;
    const ModelFigures& wk = webkit->figures;
    const ModelFigures& pg = paged->figures;
    std::printf(
        "\nthe client (signed in, connected, three windows) beside the floors, memory read at one "
        "moment; ratios to WebKitGTK alone:\n");
    std::printf("                                  client   our framework   WebKitGTK alone\n");
    std::printf("  first page shown after spawn %8.1f ms %9.1f ms %11.1f ms   %.2fx\n", shown_ms,
                framework->shown_ms, webkit->shown_ms, ratio(shown_ms, webkit->shown_ms));
    std::printf(
        "  PSS of the tree              %8.1f MiB %8.1f MiB %10.1f MiB  %.2fx"
        "  (target 1.25x: %s)\n",
        pss.total_kib / 1024.0, fw.pss_mib, wk.pss_mib, ratio(pss.total_kib / 1024.0, wk.pss_mib),
        verdict(pss.total_kib / 1024.0 <= 1.25 * wk.pss_mib));
    std::printf("    own process                %8.1f MiB %8.1f MiB %10.1f MiB  %.2fx\n",
                pss_mib(Role::Own), fw.own_pss_mib, wk.own_pss_mib,
                ratio(pss_mib(Role::Own), wk.own_pss_mib));
    std::printf("    web process                %8.1f MiB %8.1f MiB %10.1f MiB  %.2fx\n",
                pss_mib(Role::Web), fw.web_pss_mib, wk.web_pss_mib,
                ratio(pss_mib(Role::Web), wk.web_pss_mib));
    std::printf("    processes                  %8d     %8d     %10d\n", pss.total_processes,
                fw.processes, wk.processes);
    std::printf(
        "  WebKitGTK alone with our page: PSS %.1f MiB (own process %.1f, web process %.1f); the "
        "client %.2fx that\n",
        pg.pss_mib, pg.own_pss_mib, pg.web_pss_mib, ratio(pss.total_kib / 1024.0, pg.pss_mib));
    std::printf("  PSS by kind, MiB (anonymous / file-backed / shared memory):\n");
    for (const auto& [tree, roles] : kinds) {
        std::printf("    %-20s", tree);
        for (const Role role : {Role::Own, Role::Web, Role::Network}) {
            const auto found = roles.find(role);
            const vpn::bench::PssKinds k =
                found == roles.end() ? vpn::bench::PssKinds{} : found->second;
            std::printf("  %s %5.1f / %5.1f / %3.1f",
                        role == Role::Own   ? "own"
                        : role == Role::Web ? "web"
                                            : "network",
                        k.anon / 1024.0, k.file / 1024.0, k.shmem / 1024.0);
        }
        std::printf("\n");
    }
    std::printf("  idle wake-ups over %d s:\n", idle_seconds);
    std::printf(
        "  idle wake-ups, own process   %8.1f /s  %7.1f /s  %9.1f /s"
        "   settings shown (target 5: %s)\n",
        shown.own, fw.own_wakeups, wk.own_wakeups, verdict(shown.own <= 5));
    std::printf("                               %8.1f /s%34severy window hidden (target 5: %s)\n",
                tray.own, "", verdict(tray.own <= 5));
    std::printf(
        "  idle wake-ups, web process   %8.1f /s  %7.1f /s  %9.1f /s"
        "   settings shown (target 3: %s)\n",
        shown.web, fw.web_wakeups, wk.web_wakeups, verdict(shown.web <= 3));
    std::printf("                               %8.1f /s%34severy window hidden (target 3: %s)\n",
                tray.web, "", verdict(tray.web <= 3));
    std::printf("load average at end: ");
    pass_through("cut -d' ' -f1-3 /proc/loadavg");
    std::fflush(stdout);
    return 0;
}
