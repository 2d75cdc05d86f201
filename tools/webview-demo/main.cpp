// webview-demo [--ready-file PATH] [--data-dir PATH]
// Shows three windows side by side; each page greets native code, reports a failing command and
// the bridge's round trip, and lists the events native code sends it every second. With
// --ready-file the file is written once every page has finished its checks.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "demo_page.h"
#include "webview/gtk/gtk_backend.h"

using namespace vpn::webview;

int main(int argc, char** argv) {
    std::string ready_file;
    gtk::GtkOptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--ready-file")
            ready_file = argv[i + 1];
        else if (flag == "--data-dir")
            options.data_dir = argv[i + 1];
    }
    auto ready = std::make_shared<std::atomic<int>>(0);
    Handlers handlers;
    handlers.command = [ready, ready_file](App&, Invocation call) {
        if (call.command == "greet") {
            auto url = call.caller ? call.caller->current_url().value_or("") : "";
            call.resolver.resolve(Json{{"window", call.caller ? call.caller->label() : ""},
                                       {"url", url},
                                       {"args", call.args}});
            return true;
        }
        if (call.command == "fail") {
            call.resolver.reject("boom: command failed on purpose");
            return true;
        }
        if (call.command == "ready") {
            call.resolver.resolve(nullptr);
            if (++*ready == 3 && !ready_file.empty())
                std::ofstream(ready_file) << "ready\n";
            return true;
        }
        return false;
    };
    handlers.setup = [](App& app) -> vpn::Result<void> {
        int x = 20;
        for (auto& window : app.windows()) {
            (void)window->set_position(x, 40);
            x += 440;
        }
        return vpn::ok();
    };
    auto runtime = gtk::build_gtk_runtime(demo::demo_config(), handlers, std::move(options));
    if (runtime.is_error()) {
        std::fprintf(stderr, "webview-demo: %s\n", std::string(runtime.error().text()).c_str());
        return 1;
    }
    auto app = runtime.value()->handle();
    // Native code pushes an event to every window, hidden or not, once a second.
    std::thread([app, tick = 0]() mutable {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            if (!app->post_main([app, n = ++tick] { (void)app->emit_all("tick", Json{{"n", n}}); }))
                return;
        }
    }).detach();
    return runtime.value()->run({});
}
