// webview_floor [--idle S] [--hold] [--page DIST]: the floor under webview_bench's shared model
// and under the client. The same three windows load the same page on WebKitGTK alone (no
// framework, no bridge), with one shared web process and acceleration off, and print the same
// figures: first page shown, memory by process and, with --idle, the wake-ups of S idle seconds by
// process and thread. With --page the windows load the client's built page from DIST instead, one
// surface each at the client's window sizes, as the page runs outside the client (its preview
// states, no bridge): what the page itself costs on WebKitGTK alone. With --hold it stays up, idle,
// after its figures until it is ended. Needs a display: run under xvfb-run.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// The built page's folder, with --page.
std::string page_dist;

const char* content_type(const std::string& path) {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
        {".png", "image/png"},  {".svg", "image/svg+xml"},  {".woff2", "font/woff2"},
    };
    for (const auto& [suffix, type] : types) {
        if (path.ends_with(suffix)) {
            return type;
        }
    }
    return "application/octet-stream";
}

void serve_page(WebKitURISchemeRequest* request) {
    const char* asked = webkit_uri_scheme_request_get_path(request);
    const std::string path =
        asked != nullptr && std::strcmp(asked, "/") != 0 ? asked : "/index.html";
    gchar* body = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (path.find("..") != std::string::npos ||
        !g_file_get_contents((page_dist + path).c_str(), &body, &size, &error)) {
        if (error == nullptr) {
            error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
        }
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(body, gssize(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, gint64(size), content_type(path));
    g_object_unref(stream);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    if (!page_dist.empty()) {
        serve_page(request);
        return;
    }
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

// Lets the loop run for `span`; a timer wakes an idle loop at the end.
void pump_for(std::chrono::milliseconds span) {
    bool over = false;
    g_timeout_add(
        guint(span.count()),
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &over);
    pump_until([&] { return over; },
               std::chrono::duration_cast<std::chrono::seconds>(span) + std::chrono::seconds(5));
}

// The first paint of each view, as its page reports it; nothing where it has not painted yet.
std::vector<std::optional<double>> first_paints(const std::vector<WebKitWebView*>& views) {
    struct Pending {
        std::optional<double> value;
        bool done = false;
    };
    std::vector<Pending> pending(views.size());
    for (std::size_t i = 0; i < views.size(); ++i) {
        webkit_web_view_call_async_javascript_function(
            views[i], vpn::bench::first_paint_body, -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* slot = static_cast<Pending*>(data);
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), result, nullptr);
                if (value != nullptr) {
                    if (jsc_value_is_number(value)) {
                        slot->value = jsc_value_to_double(value);
                    }
                    g_object_unref(value);
                }
                slot->done = true;
            },
            &pending[i]);
    }
    pump_until([&] {
        return std::all_of(pending.begin(), pending.end(), [](auto& p) { return p.done; });
    });
    std::vector<std::optional<double>> values;
    for (auto& p : pending) {
        values.push_back(p.value);
    }
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    int idle_seconds = 0;
    bool hold = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--idle") == 0 && i + 1 < argc) {
            idle_seconds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--hold") == 0) {
            hold = true;
        } else if (std::strcmp(argv[i], "--page") == 0 && i + 1 < argc) {
            page_dist = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--idle SECONDS] [--hold] [--page DIST]\n", argv[0]);
            return 2;
        }
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "cannot open a display\n");
        return 1;
    }
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, "app", serve, nullptr, nullptr);
    if (!page_dist.empty()) {
        // As the client registers its scheme: the page's module scripts need both.
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, "app");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
    }
    struct Surface {
        const char* address;
        int width;
        int height;
    };
    const Surface bare[] = {{"app://localhost/index.html", 380, 440},
                            {"app://localhost/index.html", 380, 440},
                            {"app://localhost/index.html", 380, 440}};
    const Surface ours[] = {{"app://localhost/index.html?surface=main", 380, 440},
                            {"app://localhost/index.html?surface=welcome", 480, 560},
                            {"app://localhost/index.html?surface=settings", 720, 420}};
    const Surface* surfaces = page_dist.empty() ? bare : ours;
    std::vector<WebKitWebView*> views;
    for (int i = 0; i < 3; ++i) {
        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        // Views related to the first share its web process.
        auto* view = WEBKIT_WEB_VIEW(
            views.empty() ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                         settings, nullptr)
                          : g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", views.front(),
                                         "settings", settings, nullptr));
        g_object_unref(settings);
        views.push_back(view);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), surfaces[i].width, surfaces[i].height);
        gtk_widget_set_size_request(GTK_WIDGET(view), surfaces[i].width, surfaces[i].height);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show_all(window);
        webkit_web_view_load_uri(view, surfaces[i].address);
    }
    if (!pump_until([] { return loaded >= 3; })) {
        std::fprintf(stderr, "pages did not load\n");
        return 1;
    }
    vpn::bench::ModelFigures figures;
    figures.model = page_dist.empty() ? "webkitgtk" : "webkit+ui";
    figures.first_page_ms = *first_load_ms;
    const auto paint_deadline = Clock::now() + std::chrono::seconds(20);
    while (figures.shown_at_ms < 0 && Clock::now() < paint_deadline) {
        for (const auto& paint : first_paints(views)) {
            if (paint && (figures.shown_at_ms < 0 || *paint < figures.shown_at_ms)) {
                figures.shown_at_ms = *paint;
            }
        }
        if (figures.shown_at_ms < 0) {
            pump_for(std::chrono::milliseconds(20));
        }
    }
    // Settle as webview_bench does before reading memory.
    pump_for(std::chrono::seconds(2));
    vpn::bench::read_memory(figures, getpid());
    vpn::bench::print_model_figures(figures, false);
    if (idle_seconds > 0) {
        vpn::bench::WakeupCounter counter(getpid());
        pump_for(std::chrono::seconds(idle_seconds));
        const auto total = counter.stop();
        vpn::bench::read_idle(figures, counter, total, idle_seconds);
    }
    vpn::bench::print_figures_record(figures);
    // Kept alive, idle, so that another bench can read its memory beside its own (until ended).
    while (hold) {
        g_main_context_iteration(nullptr, TRUE);
    }
    return 0;
}
