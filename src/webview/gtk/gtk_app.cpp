/*
 * Runs the application side of the GTK backend: windows, trays, monitors and the web context that
 * serves the bundled assets. Work that touches GTK is wrapped in closures for run_main_sync, which
 * carries them to the main thread; posted work wakes the main loop through an idle source that
 * drains the queue. Such methods have two results, one for the trip and an `outcome` set inside
 * the closure. Shown flags and the primary scale are atomics, so they can be read without that
 * trip.
 */
#include "webview/gtk/gtk_app.h"

#include <cmath>

#include "webview/errors.h"

namespace vpn::webview::gtk {

namespace {

std::uint32_t to_physical(int logical, double scale) {
    // Negative lengths become 0 first, since the cast to unsigned would turn them into huge
    // values. A length of 101 at scale 1.5 is 151.5 and rounds to 152.
    return std::uint32_t(std::lround(std::max(0, logical) * scale));
}

}  // namespace

// Positions keep their sign, as a monitor can lie left of or above the origin: x -1920 with width
// 1920 at scale 2 gives -3840 and 3840.
Rect physical_rect(const GdkRectangle& r, double scale) {
    return Rect{std::int32_t(std::lround(r.x * scale)), std::int32_t(std::lround(r.y * scale)),
                to_physical(r.width, scale), to_physical(r.height, scale)};
}

Monitor monitor_facts(GdkMonitor* monitor) {
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    double scale = gdk_monitor_get_scale_factor(monitor);
    return Monitor{physical_rect(geometry, scale), physical_rect(work, scale), scale};
}

GtkApp::GtkApp(AppConfig config, Handlers handlers, GtkOptions options)
    : config_(std::move(config)), handlers_(std::move(handlers)), options_(std::move(options)) {
    queue_.on_posted = [] {
        // Default priority puts this ahead of ordinary idle work and GTK's redraws. No pointer to
        // the application is passed, because the source may fire after it is gone.
        g_idle_add_full(G_PRIORITY_DEFAULT, &GtkApp::drain_idle, nullptr, nullptr);
    };
    instance_ = this;
}

GtkApp::~GtkApp() {
    queue_.close();
    // A later application may be running already (tests build one after another, and the
    // last handle to an earlier one can go late); its queue must keep draining.
    if (instance_ == this) {
        instance_ = nullptr;
    }
}

// Looks up the current application when it fires, so a source left by a destroyed one finds null
// or its successor. Each post adds its own source, so this one is removed after a single run.
gboolean GtkApp::drain_idle(gpointer) {
    if (instance_) {
        instance_->queue_.drain();
    }
    return G_SOURCE_REMOVE;
}

Result<std::shared_ptr<Window>> GtkApp::build_window(const WindowDesc& desc,
                                                     std::optional<bool> shadow) {
    std::shared_ptr<Window> built;
    // The closure cannot return from the outer function, so its failure is kept here and checked
    // after the trip itself has succeeded.
    Result<void> outcome = ok();
    TRY(run_main_sync([&] {
        // Held from the lookup to the add, so two builds cannot both find the same label free.
        std::lock_guard lock(build_mutex_);
        if (window(desc.label)) {
            outcome = errors::window_exists;
            return;
        }
        WindowDesc effective = desc;
        // An explicit shadow argument wins over the description; without one the description's
        // value stays.
        effective.shadow = shadow.value_or(desc.shadow);
        auto window = std::make_shared<GtkWebWindow>(*this, effective);
        WebKitWebView* related = nullptr;
        // The first window in the table lends its view, so that WebKit can put the new view in the
        // same web process. The first window built has none to borrow and passes null.
        if (options_.shared_web_process) {
            for (auto& existing : windows()) {
                related = static_cast<GtkWebWindow&>(*existing).view_;
                break;
            }
        }
        window->create(related);
        // Added only after creation, so a lookup by label does not find a window without its
        // native parts.
        table_.add(desc.label, window);
        built = window;
    }));
    TRY(outcome);
    return built;
}

Result<void> GtkApp::emit_all(std::string_view event, const Json& payload) {
    return emit_chosen(event, payload, [](Window&, bool) { return true; });
}

Result<void> GtkApp::emit_chosen(std::string_view event, const Json& payload,
                                 const WindowChooser& choose) {
    // Encoded once, outside the main thread's closure, and reused for each window.
    const std::string message = GtkWebWindow::emit_message(event, payload);
    const auto targets = windows();
    Result<void> outcome = ok();
    // One trip to the main thread for all windows.
    TRY(run_main_sync([&] {
        for (const auto& target : targets) {
            auto& window = static_cast<GtkWebWindow&>(*target);
            // A window can lose its native part between the snapshot and this closure. That ends
            // the round with an error, and windows earlier in the list may already have the
            // message.
            if (!window.window_) {
                outcome = errors::window_not_found;
                return;
            }
            if (choose(window, gtk_widget_get_visible(window.window_))) {
                window.deliver(message);
            }
        }
    }));
    return outcome;
}

bool GtkApp::any_window_shown() const {
    for (const auto& window : windows()) {
        if (static_cast<GtkWebWindow&>(*window).shown_.load()) {
            return true;
        }
    }
    return false;
}

// --- tray ------------------------------------------------------------------------------------

Result<void> GtkApp::build_tray(const TrayDesc& desc) {
    Result<void> outcome = ok();
    TRY(run_main_sync([&] {
        if (trays_.count(desc.id)) {
            outcome = errors::tray_exists;
            return;
        }
        // The callbacks capture this application, so a tray must not outlive it. They test the
        // handler at click time, since calling an empty std::function throws.
        auto tray = StatusNotifierTray::create(
            desc, config_.identifier,
            [this](const TrayClick& click) {
                if (handlers_.tray_event) {
                    handlers_.tray_event(*this, click);
                }
            },
            [this](const std::string& item) {
                if (handlers_.menu_event) {
                    handlers_.menu_event(*this, item);
                }
            });
        if (tray.is_error()) {
            outcome = tray.error();
            return;
        }
        trays_.emplace(desc.id, tray.release_value());
    }));
    return outcome;
}

bool GtkApp::has_tray(std::string_view id) const {
    // Stays false if the trip to the main thread fails. The tray map is read there because it has
    // no lock of its own here; the const_cast is needed only to make the trip.
    bool found = false;
    (void)const_cast<GtkApp*>(this)->run_main_sync(
        [&] { found = trays_.count(std::string(id)) > 0; });
    return found;
}

bool GtkApp::tray_available() const {
    bool available = false;
    (void)const_cast<GtkApp*>(this)->run_main_sync([&] {
        // One tray with a host is enough. With no tray built there is nothing to ask, so the
        // presence of a watcher on the session decides instead.
        for (auto& [id, tray] : trays_) {
            available = available || tray->host_available();
        }
        if (trays_.empty()) {
            available = StatusNotifierTray::watcher_present();
        }
    });
    return available;
}

// Finds the tray and runs `body` on it, both on the main thread. The wait for the closure lets
// callers capture their locals by reference. The caller gets the trip's error, tray_not_found or
// the body's own result.
template <class F>
Result<void> GtkApp::with_tray(std::string_view id, F body) {
    Result<void> outcome = ok();
    TRY(run_main_sync([&] {
        auto it = trays_.find(std::string(id));
        outcome = it == trays_.end() ? Result<void>(errors::tray_not_found) : body(*it->second);
    }));
    return outcome;
}

Result<void> GtkApp::set_tray_icon(std::string_view id, const RgbaImage& icon) {
    return with_tray(id, [&](StatusNotifierTray& tray) { return tray.set_icon(icon); });
}

Result<void> GtkApp::set_tray_tooltip(std::string_view id, std::string tooltip) {
    return with_tray(id, [&](StatusNotifierTray& tray) { return tray.set_tooltip(tooltip); });
}

// Empty when the id is unknown, the trip fails or the tray has no rectangle to give.
std::optional<Rect> GtkApp::tray_rect(std::string_view id) {
    std::optional<Rect> rect;
    (void)with_tray(id, [&](StatusNotifierTray& tray) {
        rect = tray.last_rect();
        return ok();
    });
    return rect;
}

Result<void> GtkApp::set_menu_text(std::string_view item_id, std::string text) {
    // Starts as not found, and a tray that accepts the text turns it into success. The loop goes
    // on after a match, so an item id used in two trays changes in both.
    Result<void> outcome = errors::menu_item_not_found;
    TRY(run_main_sync([&] {
        for (auto& [id, tray] : trays_) {
            if (tray->set_menu_text(item_id, text).has_value()) {
                outcome = ok();
            }
        }
    }));
    return outcome;
}

// --- monitors --------------------------------------------------------------------------------

std::vector<Monitor> GtkApp::monitors() {
    std::vector<Monitor> result;
    (void)run_main_sync([&] {
        GdkDisplay* display = gdk_display_get_default();
        // Without a display the loop does not start and the list stays empty.
        for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
            result.push_back(monitor_facts(gdk_display_get_monitor(display, i)));
        }
    });
    return result;
}

