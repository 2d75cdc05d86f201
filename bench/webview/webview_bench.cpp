// webview_bench                 runs both process models, each in a fresh process, then the shared
//                               model and webview_floor (WebKitGTK alone) in turns, and prints
//                               the shared model's first page and memory as ratios to the floor
// webview_bench --model M       one model: "shared" (one web process, no acceleration) or
//                               "separate" (a web process per view, acceleration on)
// webview_bench --model M --idle S   also counts the idle wake-ups of the tree over S seconds,
//                               by process and thread
// ... --hold                    stays up, idle, after its figures until it is ended
#include <brotli/encode.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "process_figures.h"
#include "webview/gtk/driver/gtk_driver.h"
#include "webview/gtk/gtk_backend.h"
#include "webview_figures.h"

using namespace vpn::webview;
using Clock = std::chrono::steady_clock;

namespace {

const Clock::time_point started_at = Clock::now();

std::vector<uint8_t> compress(std::string_view text) {
    std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                          reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

AppConfig bench_config() {
    AppConfig config;
    config.identifier = "com.example.webview-bench";
    config.csp = "default-src 'self'; script-src 'self'; style-src 'self'";
    config.assets = AssetTable(
        {{"/index.html",
          compress("<!doctype html><html><head><meta charset=utf-8>"
                   "<script src=b.js></script></head><body><h1>bench</h1></body></html>")},
         {"/b.js", compress("window.benchReady = true;")}});
    for (const char* label : {"main", "settings", "welcome"}) {
        WindowDesc desc;
        desc.label = label;
        desc.url = "index.html";
        desc.width = 380;
        desc.height = 440;
        desc.visible = true;
        config.windows.push_back(desc);
    }
    return config;
}

template <class F>
bool pump_until(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        gtk::iterate_main_loop(true);
    }
    return true;
}

// When the first window painted its page (Unix ms), as every measured program reports it;
// negative when none did within 20 s.
double first_paint(App& app) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        double earliest = -1;
        for (const auto& window : app.windows()) {
            std::optional<Answer> answer;
            gtk::call_page_function(*window, vpn::bench::first_paint_body, Json::object(),
                                    [&](Answer a) { answer = std::move(a); });
            pump_until([&] { return answer.has_value(); });
            if (answer && answer->ok && answer->value.is_number()) {
                const double at = answer->value.get<double>();
                earliest = earliest < 0 ? at : std::min(earliest, at);
            }
        }
        if (earliest >= 0)
            return earliest;
        const auto pause = Clock::now() + std::chrono::milliseconds(20);
        pump_until([&] { return Clock::now() > pause; });
    }
    return -1;
}

