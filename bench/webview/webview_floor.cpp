// webview_floor: the floor under webview_bench's shared model. The same three windows load the
// same page on WebKitGTK alone (no framework, no bridge), with one shared web process and
// acceleration off, and print the same figures line. Needs a display: run under xvfb-run.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstring>
#include <optional>

#include "process_figures.h"
#include "webview_figures.h"

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point started_at = Clock::now();

std::optional<double> first_load_ms;
int loaded = 0;

constexpr char page[] =
    "<!doctype html><html><head><meta charset=utf-8>"
    "<script src=b.js></script></head><body><h1>bench</h1></body></html>";
constexpr char script[] = "window.benchReady = true;";

void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const bool is_script = path != nullptr && std::strcmp(path, "/b.js") == 0;
    const char* body = is_script ? script : page;
    GInputStream* stream =
        g_memory_input_stream_new_from_data(body, gssize(std::strlen(body)), nullptr);
    webkit_uri_scheme_request_finish(request, stream, gint64(std::strlen(body)),
                                     is_script ? "text/javascript" : "text/html");
    g_object_unref(stream);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) {
        return;
    }
    if (!first_load_ms) {
        first_load_ms =
            std::chrono::duration<double, std::milli>(Clock::now() - started_at).count();
    }
    ++loaded;
}

template <class F>
bool pump_until(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

}  // namespace

int main() {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "cannot open a display\n");
        return 1;
    }
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, "app", serve, nullptr, nullptr);
    WebKitWebView* first = nullptr;
    for (int i = 0; i < 3; ++i) {
        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        // Views related to the first share its web process.
        auto* view = WEBKIT_WEB_VIEW(first ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view",
                                                          first, "settings", settings, nullptr)
                                           : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                                          context, "settings", settings, nullptr));
        g_object_unref(settings);
        first = first ? first : view;
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 380, 440);
        gtk_widget_set_size_request(GTK_WIDGET(view), 380, 440);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show_all(window);
        webkit_web_view_load_uri(view, "app://localhost/index.html");
    }
    if (!pump_until([] { return loaded >= 3; })) {
        std::fprintf(stderr, "pages did not load\n");
        return 1;
    }
    // Settle as webview_bench does before reading memory; the timer wakes an idle loop.
    bool settled = false;
    g_timeout_add(
        2000,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &settled);
    pump_until([&] { return settled; });
    const auto [pss, processes] = vpn::bench::tree_pss_kib(getpid());
    vpn::bench::print_model_figures({"bare", *first_load_ms, pss / 1024.0, processes, -1}, false);
    return 0;
}