std::optional<double> GtkApp::primary_monitor_scale() {
    // Reads the value stored by refresh_primary_scale; zero or less means that no scale is known.
    const double scale = primary_scale_.load();
    return scale > 0 ? std::optional(scale) : std::nullopt;
}

void GtkApp::watch_primary_scale() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) {
        return;
    }
    auto changed =
        +[](GObject*, gpointer self) { static_cast<GtkApp*>(self)->refresh_primary_scale(); };
    g_signal_connect(display, "monitor-added", G_CALLBACK(changed), this);
    g_signal_connect(display, "monitor-removed", G_CALLBACK(changed), this);
    g_signal_connect(gdk_display_get_default_screen(display), "monitors-changed",
                     G_CALLBACK(changed), this);
    // Fills the stored scale at once, so readers need not wait for a first change.
    refresh_primary_scale();
}

void GtkApp::refresh_primary_scale() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) {
        return;
    }
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GObject* monitor = G_OBJECT(gdk_display_get_monitor(display, i));
        // Refreshing happens repeatedly, so a monitor is connected only if it has no handler with
        // this application as its data; otherwise handlers would pile up.
        if (g_signal_handler_find(monitor, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this) ==
            0) {
            g_signal_connect(monitor, "notify::scale-factor",
                             G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                                 static_cast<GtkApp*>(self)->refresh_primary_scale();
                             }),
                             this);
        }
    }
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) {
        // GDK gives null when no primary monitor is configured, so the one at the origin stands
        // in, here and in primary_monitor.
        monitor = gdk_display_get_monitor_at_point(display, 0, 0);
    }
    primary_scale_.store(monitor ? double(gdk_monitor_get_scale_factor(monitor)) : -1);
}

