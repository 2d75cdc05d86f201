#pragma once

// The figures one `webview_bench --model M` process prints, and reading them back: the benches
// that set a bare app beside something else run it as a child and compare.

#include <cstdio>
#include <optional>
#include <string>

namespace vpn::bench {

struct ModelFigures {
    std::string model;
    double first_page_ms = -1;
    double pss_mib = -1;
    int processes = 0;
    // Negative where the model has no bridge.
    double round_trip_ms = -1;
    // Negative unless the idle wake-ups were counted.
    double idle_wakeups = -1;
};

inline void print_model_figures(const ModelFigures& f, bool acceleration) {
    std::printf("%-9s accel=%-3s  first page %7.1f ms after main()  PSS %7.1f MiB in %d processes",
                f.model.c_str(), acceleration ? "on" : "off", f.first_page_ms, f.pss_mib,
                f.processes);
    if (f.round_trip_ms >= 0) {
        std::printf("  bridge round trip median %.3f ms over 200", f.round_trip_ms);
    }
    std::printf("\n");
}

inline void print_idle_wakeups(const std::string& model, double per_second, int seconds) {
    std::printf("%-9s idle wake-ups %7.1f /s over %d s (all threads of the tree)\n", model.c_str(),
                per_second, seconds);
}

inline std::optional<ModelFigures> parse_model_figures(const std::string& line) {
    char model[32] = {};
    ModelFigures f;
    if (std::sscanf(line.c_str(),
                    "%31s accel=%*s first page %lf ms after main() PSS %lf MiB in %d processes "
                    "bridge round trip median %lf",
                    model, &f.first_page_ms, &f.pss_mib, &f.processes, &f.round_trip_ms) < 4) {
        return std::nullopt;
    }
    f.model = model;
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
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), child) != nullptr) {
        std::fputs(buffer, stdout);
        double idle = 0;
        if (!figures) {
            figures = parse_model_figures(buffer);
        } else if (std::sscanf(buffer, "%*s idle wake-ups %lf", &idle) == 1) {
            figures->idle_wakeups = idle;
        }
    }
    std::fflush(stdout);
    if (::pclose(child) != 0) {
        return std::nullopt;
    }
    return figures;
}

}  // namespace vpn::bench
