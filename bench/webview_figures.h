#pragma once

// The figures one `webview_bench --model M` or `webview_floor` process prints, and reading them
// back: the benches that set a bare app beside something else run it as a child and compare.

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "process_figures.h"

namespace vpn::bench {

// The body of a page function whose value is when the page first painted content, in Unix
// milliseconds, or null before that. A hidden page paints nothing, so across a process's windows
// the earliest value is its first page shown; every program measured answers this one question.
inline constexpr const char* first_paint_body =
    "const paint = performance.getEntriesByName('first-contentful-paint')[0];"
    "return paint ? performance.timeOrigin + paint.startTime : null;";

// Now in Unix milliseconds, the clock the pages' paint times are on.
inline double unix_ms_now() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct ModelFigures {
    std::string model;
    // After the process's own main(), to the first page loaded (its own table only).
    double first_page_ms = -1;
    // When the first window showed its painted page, in Unix milliseconds.
    double shown_at_ms = -1;
    double pss_mib = -1;
    int processes = 0;
    double own_pss_mib = -1;
    double web_pss_mib = -1;
    // Negative where the model has no bridge.
    double round_trip_ms = -1;
    // Per second; negative unless the idle wake-ups were counted.
    double idle_wakeups = -1;
    double own_wakeups = -1;
    double web_wakeups = -1;
};

inline void print_model_figures(const ModelFigures& f, bool acceleration) {
    std::printf("%-9s accel=%-3s  first page %7.1f ms after main()  PSS %7.1f MiB in %d processes",
                f.model.c_str(), acceleration ? "on" : "off", f.first_page_ms, f.pss_mib,
                f.processes);
    if (f.round_trip_ms >= 0) {
        std::printf("  bridge round trip median %.3f ms over 200", f.round_trip_ms);
    }
    std::printf("\n%-9s PSS own process %.1f MiB, web process %.1f MiB\n", f.model.c_str(),
                f.own_pss_mib, f.web_pss_mib);
}

// Fills the memory figures of `root`'s tree.
inline void read_memory(ModelFigures& f, pid_t root) {
    const PssByRole pss = pss_by_role(root);
    f.pss_mib = pss.total_kib / 1024.0;
    f.processes = pss.total_processes;
    f.own_pss_mib = pss.kib.count(Role::Own) ? pss.kib.at(Role::Own) / 1024.0 : 0;
    f.web_pss_mib = pss.kib.count(Role::Web) ? pss.kib.at(Role::Web) / 1024.0 : 0;
}

// Fills and prints the idle figures of a stopped counter.
inline void read_idle(ModelFigures& f, const WakeupCounter& counter, std::uint64_t total,
                      int seconds) {
    const auto roles = counter.by_role();
    auto rate = [&](Role role) {
        return roles.count(role) ? double(roles.at(role)) / seconds : 0.0;
    };
    f.idle_wakeups = double(total) / seconds;
    f.own_wakeups = rate(Role::Own);
    f.web_wakeups = rate(Role::Web);
    std::printf("%-9s idle wake-ups %7.1f /s over %d s: own process %.1f, web process %.1f\n",
                f.model.c_str(), f.idle_wakeups, seconds, f.own_wakeups, f.web_wakeups);
    std::printf("%-9s   own: %s\n", f.model.c_str(),
                busiest_threads(counter, Role::Own, seconds).c_str());
    std::printf("%-9s   web: %s\n", f.model.c_str(),
                busiest_threads(counter, Role::Web, seconds).c_str());
}

// The one line another bench reads back.
inline void print_figures_record(const ModelFigures& f) {
    std::printf(
        "figures model=%s first_page_ms=%.1f shown_at_ms=%.1f pss_mib=%.2f processes=%d "
        "own_pss_mib=%.2f web_pss_mib=%.2f round_trip_ms=%.3f idle_wakeups=%.2f "
        "own_wakeups=%.2f web_wakeups=%.2f\n",
        f.model.c_str(), f.first_page_ms, f.shown_at_ms, f.pss_mib, f.processes, f.own_pss_mib,
        f.web_pss_mib, f.round_trip_ms, f.idle_wakeups, f.own_wakeups, f.web_wakeups);
    // The reader may be waiting for it while this process lives on (--hold).
    std::fflush(stdout);
}

inline std::optional<ModelFigures> parse_figures_record(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word) || word != "figures") {
        return std::nullopt;
    }
    std::map<std::string, std::string> values;
    while (in >> word) {
        const auto equals = word.find('=');
        if (equals != std::string::npos) {
            values[word.substr(0, equals)] = word.substr(equals + 1);
        }
    }
    auto number = [&](const char* key) {
        auto it = values.find(key);
        return it == values.end() ? -1.0 : std::strtod(it->second.c_str(), nullptr);
    };
    ModelFigures f;
    f.model = values["model"];
    f.first_page_ms = number("first_page_ms");
    f.shown_at_ms = number("shown_at_ms");
    f.pss_mib = number("pss_mib");
    f.processes = int(number("processes"));
    f.own_pss_mib = number("own_pss_mib");
    f.web_pss_mib = number("web_pss_mib");
    f.round_trip_ms = number("round_trip_ms");
    f.idle_wakeups = number("idle_wakeups");
    f.own_wakeups = number("own_wakeups");
    f.web_wakeups = number("web_wakeups");
    return f;
}

// Runs `command`, echoing its output, and returns the figures it printed, if any.
inline std::optional<ModelFigures> run_model_process(const std::string& command) {
    std::fflush(stdout);
    FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr) {
        return std::nullopt;
    }
    std::optional<ModelFigures> figures;
    char buffer[1024];
    while (std::fgets(buffer, sizeof(buffer), child) != nullptr) {
        if (auto record = parse_figures_record(buffer)) {
            figures = record;
        } else {
            std::fputs(buffer, stdout);
        }
    }
    std::fflush(stdout);
    if (::pclose(child) != 0) {
        return std::nullopt;
    }
    return figures;
}

}  // namespace vpn::bench