// The handlers hold a raw pointer to this application, so they must be disconnected before it is
// destroyed. Matching by that pointer finds them without stored handler ids.
void GtkApp::unwatch_primary_scale() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) {
        return;
    }
    g_signal_handlers_disconnect_by_data(display, this);
    g_signal_handlers_disconnect_by_data(gdk_display_get_default_screen(display), this);
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GObject* monitor = G_OBJECT(gdk_display_get_monitor(display, i));
        g_signal_handlers_disconnect_by_data(monitor, this);
    }
}

std::optional<Monitor> GtkApp::primary_monitor() {
    std::optional<Monitor> result;
    (void)run_main_sync([&] {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) {
            return;
        }
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (!monitor) {
            monitor = gdk_display_get_monitor_at_point(display, 0, 0);
        }
        if (monitor) {
            result = monitor_facts(monitor);
        }
    });
    return result;
}

// --- web context ---------------------------------------------------------------------------

WebKitWebContext* GtkApp::context() {
    // Built on first use and then shared. Nothing locks this check, so it belongs on the main
    // thread.
    if (!context_) {
        create_context();
    }
    return context_;
}

namespace {

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<GtkApp*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    AssetResponse response = serve_asset(app->config_.assets, app->config_.csp, path ? path : "/");
    // Copies the body, because WebKit may read the stream after the local response is gone.
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* reply =
        webkit_uri_scheme_response_new(stream, gint64(response.body.size()));
    webkit_uri_scheme_response_set_status(reply, guint(response.status), response.reason.c_str());
    webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "null");
    // The reply takes over the headers, so they are not freed below, unlike the three objects
    // whose references are dropped there.
    webkit_uri_scheme_response_set_http_headers(reply, headers);
    webkit_uri_scheme_request_finish_with_response(request, reply);
    g_object_unref(reply);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

void GtkApp::create_context() {
    WebKitWebsiteDataManager* data = nullptr;
    // No data directory means a session kept in memory. Otherwise site data and cache go to
    // separate subfolders, "data" and "cache", below it.
    if (options_.data_dir.empty()) {
        data = webkit_website_data_manager_new_ephemeral();
    } else {
        auto base = (options_.data_dir / "data").string();
        auto cache = (options_.data_dir / "cache").string();
        data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                               "base-cache-directory", cache.c_str(), nullptr);
    }
    context_ = webkit_web_context_new_with_website_data_manager(data);
    // The context holds its own reference to the manager.
    g_object_unref(data);
    // This model turns off WebKit's caching, which suits assets the application serves itself.
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const char* scheme = config_.asset_scheme.c_str();
    // The handler gets a raw pointer to this application, which must therefore exist as long as
    // pages can request the scheme.
    webkit_web_context_register_uri_scheme(context_, scheme, serve_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Marked secure, the scheme's pages are not treated as insecure content; the CORS mark below
    // lets cross-origin requests to it be made at all.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
}

}  // namespace vpn::webview::gtk
