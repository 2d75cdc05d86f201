// webview_bench                 runs both process models, each in a fresh process, and prints
// webview_bench --model M       one model: "shared" (one web process, no acceleration) or
//                               "separate" (a web process per view, acceleration on)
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

#include "webview/gtk/driver/gtk_driver.h"
#include "webview/gtk/gtk_backend.h"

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

// Proportional set size of this process and all its descendants, in KiB.
std::pair<long, int> tree_pss_kib() {
    std::map<int, int> parent;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            int pid = std::atoi(entry->d_name);
            if (pid <= 0)
                continue;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            auto close = line.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream rest(line.substr(close + 2));
            char state;
            int ppid = 0;
            rest >> state >> ppid;
            parent[pid] = ppid;
        }
        closedir(proc);
    }
    std::set<int> tree{getpid()};
    for (bool grew = true; grew;) {
        grew = false;
        for (auto [pid, ppid] : parent) {
            if (tree.count(ppid) && tree.insert(pid).second)
                grew = true;
        }
    }
    long total = 0;
    for (int pid : tree) {
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string key;
        long value = 0;
        while (rollup >> key) {
            if (key == "Pss:") {
                rollup >> value;
                total += value;
                break;
            }
        }
    }
    return {total, int(tree.size())};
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

int run_model(const std::string& model) {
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
    // Let the web processes settle before measuring memory.
    auto settle = Clock::now() + std::chrono::seconds(2);
    pump_until([&] { return Clock::now() > settle; });
    auto [pss, processes] = tree_pss_kib();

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
    double median = gaps.size() == 200 ? gaps[100] : -1;

    std::printf(
        "%-9s accel=%-3s  first page %7.1f ms after main()  PSS %7.1f MiB in %d processes  "
        "bridge round trip median %.3f ms over 200\n",
        model.c_str(), model == "shared" ? "off" : "on", first_load_ms.value_or(-1), pss / 1024.0,
        processes, median);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--model")
        return run_model(argv[2]);
    int failures = 0;
    for (const char* model : {"shared", "separate"}) {
        std::string command = std::string("'") + argv[0] + "' --model " + model;
        std::fflush(stdout);
        failures += std::system(command.c_str()) != 0;
    }
    return failures == 0 ? 0 : 1;
}