int run_model(const std::string& model, int idle_seconds, bool hold) {
    gtk::GtkOptions options;
    options.shared_web_process = model == "shared";
    options.hardware_acceleration = model != "shared";
    std::optional<double> first_load_ms;
    std::set<std::string> loaded;
    Handlers handlers;
    handlers.page_load = [&](App&, Window& window) {
        if (!first_load_ms)
            first_load_ms =
                std::chrono::duration<double, std::milli>(Clock::now() - started_at).count();
        loaded.insert(window.label());
    };
    // Arrival times of sequential calls: the gap between two is one full round trip.
    std::vector<Clock::time_point> arrivals;
    handlers.command = [&](App&, Invocation call) {
        arrivals.push_back(Clock::now());
        call.resolver.resolve(Json{{"echo", call.args}});
        return true;
    };
    auto runtime = gtk::build_gtk_runtime(bench_config(), handlers, std::move(options));
    if (runtime.is_error()) {
        std::fprintf(stderr, "cannot start: %s\n", std::string(runtime.error().text()).c_str());
        return 1;
    }
    if (!pump_until([&] { return loaded.size() == 3; })) {
        std::fprintf(stderr, "pages did not load\n");
        return 1;
    }
    vpn::bench::ModelFigures figures;
    figures.model = model;
    figures.first_page_ms = first_load_ms.value_or(-1);
    figures.shown_at_ms = first_paint(runtime.value()->app());

    // Let the web processes settle before measuring memory.
    auto settle = Clock::now() + std::chrono::seconds(2);
    pump_until([&] { return Clock::now() > settle; });
    vpn::bench::read_memory(figures, getpid());

    std::optional<Answer> timing;
    gtk::call_page_function(*runtime.value()->app().window("main"), R"(
        for (let i = 0; i <= 200; i++) await window.native.invoke('echo', { i });
        return null;
    )",
                            Json::object(), [&](Answer answer) { timing = answer; });
    pump_until([&] { return timing.has_value(); });
    std::vector<double> gaps;
    for (size_t i = 1; i < arrivals.size(); ++i)
        gaps.push_back(
            std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
    std::sort(gaps.begin(), gaps.end());
    figures.round_trip_ms = gaps.size() == 200 ? gaps[100] : -1;

    vpn::bench::print_model_figures(figures, model != "shared");
    if (idle_seconds > 0) {
        vpn::bench::WakeupCounter wakeups(getpid());
        const auto until = Clock::now() + std::chrono::seconds(idle_seconds);
        // An idle loop may have nothing to wake it: one task posted at the end does.
        App& app = runtime.value()->app();
        std::thread waker([&app, until] {
            std::this_thread::sleep_until(until);
            app.post_main([] {});
        });
        pump_until([&] { return Clock::now() > until; }, std::chrono::seconds(idle_seconds + 5));
        waker.join();
        const auto total = wakeups.stop();
        vpn::bench::read_idle(figures, wakeups, total, idle_seconds);
    }
    vpn::bench::print_figures_record(figures);
    // Kept alive, idle, so that another bench can read its memory beside its own (until ended).
    while (hold)
        gtk::iterate_main_loop(true);
    return 0;
}

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--model") {
        int idle_seconds = 0;
        bool hold = false;
        for (int i = 3; i < argc; ++i) {
            if (std::string(argv[i]) == "--idle" && i + 1 < argc) {
                idle_seconds = std::atoi(argv[++i]);
            } else if (std::string(argv[i]) == "--hold") {
                hold = true;
            } else {
                std::fprintf(stderr, "usage: %s [--model M [--idle S] [--hold]]\n", argv[0]);
                return 2;
            }
        }
        return run_model(argv[2], idle_seconds, hold);
    }
    const std::string self = std::string("'") + argv[0] + "' --model ";
    int failures = !vpn::bench::run_model_process(self + "separate").has_value();
    // Start-up times scatter from run to run: the two take turns and each gives its median.
    constexpr int turns = 3;
    std::vector<double> ours_ms, ours_mib, floor_ms, floor_mib;
    for (int turn = 0; turn < turns; ++turn) {
        // Both from their spawn here to their first page shown, as desktop_bench times them.
        const double ours_spawned = vpn::bench::unix_ms_now();
        auto ours = vpn::bench::run_model_process(self + "shared");
        const double floor_spawned = vpn::bench::unix_ms_now();
        auto bare = vpn::bench::run_model_process("'" WEBVIEW_FLOOR_PATH "'");
        if (!ours || !bare || ours->shown_at_ms < 0 || bare->shown_at_ms < 0) {
            ++failures;
            continue;
        }
        ours_ms.push_back(ours->shown_at_ms - ours_spawned);
        ours_mib.push_back(ours->pss_mib);
        floor_ms.push_back(bare->shown_at_ms - floor_spawned);
        floor_mib.push_back(bare->pss_mib);
    }
    if (!ours_ms.empty()) {
        const double first = median_of(ours_ms), first_floor = median_of(floor_ms);
        const double mib = median_of(ours_mib), mib_floor = median_of(floor_mib);
        std::printf(
            "shared against WebKitGTK alone (medians of %zu turns): first page shown after spawn "
            "%.1f / %.1f ms = %.2fx   PSS %.1f / %.1f MiB = %.3fx\n",
            ours_ms.size(), first, first_floor, first / first_floor, mib, mib_floor,
            mib / mib_floor);
    }
    return failures == 0 ? 0 : 1;
}
