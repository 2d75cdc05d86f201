/*
 * Runs the application on GTK and WebKitGTK: one object owns the queue, the trays and the table of
 * windows, and each window pairs a GTK toplevel with a web view. Calls from other threads are
 * queued, drained by an idle callback on the main thread, and waited for when they need a result.
 * Page messages travel the other way: a WebKit signal parses them, a handler gets them with a
 * resolver, and the answer is posted back to the main thread. GTK must be initialised before
 * windows are built, and the runtime's destructor tears down widgets after the loop. Raw window
 * pointers given to signals are disconnected before the window object goes.
 */
#include "webview/gtk/gtk_backend.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/utsname.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/json_writer.h"
#include "webview/bootstrap.h"
#include "webview/errors.h"
#include "webview/gtk/context_menu.h"
#include "webview/gtk/fit_box.h"
#include "webview/gtk/native_handles.h"
#include "webview/gtk/tray.h"
#include "webview/main_queue.h"

namespace vpn::webview::gtk {

class GtkApp;

namespace {

// Clamps before converting, because a negative length would wrap in the unsigned result: -5 gives
// 0, while 100 at scale 2 gives 200.
std::uint32_t to_physical(int logical, double scale) {
    return std::uint32_t(std::lround(std::max(0, logical) * scale));
}

// Positions keep their sign, since a monitor can lie left of or above the origin: x = -10 at scale
// 2 becomes -20. Sizes go through to_physical and cannot be negative.
Rect physical_rect(const GdkRectangle& r, double scale) {
    return Rect{std::int32_t(std::lround(r.x * scale)), std::int32_t(std::lround(r.y * scale)),
                to_physical(r.width, scale), to_physical(r.height, scale)};
}

// GDK reports both rectangles in application pixels, so each is multiplied by this monitor's own
// scale: 1920x1080 at scale 2 is reported as 3840x2160. The work area is the geometry less panels
// and docks.
Monitor monitor_facts(GdkMonitor* monitor) {
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    double scale = gdk_monitor_get_scale_factor(monitor);
    return Monitor{physical_rect(geometry, scale), physical_rect(work, scale), scale};
}

// Replies to the page from the main thread only; the last owner may be any thread.
struct PendingReply {
    // A reference of our own, taken in the constructor and given back by the destructor's idle
    // callback.
    WebKitScriptMessageReply* reply;
    PendingReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
    // The raw reply travels as the callback's data because this object no longer exists when the
    // idle callback runs. g_idle_add may be called from any thread, which is what moves the unref
    // to the main one.
    ~PendingReply() {
        g_idle_add(
            [](gpointer data) -> gboolean {
                webkit_script_message_reply_unref(static_cast<WebKitScriptMessageReply*>(data));
                return G_SOURCE_REMOVE;
            },
            reply);
    }
};

// How long a resize may take to reach the screen. A window manager may refuse or alter a size;
// the caller then reads back what the window really got.
constexpr std::chrono::seconds size_settle_limit{2};

// A caller waiting for its resize to reach the window. Signalled on the main thread.
class SizeWait {
public:
    // The flag is set under the lock and the notification sent after it, so a woken thread does
    // not run straight into a held mutex. Calling it again changes nothing.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_changed_.notify_all();
    }
    // The predicate covers a finish that came before the wait as well as spurious wakeups. A
    // timeout is not reported: the caller goes on in the same way whether or not the size was
    // reached.
    void wait(std::chrono::steady_clock::duration limit) {
        std::unique_lock lock(mutex_);
        done_changed_.wait_for(lock, limit, [this] { return done_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable done_changed_;
    // Goes to true once and is not reset, so each resize or show needs an object of its own.
    bool done_ = false;
};

}  // namespace

// One toplevel with its web view. The Window overrides that touch widgets run through on_main and
// so may be called from other threads; the helpers and the widget pointers belong to the main
// thread. The application's table holds a shared owner, while GTK and WebKit signals carry a plain
// pointer to the object.
class GtkWebWindow : public Window, public std::enable_shared_from_this<GtkWebWindow> {
public:
    // label_ is declared before desc_ and so is initialised first, while desc still holds its
    // label; with the members swapped, the label would be read from a moved-from description.
    GtkWebWindow(GtkApp& app, WindowDesc desc)
        : app_(app), label_(desc.label), desc_(std::move(desc)) {}
    ~GtkWebWindow() override;

    const std::string& label() const override { return label_; }
    Result<Rect> outer_rect() override;
    Result<Rect> inner_rect() override;
    Result<double> scale_factor() override;
    Result<std::optional<Monitor>> current_monitor() override;
    Result<bool> is_visible() override;
    Result<bool> is_decorated() override;
    Result<bool> is_focused() override;
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> focus() override;
    Result<void> unminimize() override;
    Result<void> center() override;
    Result<void> set_title(std::string title) override;
    Result<void> set_decorations(bool on) override;
    Result<void> set_shadow(bool) override;
    Result<void> set_size_logical(double width, double height) override;
    Result<void> set_position(std::int32_t x, std::int32_t y) override;
    Result<void> set_round_region(std::uint32_t width, std::uint32_t height,
                                  std::int32_t radius) override;
    Result<std::string> current_url() override;
    Result<void> reload() override;
    Result<void> emit(std::string_view event, const Json& payload) override;

    // The text `emit` hands to the page, and its delivery (main thread, widgets present).
    static std::string emit_message(std::string_view event, const Json& payload);
    void deliver(const std::string& message);

    void create(WebKitWebView* related);
    void destroy_widgets();
    // Ends the wait of the last resize or show once the window is on screen at its size and the
    // view has it too, is hidden (it maps at that size) or gone (main thread).
    void check_size_settled();
    // Makes `wait` (may be null) the one ended by check_size_settled, ending any earlier one.
    void await_size(std::shared_ptr<SizeWait> wait);

    GtkApp& app_;
    // Constant after construction, so it is read without a lock. It is also the key under which
    // signal handlers find the shared owner in the application's table.
    const std::string label_;
    // What create builds from. Later setters change the widgets and leave this as it was.
    WindowDesc desc_;
    // Holds a reference taken in create. Null before create and after the window is closed or
    // destroyed, which on_main tests ahead of each body.
    GtkWidget* window_ = nullptr;
    // Borrowed: the box owns the view. Set to null together with window_, so code that has checked
    // window_ may use it.
    WebKitWebView* view_ = nullptr;
    // Owned separately from the widgets. When the user closes the window it stays until the
    // destructor or destroy_widgets lets it go.
    WebKitUserContentManager* content_ = nullptr;
    // Holds the view and the window's size.
    GtkWidget* box_ = nullptr;
    // At most one waiter at a time, touched on the main thread; the waiting thread keeps its own
    // share of the object.
    std::shared_ptr<SizeWait> size_wait_;
    // The size last asked for, in logical pixels, against which check_size_settled compares the
    // window and the view.
    int wanted_width_ = 0;
    int wanted_height_ = 0;
    // The frame the window manager said it will draw, while the window is not mapped.
    std::optional<GtkBorder> expected_frame_;

    // The window's frame: the real one while mapped, else the one the window manager will draw
    // (main thread).
    GtkBorder frame();
    // X11 cannot focus an unmapped window; the focus request waits for the map.
    bool focus_on_map_ = false;
    // Shown or being shown; read from any thread. Set before the Showing event, and kept equal
    // to the widget's visibility by its notify::visible signal.
    std::atomic<bool> shown_{false};

    // Needs window_ to be present. An unmapped window is shown and the request remembered; on_map
    // then clears the flag and presents it.
    void present_now() {
        if (gtk_widget_get_mapped(window_)) {
            gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
        } else {
            focus_on_map_ = true;
            gtk_widget_show(window_);
        }
    }

private:
    // Runs `body` on the main thread; fails when the window is gone or the loop has ended.
    template <class T>
    Result<T> on_main(std::function<Result<T>()> body);
};

// The application: window table, trays, web context, main loop and shell services. The window
// table has a mutex because it is read from other threads; trays, context and loop have none and
// are used on the main thread.
class GtkApp : public App, public ShellServices {
public:
    GtkApp(AppConfig config, Handlers handlers, GtkOptions options)
        : config_(std::move(config)), handlers_(std::move(handlers)), options_(std::move(options)) {
        // A post may come from another thread, and g_idle_add_full is callable there. The default
        // priority puts queued work ahead of GTK's layout and redraw, so a busy page does not hold
        // it back.
        queue_.on_posted = [] {
            g_idle_add_full(G_PRIORITY_DEFAULT, &GtkApp::drain_idle, nullptr, nullptr);
        };
        // The newest application takes over the idle callback and the termination signals, both of
        // which find it through this pointer.
        instance_ = this;
    }
    ~GtkApp() override {
        // Closed first, so that the queue takes no more work for an object that is going away.
        queue_.close();
        // A later application may be running already (tests build one after another, and the
        // last handle to an earlier one can go late); its queue must keep draining.
        if (instance_ == this) {
            instance_ = nullptr;
        }
    }

    // Looks the application up through instance_ instead of carrying a pointer, because an idle
    // source can outlive the application that added it. With none left, the source just removes
    // itself.
    static gboolean drain_idle(gpointer) {
        if (instance_) {
            instance_->queue_.drain();
        }
        return G_SOURCE_REMOVE;
    }

    const AppConfig& config() const override { return config_; }

    // Returns an owner, not a reference into the table, so the window stays alive after the lock
    // is released even if it is removed meanwhile.
    std::shared_ptr<Window> window(std::string_view label) const override {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second;
    }
    // A snapshot in order of creation; walking the map alone would give the labels' alphabetical
    // order. Callers go through it without the lock and may therefore call handlers that look
    // windows up again.
    std::vector<std::shared_ptr<Window>> windows() const override {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<Window>> result;
        for (const auto& label : order_) {
            if (auto it = windows_.find(label); it != windows_.end()) {
                result.push_back(it->second);
            }
        }
        return result;
    }

    // Two kinds of failure meet here: TRY passes on that the task could not be run, while outcome
    // carries what went wrong inside it. The references captured by the task stay valid because
    // the call waits for it.
    Result<std::shared_ptr<Window>> build_window(const WindowDesc& desc,
                                                 std::optional<bool> shadow) override {
        std::shared_ptr<Window> built;
        Result<void> outcome = ok();
        TRY(run_main_sync([&] {
            // Recursive, so a build started from within another one on the same thread does not
            // deadlock.
            std::lock_guard lock(build_mutex_);
            // Checked before a widget exists, so a duplicate label leaves nothing to undo.
            if (window(desc.label)) {
                outcome = errors::window_exists;
                return;
            }
            WindowDesc effective = desc;
            // The caller's shadow choice, when given, wins over the description's own.
            effective.shadow = shadow.value_or(desc.shadow);
            auto window = std::make_shared<GtkWebWindow>(*this, effective);
            WebKitWebView* related = nullptr;
            if (options_.shared_web_process) {
                // The oldest window lends its web process. With no window yet, related stays null
                // and create falls back to the application's web context.
                for (auto& existing : windows()) {
                    related = static_cast<GtkWebWindow&>(*existing).view_;
                    break;
                }
            }
            window->create(related);
            {
                // The window enters the table after create, so signals raised during create find
                // no entry and reach no handler. The lock covers just the insertion: it is not
                // recursive, and those handlers take it in find.
                std::lock_guard table_lock(mutex_);
                windows_.emplace(desc.label, window);
                order_.push_back(desc.label);
            }
            built = window;
        }));
        TRY(outcome);
        return built;
    }

    Result<void> emit_all(std::string_view event, const Json& payload) override {
        return emit_chosen(event, payload, [](Window&, bool) { return true; });
    }

    // The message is formatted once, on the calling thread, and the same text goes to each chosen
    // window. A window that closed after the snapshot ends the round with window_not_found; those
    // before it in creation order have been served by then.
    Result<void> emit_chosen(std::string_view event, const Json& payload,
                             const WindowChooser& choose) override {
        const std::string message = GtkWebWindow::emit_message(event, payload);
        const auto targets = windows();
        Result<void> outcome = ok();
        // One trip to the main thread for all windows.
        TRY(run_main_sync([&] {
            for (const auto& target : targets) {
                auto& window = static_cast<GtkWebWindow&>(*target);
                if (!window.window_) {
                    outcome = errors::window_not_found;
                    return;
                }
                // The chooser runs on the main thread and is told the widget's visibility at this
                // moment, not the shown_ flag.
                if (choose(window, gtk_widget_get_visible(window.window_))) {
                    window.deliver(message);
                }
            }
        }));
        return outcome;
    }

    // Reads the atomic flags from a snapshot of the table, so it needs no trip to the main thread
    // and does not wait for a busy loop. A window counts from just before its Showing event.
    bool any_window_shown() const override {
        for (const auto& window : windows()) {
            if (static_cast<GtkWebWindow&>(*window).shown_.load()) {
                return true;
            }
        }
        return false;
    }

    // The callbacks hold a plain pointer to the application, which works because the application
    // owns the trays and clears them in shutdown. A second tray under the same id is refused
    // before one is created.
    Result<void> build_tray(const TrayDesc& desc) override {
        Result<void> outcome = ok();
        TRY(run_main_sync([&] {
            if (trays_.count(desc.id)) {
                outcome = errors::tray_exists;
                return;
            }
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
    bool has_tray(std::string_view id) const override {
        // trays_ has no mutex: being read on the main thread is what protects it, even for this
        // const query. When the task cannot be run, the answer stays false.
        bool found = false;
        (void)const_cast<GtkApp*>(this)->run_main_sync(
            [&] { found = trays_.count(std::string(id)) > 0; });
        return found;
    }
    // With trays present, one whose host is available is enough. With none, the question becomes
    // whether a watcher is present at all, so a caller can ask before building its first tray.
    bool tray_available() const override {
        bool available = false;
        (void)const_cast<GtkApp*>(this)->run_main_sync([&] {
            for (auto& [id, tray] : trays_) {
                available = available || tray->host_available();
            }
            if (trays_.empty()) {
                available = StatusNotifierTray::watcher_present();
            }
        });
        return available;
    }
    // Looks the tray up and runs the body on the main thread, so the reference handed over cannot
    // be removed by another task meanwhile. An unknown id gives tray_not_found and the body is not
    // run.
    template <class F>
    Result<void> with_tray(std::string_view id, F body) {
        Result<void> outcome = ok();
        TRY(run_main_sync([&] {
            auto it = trays_.find(std::string(id));
            outcome = it == trays_.end() ? Result<void>(errors::tray_not_found) : body(*it->second);
        }));
        return outcome;
    }
    Result<void> set_tray_icon(std::string_view id, const RgbaImage& icon) override {
        return with_tray(id, [&](StatusNotifierTray& tray) { return tray.set_icon(icon); });
    }
    Result<void> set_tray_tooltip(std::string_view id, std::string tooltip) override {
        return with_tray(id, [&](StatusNotifierTray& tray) { return tray.set_tooltip(tooltip); });
    }
    // Folds three cases into an empty result: an unknown id, a task that could not be run, and a
    // tray that has no rectangle to give.
    std::optional<Rect> tray_rect(std::string_view id) override {
        std::optional<Rect> rect;
        (void)with_tray(id, [&](StatusNotifierTray& tray) {
            rect = tray.last_rect();
            return ok();
        });
        return rect;
    }
    Result<void> set_menu_text(std::string_view item_id, std::string text) override {
        // Starts as a failure and turns to success when a tray accepts the text. The loop does not
        // stop there, so an item id present in several trays is changed in each.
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

    // Without a display the loop does not start and the list is empty; the same happens when the
    // main thread cannot be reached.
    std::vector<Monitor> monitors() override {
        std::vector<Monitor> result;
        (void)run_main_sync([&] {
            GdkDisplay* display = gdk_display_get_default();
            for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
                result.push_back(monitor_facts(gdk_display_get_monitor(display, i)));
            }
        });
        return result;
    }
    // Kept current by the display's signals, so that asking costs no trip to the main thread.
    std::optional<double> primary_monitor_scale() override {
        // The stored -1 stands for "no monitor" and becomes an empty result here, so callers do
        // not see it as a scale.
        const double scale = primary_scale_.load();
        return scale > 0 ? std::optional(scale) : std::nullopt;
    }

    // Main thread: follows monitors coming and going and every monitor's scale.
    void watch_primary_scale() {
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
        // The first call fills in the scale and also attaches to the monitors that are already
        // there.
        refresh_primary_scale();
    }
    void refresh_primary_scale() {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) {
            return;
        }
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GObject* monitor = G_OBJECT(gdk_display_get_monitor(display, i));
            // Looks for a handler already carrying this object as its data. This function runs
            // again on each change, and without the test a monitor would gain one more handler
            // every time.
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
        // Some displays name no primary monitor; the one at the desktop's origin then takes its
        // place, as in primary_monitor.
        if (!monitor) {
            monitor = gdk_display_get_monitor_at_point(display, 0, 0);
        }
        primary_scale_.store(monitor ? double(gdk_monitor_get_scale_factor(monitor)) : -1);
    }
    void unwatch_primary_scale() {
        // The display, its screen and its monitors belong to GDK and outlive the application, so
        // their handlers must be gone before the pointer they carry is stale. Matching by data
        // removes them without stored handler ids.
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

    // Facts about the monitor come from the main thread; empty when there is no display, no
    // monitor or no running queue.
    std::optional<Monitor> primary_monitor() override {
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

    // Returns whether the request was queued, not whether the program will end: the run-event
    // callback decides that later, in handle_exit_request.
    bool request_exit(int code) override {
        return post_main([this, code] {
            handle_exit_request(RunEvent{RunEvent::Kind::ExitRequested, code});
        });
    }
    // Main thread: the run-event callback may hold the request back.
    void handle_exit_request(RunEvent event) {
        // The callback gets our own copy of the event by reference, and what it writes into
        // prevented is read right after.
        if (on_run_event_) {
            on_run_event_(*this, event);
        }
        // The first request let through fixes the exit code; later ones do not replace it. A
        // request without a code counts as 0.
        if (!event.prevented && !exit_code_) {
            exit_code_ = event.code.value_or(0);
            // There is no loop yet when the request comes during setup. The stored exit code is
            // then enough, as run skips the loop when it finds one.
            if (loop_) {
                g_main_loop_quit(loop_);
            }
        }
    }
    // Termination signals become exit requests on the main thread, as the tray's quit is; GLib's
    // own handler only marks the signal, so nothing unsafe runs inside it. A signal before the
    // loop runs waits for it.
    void watch_termination_signals() {
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
            // The signal number travels inside the pointer argument. The source ids are kept so
            // that shutdown can remove them.
            signal_sources_.push_back(
                g_unix_signal_add(signal, &GtkApp::on_termination_signal, GINT_TO_POINTER(signal)));
        }
    }
    static gboolean on_termination_signal(gpointer data) {
        if (instance_) {
            // The exit code is 0 for a signal as well; which signal it was goes in its own field,
            // so the callback can tell it from a quit by the user.
            RunEvent event{RunEvent::Kind::ExitRequested, 0};
            event.signal = GPOINTER_TO_INT(data);
            instance_->handle_exit_request(event);
        }
        // The source stays installed: if the callback holds this request back, the next signal is
        // heard too.
        return G_SOURCE_CONTINUE;
    }
    // Trays go first, on the main thread, so the icons leave the panel. A failure to get there is
    // ignored, since the process ends either way.
    [[noreturn]] void cleanup_and_exit(int code) override {
        (void)run_main_sync([this] { trays_.clear(); });
        // Other threads may still run (a host request, the journal writers): they must not meet
        // the static destructors.
        std::fflush(nullptr);
        // _Exit runs no exit handlers and need not flush stdio buffers, which is why they are
        // flushed just before.
        std::_Exit(code);
    }
    bool post_main(std::function<void()> task) override { return queue_.post(std::move(task)); }
    // Waits for the task, so lambdas passed here may capture locals by reference; those given to
    // post_main must own what they use.
    Result<void> run_main_sync(std::function<void()> task) override {
        return queue_.run_sync(std::move(task));
    }
    bool on_main_thread() const override { return queue_.on_main_thread(); }
    ShellServices& services() override { return *this; }

    Result<void> open_external(std::string_view target) override;
    Result<void> reveal_file(std::string_view path) override;
    Result<std::optional<std::string>> save_file_dialog(Window* parent, std::string title,
                                                        std::string suggested_name,
                                                        std::vector<FileFilter> filters) override;
    OsVersion os_version() override;

    // Called on the main thread by the windows.
    void remove_window(const std::string& label) {
        // The label leaves both containers under one lock, so windows() does not see one without
        // the other. Dropping the entry may release the last owner of the window.
        std::lock_guard lock(mutex_);
        windows_.erase(label);
        std::erase(order_, label);
    }
    // The same lookup as window(), but with the concrete type. Signal handlers use it to turn
    // their plain pointer into an owner that lasts through a callback.
    std::shared_ptr<GtkWebWindow> find(const std::string& label) {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second;
    }

    // Made on first use, so options and config are in place and an application without windows
    // creates no web context. The pointer is borrowed and stays valid until shutdown.
    WebKitWebContext* context() {
        if (!context_) {
            create_context();
        }
        return context_;
    }

    int run(std::function<void(App&, RunEvent&)> on_run_event) {
        on_run_event_ = std::move(on_run_event);
        // An exit let through during setup has already set the code; entering the loop then would
        // wait for a quit that had been given before.
        if (!exit_code_) {
            loop_ = g_main_loop_new(nullptr, FALSE);
            g_main_loop_run(loop_);
            g_main_loop_unref(loop_);
            // Cleared so that a later exit request does not call quit on a freed loop.
            loop_ = nullptr;
        }
        int code = exit_code_.value_or(0);
        // No loop drains the queue from here on, so it is closed before the Exit event goes out.
        // That event is an announcement: its prevented flag is not read.
        queue_.close();
        RunEvent exit{RunEvent::Kind::Exit, code};
        if (on_run_event_) {
            on_run_event_(*this, exit);
        }
        return code;
    }

    void shutdown() {
        // The signals' default actions come back with the last source.
        for (guint source : signal_sources_) {
            g_source_remove(source);
        }
        signal_sources_.clear();
        // May be the second close after run; it is the first when start-up failed and run was not
        // called.
        queue_.close();
        unwatch_primary_scale();
        trays_.clear();
        // The table is emptied under the lock and the widgets destroyed outside it, because code
        // reached from a window's destruction may look windows up and the mutex is not recursive.
        std::vector<std::shared_ptr<GtkWebWindow>> all;
        {
            std::lock_guard lock(mutex_);
            for (auto& [label, window] : windows_) {
                all.push_back(window);
            }
            windows_.clear();
            order_.clear();
        }
        for (auto& window : all) {
            // Widgets go now even if somebody still holds the window object; that holder is left
            // with a window whose pointers are null.
            window->destroy_widgets();
        }
        all.clear();
        // Follows the windows, so the views that use the context are destroyed first.
        if (context_) {
            g_object_unref(context_);
            context_ = nullptr;
        }
        // Runs what is pending without blocking. Replies and window destructors hand their last
        // unrefs to idle callbacks, and no loop will run those later.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    AppConfig config_;
    Handlers handlers_;
    GtkOptions options_;
    MainQueue queue_;
    static inline GtkApp* instance_ = nullptr;
    // The primary monitor's scale, or -1 when there is none.
    std::atomic<double> primary_scale_{-1};

private:
    void create_context();

    // Guards windows_ and order_, which change together. Mutable so that const lookups can lock
    // it.
    mutable std::mutex mutex_;
    std::recursive_mutex build_mutex_;
    // std::less<> lets a string_view be looked up without building a string.
    std::map<std::string, std::shared_ptr<GtkWebWindow>, std::less<>> windows_;
    // Labels in order of creation, which the sorted map does not keep.
    std::vector<std::string> order_;
    // Main thread alone; there is no lock for it.
    std::map<std::string, std::unique_ptr<StatusNotifierTray>> trays_;
    WebKitWebContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::function<void(App&, RunEvent&)> on_run_event_;
    // Empty until an exit request is let through, then fixed. Both handle_exit_request and run
    // test it.
    std::optional<int> exit_code_;
    std::vector<guint> signal_sources_;
};

namespace {

// WebKit calls this for each request to the asset scheme. The asset is looked up and answered in
// full before returning, with the status, type and headers that serve_asset chose.
void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<GtkApp*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    AssetResponse response = serve_asset(app->config_.assets, app->config_.csp, path ? path : "/");
    // g_bytes_new copies the body, which is needed because WebKit may read the stream after the
    // local response is gone.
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
    // The response takes over the headers, so they are not freed below; the reply, stream and
    // bytes are released because their users hold references of their own.
    webkit_uri_scheme_response_set_http_headers(reply, headers);
    webkit_uri_scheme_request_finish_with_response(request, reply);
    g_object_unref(reply);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

void GtkApp::create_context() {
    WebKitWebsiteDataManager* data = nullptr;
    // Without a data directory the site data lives in memory and ends with the context; otherwise
    // data and cache get separate folders below it.
    if (options_.data_dir.empty()) {
        data = webkit_website_data_manager_new_ephemeral();
    } else {
        auto base = (options_.data_dir / "data").string();
        auto cache = (options_.data_dir / "cache").string();
        data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                               "base-cache-directory", cache.c_str(), nullptr);
    }
    context_ = webkit_web_context_new_with_website_data_manager(data);
    // The context keeps its own reference to the data manager.
    g_object_unref(data);
    // This model keeps WebKit's caching to a minimum; the pages come from the application's own
    // assets through serve_scheme.
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const char* scheme = config_.asset_scheme.c_str();
    // The application is passed as a plain pointer, and shutdown releases the context while the
    // application is still alive.
    webkit_web_context_register_uri_scheme(context_, scheme, serve_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Secure makes the pages count as a secure context, so web features restricted to those work;
    // CORS-enabled lets scripts make cross-origin requests to the scheme. Both are set before a
    // view loads from it.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
}

// --- windows ---------------------------------------------------------------------------------

namespace {

std::string page_origin(const AppConfig& config) {
    return config.asset_scheme + "://localhost";
}

// Handles one call from the page. Returning TRUE tells WebKit that the reply is taken care of,
// either here or later through the resolver, so each path below leaves by TRUE.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* window = static_cast<GtkWebWindow*>(data);
    GtkApp& app = window->app_;
    g_autofree char* text = jsc_value_to_string(message);
    auto request = parse_bridge_request(text ? text : "");
    if (!request) {
        webkit_script_message_reply_return_error_message(reply, "malformed command message");
        return TRUE;
    }
    // The resolver may be kept and answered after this function returns, so the reply is
    // referenced beyond WebKit's own call.
    auto pending = std::make_shared<PendingReply>(reply);
    JSCContext* js = jsc_value_get_context(message);
    g_object_ref(js);
    // The script context must live until the answer is turned into a value. Like the reply, it is
    // released in an idle callback, because the resolver's last copy may die on another thread.
    std::shared_ptr<JSCContext> context(js, [](JSCContext* c) {
        g_idle_add(
            [](gpointer held) -> gboolean {
                g_object_unref(held);
                return G_SOURCE_REMOVE;
            },
            c);
    });
    // Copied out because the resolver outlives the parsed request.
    std::uint64_t id = request->id;
    // The answer may come after the app is gone; then it is dropped with the reply.
    std::weak_ptr<App> weak_app = app.weak_from_this();
    // The answer may come from another thread: the text is formatted there, and just the script
    // value and the reply are left to the main thread. The weak pointer keeps a slow command from
    // holding the application alive.
    Resolver resolver([weak_app, pending, context, id](Answer answer) {
        auto live_app = weak_app.lock();
        if (!live_app) {
            return;
        }
        std::string reply_text = format_bridge_reply(id, answer);
        live_app->post_main([pending, context, reply_text] {
            // Script values are created on the main thread, where the context is used.
            JSCValue* value = jsc_value_new_string(context.get(), reply_text.c_str());
            webkit_script_message_reply_return_value(pending->reply, value);
            g_object_unref(value);
        });
    });

    // Null when the window has left the table; the invocation carries it as it is.
    auto caller = app.find(window->label_);
    // Built-in window commands the page bootstrap uses.
    if (request->command == "__window_set_title") {
        Invocation call{request->command, request->args, caller, resolver};
        if (auto title = take_arg(call, "title", ArgKind::String)) {
            gtk_window_set_title(GTK_WINDOW(window->window_), title->get<std::string>().c_str());
            resolver.resolve(nullptr);
        }
        return TRUE;
    }
    if (request->command == "__window_start_drag") {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        // The message does not say where the pointer is, so its position is read from the seat in
        // root coordinates, as the window manager expects. Button 1 is the left one. Without a
        // pointer no drag starts, but the page still gets its answer.
        if (pointer) {
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            gtk_window_begin_move_drag(GTK_WINDOW(window->window_), 1, x, y, GDK_CURRENT_TIME);
        }
        resolver.resolve(nullptr);
        return TRUE;
    }
    std::string name = request->command;
    // The handler's return value says whether it knows the command. If it does not, or no handler
    // is set, the call is rejected with the command's name so the page's promise does not stay
    // open.
    bool known = app.handlers_.command &&
                 app.handlers_.command(
                     app, Invocation{request->command, std::move(request->args), caller, resolver});
    if (!known) {
        resolver.reject(unknown_command_prefix + name);
    }
    return TRUE;
}

// TRUE means the decision was made here; FALSE leaves it to WebKit, which lets the application's
// own pages and ordinary responses through.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto* window = static_cast<GtkWebWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        std::string prefix = window->app_.config_.asset_scheme + ":";
        // Only the app's own pages: links, dropped files and redirects elsewhere go nowhere.
        if (!uri || std::string_view(uri).substr(0, prefix.size()) != prefix) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

// The pages are an application, not documents: no back, reload or "open in new window" there.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
    return trim_context_menu(menu);
}

// A null view refuses the request for a new one, which covers scripts that try to open a window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<GtkWebWindow*>(data);
    if (event != WEBKIT_LOAD_FINISHED) {
        return;
    }
    // The lookup gives an owner that keeps the window alive while the handler runs, and nothing
    // when the window is no longer in the table. The other handlers that report to the application
    // do the same.
    if (auto self = window->app_.find(window->label_); self && window->app_.handlers_.page_load) {
        window->app_.handlers_.page_load(window->app_, *self);
    }
}

// FALSE on both ways out leaves WebKit's default handling of the failure in place; this function
// just reports it. The code is GLib's error code, or 0 without an error.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    auto* window = static_cast<GtkWebWindow*>(data);
    // A navigation we refused ourselves is not a failure of the page.
    if (error && error->domain == WEBKIT_POLICY_ERROR) {
        return FALSE;
    }
    if (auto self = window->app_.find(window->label_); self && window->app_.handlers_.health) {
        window->app_.handlers_.health(
            window->app_, *self,
            WebviewHealth{WebviewHealth::Kind::NavigationFailed, error ? error->code : 0});
    }
    return FALSE;
}

// WebKit numbers the reasons from 0, and adding 1 keeps them apart from "no code": a crash is
// reported as 1, an exceeded memory limit as 2.
void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* window = static_cast<GtkWebWindow*>(data);
    if (auto self = window->app_.find(window->label_); self && window->app_.handlers_.health) {
        window->app_.handlers_.health(
            window->app_, *self,
            WebviewHealth{WebviewHealth::Kind::ContentTerminated, std::int64_t(reason) + 1});
    }
}

// The event goes by reference so the handler can write an answer into it, as on_delete needs for
// close_prevented. It is dropped while the window is not in the table, which includes the time
// create is running.
void dispatch(GtkWebWindow* window, WindowEvent& event) {
    auto self = window->app_.find(window->label_);
    if (self && window->app_.handlers_.window_event) {
        window->app_.handlers_.window_event(window->app_, *self, event);
    }
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<GtkWebWindow*>(data);
    WindowEvent event{WindowEvent::Kind::CloseRequested};
    dispatch(window, event);
    // TRUE stops the close: GTK keeps the window and nothing here has been taken apart yet.
    if (event.close_prevented) {
        return TRUE;
    }
    // GTK destroys the widget after we return; our handlers must be gone by then, and our
    // reference is dropped once the destruction is over.
    GtkWidget* widget = window->window_;
    g_signal_handlers_disconnect_by_data(widget, window);
    if (window->view_) {
        g_signal_handlers_disconnect_by_data(window->view_, window);
    }
    window->window_ = nullptr;
    window->view_ = nullptr;
    window->box_ = nullptr;
    // With window_ null the wait counts as settled, so a thread blocked in show or a resize is
    // released instead of running into its time limit.
    window->check_size_settled();
    // Our reference has to outlast the destruction GTK performs after FALSE is returned; an idle
    // callback runs after that is over.
    g_idle_add(
        [](gpointer held) -> gboolean {
            g_object_unref(held);
            return G_SOURCE_REMOVE;
        },
        widget);
    window->app_.remove_window(window->label_);  // may release `window`
    return FALSE;
}

// GTK sends this for moves as well as resizes, and both go out as Resized. The waiter is released
// before the handler runs, so a slow handler does not delay it. FALSE lets GTK process the event
// itself.
gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* window = static_cast<GtkWebWindow*>(data);
    window->check_size_settled();
    WindowEvent event{WindowEvent::Kind::Resized};
    dispatch(window, event);
    return FALSE;
}

// The window can have its new size before the view has been laid out, so the configure check alone
// may come too early; this one follows the view.
void on_view_allocated(GtkWidget*, GdkRectangle*, gpointer data) {
    static_cast<GtkWebWindow*>(data)->check_size_settled();
}

// A window hidden during a wait will not reach its size on screen; the check sees that it is no
// longer visible and ends the wait.
gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkWebWindow*>(data)->check_size_settled();
    return FALSE;
}

// Serves both focus-in and focus-out; the event's own field tells which.
gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
    WindowEvent event{WindowEvent::Kind::FocusChanged, focus->in != 0};
    dispatch(static_cast<GtkWebWindow*>(data), event);
    return FALSE;
}

gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* window = static_cast<GtkWebWindow*>(data);
    // Cleared before presenting, so one focus request is honoured once and later maps do not take
    // the focus.
    if (window->focus_on_map_) {
        window->focus_on_map_ = false;
        gtk_window_present_with_time(GTK_WINDOW(widget), GDK_CURRENT_TIME);
    }
    window->check_size_settled();
    return FALSE;
}

// Covers visibility changes that do not come through show or hide, and sets the flag back when the
// window is hidden. Assigning to the atomic is what lets other threads read it.
void on_visible(GObject* widget, GParamSpec*, gpointer data) {
    static_cast<GtkWebWindow*>(data)->shown_ = gtk_widget_get_visible(GTK_WIDGET(widget));
}

void on_scale(GObject*, GParamSpec*, gpointer data) {
    WindowEvent event{WindowEvent::Kind::ScaleChanged};
    dispatch(static_cast<GtkWebWindow*>(data), event);
}

}  // namespace

// Builds in dependency order on the main thread: the content manager with its scripts, the view
// that takes it at construction, the toplevel and box, the signals, and last the page load. With
// related given, the view shares that view's web process.
void GtkWebWindow::create(WebKitWebView* related) {
    const AppConfig& config = app_.config_;
    content_ = webkit_user_content_manager_new();
    std::string allowed = page_origin(config) + "/*";
    const char* allow[] = {allowed.c_str(), nullptr};
    std::string page = page_bootstrap_script(label_);
    WebKitUserScript* page_script =
        webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    std::string bridge = bridge_world_script();
    WebKitUserScript* bridge_script = webkit_user_script_new_for_world(
        bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, allow, nullptr);
    // The bridge world first, so the page's calls find the relay listening.
    webkit_user_content_manager_add_script(content_, bridge_script);
    webkit_user_content_manager_add_script(content_, page_script);
    // The manager holds its own references to the scripts.
    webkit_user_script_unref(bridge_script);
    webkit_user_script_unref(page_script);
    // The handler's name is the signal's detail, so on_message hears this handler alone. It is
    // connected before the registration below, so no message can arrive unheard.
    std::string signal = std::string("script-message-with-reply-received::") + bridge_handler;
    g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_message), this);
    // Registered in the bridge's script world, not the page's, so page code has no direct access
    // to the handler and goes through the relay.
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, bridge_handler,
                                                                           bridge_world);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(
        settings, app_.options_.hardware_acceleration ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                      : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // A related view takes its web context from the other view, so no context is passed; the first
    // view gets the application's.
    if (related) {
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                             "user-content-manager", content_, "settings", settings,
                                             nullptr));
    } else {
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.context(),
                                             "user-content-manager", content_, "settings", settings,
                                             nullptr));
    }
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    // The context menu handler needs no window, so it carries no pointer that could go stale.
    g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_terminated), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // GTK keeps a reference of its own to a toplevel. This second one keeps window_ a valid
    // pointer until destroy_widgets, on_delete or the destructor gives it back.
    g_object_ref_sink(window_);
    GtkWindow* gw = GTK_WINDOW(window_);
    gtk_window_set_title(gw, desc_.title.c_str());
    gtk_window_set_resizable(gw, desc_.resizable);
    gtk_window_set_decorated(gw, desc_.decorations);
    gtk_window_set_keep_above(gw, desc_.always_on_top);
    gtk_window_set_skip_taskbar_hint(gw, desc_.skip_taskbar);
    gtk_window_set_skip_pager_hint(gw, desc_.skip_taskbar);
    gtk_window_set_deletable(gw, desc_.closable);
    gtk_window_set_accept_focus(gw, desc_.focus);
    if (desc_.all_workspaces) {
        gtk_window_stick(gw);
    }
    if (desc_.center) {
        gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    }
    if (desc_.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window_);
        // The visual has to be chosen before the window is realized. When the screen offers none
        // with alpha, the window carries on with the default one.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
            gtk_widget_set_visual(window_, visual);
        }
        // Stops GTK from painting the theme's background; the view's own background is cleared as
        // well, since it would otherwise cover the transparency.
        gtk_widget_set_app_paintable(window_, TRUE);
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    }
    if (app_.config_.default_icon.valid()) {
        const RgbaImage& icon = app_.config_.default_icon;
        // The pixels are tightly packed RGBA, so a row is four bytes per pixel: an icon 32 wide
        // has rows of 128 bytes. The bytes are copied, and the pixbuf holds them after both local
        // references are dropped.
        GBytes* bytes = g_bytes_new(icon.pixels.data(), icon.pixels.size());
        GdkPixbuf* pixbuf =
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                      int(icon.height), int(icon.width * 4));
        gtk_window_set_icon(gw, pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    }
    // Rounded to whole logical pixels. The box asks for this size on the window's behalf, which
    // also works for a window that is not resizable.
    wanted_width_ = int(std::lround(desc_.width));
    wanted_height_ = int(std::lround(desc_.height));
    box_ = fit_box_new(wanted_width_, wanted_height_);
    gtk_container_add(GTK_CONTAINER(box_), GTK_WIDGET(view_));
    gtk_container_add(GTK_CONTAINER(window_), box_);
    // The children are marked visible now, so showing the toplevel later brings up everything.
    gtk_widget_show(GTK_WIDGET(view_));
    gtk_widget_show(box_);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
    g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
    g_signal_connect(window_, "notify::visible", G_CALLBACK(on_visible), this);
    g_signal_connect(window_, "unmap-event", G_CALLBACK(on_unmap), this);
    // Connected after the default handler, so the view already has its new allocation when the
    // check reads it.
    g_signal_connect_after(view_, "size-allocate", G_CALLBACK(on_view_allocated), this);
    // Follows the connections above, so the first map is heard and on_visible sets shown_ for a
    // window that starts visible.
    if (desc_.visible) {
        gtk_widget_show(window_);
    }

    std::string url = page_origin(config) + "/" + desc_.url;
    webkit_web_view_load_uri(view_, url.c_str());
}

// Can be called repeatedly, as each part is skipped once its pointer is null. Signals are
// disconnected first, so the destruction does not call back into this object.
void GtkWebWindow::destroy_widgets() {
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        if (view_) {
            g_signal_handlers_disconnect_by_data(view_, this);
        }
        // Destroying releases GTK's reference and the children; the unref that follows gives back
        // the one taken in create.
        gtk_widget_destroy(window_);
        g_object_unref(window_);
        window_ = nullptr;
        view_ = nullptr;
        box_ = nullptr;
        check_size_settled();
    }
    // Outside the block above because a window closed by the user has no widgets left but still
    // owns its content manager.
    if (content_) {
        g_signal_handlers_disconnect_by_data(content_, this);
        g_object_unref(content_);
        content_ = nullptr;
    }
}

GtkWebWindow::~GtkWebWindow() {
    // Widgets belong to the main thread; the last owner may be elsewhere.
    if (window_ || content_) {
        // The idle callback runs after this object is gone, so it gets copies of the pointers and
        // takes over the references they stand for.
        struct Parts {
            GtkWidget* window;
            WebKitUserContentManager* content;
        };
        auto* parts = new Parts{window_, content_};
        if (window_) {
            // Done at once, not in the idle callback: until that runs, a signal would call a
            // handler with a pointer to a freed window.
            g_signal_handlers_disconnect_by_data(window_, this);
            if (view_) {
                g_signal_handlers_disconnect_by_data(view_, this);
            }
        }
        if (content_) {
            g_signal_handlers_disconnect_by_data(content_, this);
        }
        g_idle_add(
            [](gpointer data) -> gboolean {
                auto* held = static_cast<Parts*>(data);
                if (held->window) {
                    gtk_widget_destroy(held->window);
                    g_object_unref(held->window);
                }
                if (held->content) {
                    g_object_unref(held->content);
                }
                delete held;
                return G_SOURCE_REMOVE;
            },
            parts);
    }
}

// The bridge from other threads to the widgets. Checking window_ on the main thread, right before
// the body, lets the bodies use it without a test of their own, as closing happens on that thread
// too.
template <class T>
Result<T> GtkWebWindow::on_main(std::function<Result<T>()> body) {
    // Stays empty unless the task ran, which tells "the loop ended" apart from an error returned
    // by the body.
    std::optional<Result<T>> outcome;
    TRY(app_.run_main_sync([&] {
        if (!window_) {
            outcome = Result<T>(errors::window_not_found);
        } else {
            outcome = body();
        }
    }));
    if (!outcome) {
        return errors::loop_ended;
    }
    return std::move(*outcome);
}

namespace {
double scale_of(GtkWidget* widget) {
    return gtk_widget_get_scale_factor(widget);
}
}  // namespace

// In physical pixels, frame included. A mapped window has real extents to read. For a hidden one
// they are worked out: 800x600 with borders of 1 left, right and below and 30 on top gives 802x631
// at scale 1.
Result<Rect> GtkWebWindow::outer_rect() {
    return on_main<Rect>([&]() -> Result<Rect> {
        double s = scale_of(window_);
        GdkWindow* gdk = gtk_widget_get_window(window_);
        if (gdk && gtk_widget_get_mapped(window_)) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            return physical_rect(frame, s);
        }
        int x = 0, y = 0, w = 0, h = 0;
        gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
        gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
        // A hidden window's position is its frame's, its size the content's.
        const GtkBorder border = frame();
        return physical_rect(
            GdkRectangle{x, y, w + border.left + border.right, h + border.top + border.bottom}, s);
    });
}

// In physical pixels, content alone. While mapped, the position is the origin of the content on
// the desktop; otherwise it is the position GTK holds for the window.
Result<Rect> GtkWebWindow::inner_rect() {
    return on_main<Rect>([&]() -> Result<Rect> {
        double s = scale_of(window_);
        int x = 0, y = 0, w = 0, h = 0;
        GdkWindow* gdk = gtk_widget_get_window(window_);
        if (gdk && gtk_widget_get_mapped(window_)) {
            gdk_window_get_origin(gdk, &x, &y);
        } else {
            gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
        }
        gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
        return physical_rect(GdkRectangle{x, y, w, h}, s);
    });
}

Result<double> GtkWebWindow::scale_factor() {
    return on_main<double>([&]() -> Result<double> { return scale_of(window_); });
}

Result<std::optional<Monitor>> GtkWebWindow::current_monitor() {
    return on_main<std::optional<Monitor>>([&]() -> Result<std::optional<Monitor>> {
        GdkDisplay* display = gtk_widget_get_display(window_);
        GdkMonitor* monitor = nullptr;
        if (GdkWindow* gdk = gtk_widget_get_window(window_)) {
            monitor = gdk_display_get_monitor_at_window(display, gdk);
        }
        // A window that was not realized has no GDK window to ask about, so its stored position
        // picks the monitor. Finding none is a success with an empty value, not an error.
        if (!monitor) {
            int x = 0, y = 0;
            gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
            monitor = gdk_display_get_monitor_at_point(display, x, y);
        }
        if (!monitor) {
            return std::optional<Monitor>();
        }
        return std::optional<Monitor>(monitor_facts(monitor));
    });
}

// Visible means shown as far as GTK is concerned; a minimised window still counts.
Result<bool> GtkWebWindow::is_visible() {
    return on_main<bool>([&]() -> Result<bool> { return bool(gtk_widget_get_visible(window_)); });
}

Result<bool> GtkWebWindow::is_decorated() {
    return on_main<bool>(
        [&]() -> Result<bool> { return bool(gtk_window_get_decorated(GTK_WINDOW(window_))); });
}

Result<bool> GtkWebWindow::is_focused() {
    return on_main<bool>(
        [&]() -> Result<bool> { return bool(gtk_window_is_active(GTK_WINDOW(window_))); });
}

Result<void> GtkWebWindow::show() {
    // Returns once the window is on screen at its size, so that what the caller reads next is
    // what the user sees.
    auto wait = app_.on_main_thread() ? nullptr : std::make_shared<SizeWait>();
    TRY(on_main<void>([&]() -> Result<void> {
        // The Showing event goes out on the change from hidden to shown; calling show on a visible
        // window skips it.
        if (!gtk_widget_get_visible(window_)) {
            shown_ = true;
            // What the handler sends reaches the web process ahead of the map, and so before
            // the page's first frame as a shown page.
            WindowEvent event{WindowEvent::Kind::Showing};
            dispatch(this, event);
            // The handler may have closed the window, which sets window_ to null; on_main's check
            // was made before that.
            if (!window_) {
                return errors::window_not_found;
            }
        }
        gtk_widget_show(window_);
        // Has to follow the show: await_size checks at once, and a window that is still hidden
        // counts as settled, which would end the wait before the window appears.
        await_size(wait);
        return ok();
    }));
    if (wait)
        wait->wait(size_settle_limit);
    // Success even when the limit ran out; by then the window has been shown, if not at the size
    // wanted.
    return ok();
}

Result<void> GtkWebWindow::hide() {
    return on_main<void>([&]() -> Result<void> {
        gtk_widget_hide(window_);
        return ok();
    });
}

// Does not bring up a hidden window: that case succeeds without effect. One that is visible but
// not mapped yet gets the focus when it maps.
Result<void> GtkWebWindow::focus() {
    return on_main<void>([&]() -> Result<void> {
        if (gtk_widget_get_visible(window_)) {
            present_now();
        }
        return ok();
    });
}

Result<void> GtkWebWindow::unminimize() {
    return on_main<void>([&]() -> Result<void> {
        gtk_window_deiconify(GTK_WINDOW(window_));
        return ok();
    });
}

// Works in logical pixels throughout, so no scale is applied. Looks for the window's own monitor,
// then the primary one, then the one at the origin; with none it succeeds and moves nothing.
Result<void> GtkWebWindow::center() {
    return on_main<void>([&]() -> Result<void> {
        GdkDisplay* display = gtk_widget_get_display(window_);
        GdkMonitor* monitor = nullptr;
        if (GdkWindow* gdk = gtk_widget_get_window(window_)) {
            monitor = gdk_display_get_monitor_at_window(display, gdk);
        }
        if (!monitor) {
            monitor = gdk_display_get_primary_monitor(display);
        }
        if (!monitor) {
            monitor = gdk_display_get_monitor_at_point(display, 0, 0);
        }
        if (!monitor) {
            return ok();
        }
        // The work area leaves out panels, so the window is centred in the space it can use.
        GdkRectangle work;
        gdk_monitor_get_workarea(monitor, &work);
        int w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
        // The frame's top-left corner is the window's position.
        const GtkBorder border = frame();
        w += border.left + border.right;
        h += border.top + border.bottom;
        // For a work area of 1920x1053 starting at (0, 27) and a framed size of 802x631, x is
        // (1920 - 802) / 2 = 559 and y is 27 + (1053 - 631) / 2 = 238.
        gtk_window_move(GTK_WINDOW(window_), work.x + (work.width - w) / 2,
                        work.y + (work.height - h) / 2);
        return ok();
    });
}

Result<void> GtkWebWindow::set_title(std::string title) {
    return on_main<void>([&]() -> Result<void> {
        gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
        return ok();
    });
}

Result<void> GtkWebWindow::set_decorations(bool on) {
    return on_main<void>([&]() -> Result<void> {
        gtk_window_set_decorated(GTK_WINDOW(window_), on);
        // The stored frame answered for the old decoration; the next call of frame() finds out
        // again.
        expected_frame_.reset();
        return ok();
    });
}

// Still goes through on_main, so a closed window or an ended loop is reported as by the other
// setters.
Result<void> GtkWebWindow::set_shadow(bool) {
    // X11 desktops draw no shadows for undecorated windows: nothing to turn off.
    return on_main<void>([]() -> Result<void> { return ok(); });
}

Result<void> GtkWebWindow::set_size_logical(double width, double height) {
    // Written as a negated range so that NaN, which fails every comparison, is refused along with
    // infinities and sizes below 1 or from 100000 up.
    if (!(width >= 1 && height >= 1 && width < 1e5 && height < 1e5)) {
        return errors::invalid_size;
    }
    // The main thread cannot wait for the desktop: it is the one that hears the answer.
    auto wait = app_.on_main_thread() ? nullptr : std::make_shared<SizeWait>();
    TRY(on_main<void>([&]() -> Result<void> {
        const int w = int(std::lround(width)), h = int(std::lround(height));
        // A fixed-size window takes its child's size, so the box holding the view asks for it.
        fit_box_set_size(box_, w, h);
        gtk_window_resize(GTK_WINDOW(window_), w, h);
        // Set before await_size, which compares the window with these values straight away; the
        // old ones could end the wait at once.
        wanted_width_ = w;
        wanted_height_ = h;
        await_size(wait);
        return ok();
    }));
    if (wait)
        wait->wait(size_settle_limit);
    return ok();
}

namespace {

// Empty when the window manager has not set the property or it has another shape. ::Window is
// Xlib's id type, not the Window interface of this namespace.
std::optional<GtkBorder> read_frame_extents(Display* display, ::Window window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<GtkBorder> border;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_FRAME_EXTENTS", False), 0, 4,
                           False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data && format == 32 && count == 4) {
        // Xlib returns 32-bit properties as an array of long, which is eight bytes per item on
        // 64-bit systems. The order left, right, top, bottom is the same in the property and in
        // GtkBorder.
        auto* values = reinterpret_cast<long*>(data);
        border =
            GtkBorder{gint16(values[0]), gint16(values[1]), gint16(values[2]), gint16(values[3])};
    }
    // Xlib may allocate data even when the type or count is not the one expected, so it is freed
    // apart from the test above.
    if (data)
        XFree(data);
    return border;
}

// How long the window manager may take to say how large a frame it will draw.
constexpr std::chrono::milliseconds frame_answer_limit{500};

}  // namespace

// Tries the cheapest source first: measured while mapped, zero when undecorated, then the stored
// answer, and last a question to the window manager. That question can hold the main thread for up
// to half a second.
GtkBorder GtkWebWindow::frame() {
    GtkBorder none{0, 0, 0, 0};
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk && gtk_widget_get_mapped(window_)) {
        GdkRectangle outer;
        gdk_window_get_frame_extents(gdk, &outer);
        int x = 0, y = 0;
        gdk_window_get_origin(gdk, &x, &y);
        const int w = gdk_window_get_width(gdk), h = gdk_window_get_height(gdk);
        // Each side is the gap between the outer rectangle and the content. With outer x 100 and
        // width 802, and content at 101 with width 800, left is 101 - 100 = 1 and right is 100 +
        // 802 - 101 - 800 = 1.
        return GtkBorder{gint16(x - outer.x), gint16(outer.x + outer.width - x - w),
                         gint16(y - outer.y), gint16(outer.y + outer.height - y - h)};
    }
    if (!gtk_window_get_decorated(GTK_WINDOW(window_)))
        return none;
    if (expected_frame_)
        return *expected_frame_;
    // Before its first map only the window manager knows the frame; EWMH lets us ask it.
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkScreen* screen = gtk_widget_get_screen(window_);
    // Other display kinds, and window managers that do not know the request, would leave us
    // waiting for nothing, so they get a zero frame at once. It is not stored.
    if (!GDK_IS_X11_DISPLAY(display) ||
        !gdk_x11_screen_supports_net_wm_hint(
            screen, gdk_atom_intern_static_string("_NET_REQUEST_FRAME_EXTENTS")))
        return none;
    // Creates the X window without showing it: the request needs its id, and the answer is stored
    // on it as a property.
    gtk_widget_realize(window_);
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const ::Window xid = GDK_WINDOW_XID(gtk_widget_get_window(window_));
    // An earlier answer may still be on the window, in which case nothing is sent.
    std::optional<GtkBorder> found = read_frame_extents(x, xid);
    if (!found) {
        XEvent request{};
        request.xclient.type = ClientMessage;
        request.xclient.window = xid;
        request.xclient.message_type = XInternAtom(x, "_NET_REQUEST_FRAME_EXTENTS", False);
        request.xclient.format = 32;
        // EWMH sends such requests to the root window, with the window in question named in the
        // message; these two masks are how the window manager comes to receive them.
        XSendEvent(x, DefaultRootWindow(x), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &request);
        const auto deadline = std::chrono::steady_clock::now() + frame_answer_limit;
        for (;;) {
            // Pushes the request out and waits until the server has handled it. False keeps
            // incoming events in the queue, where GDK still finds them.
            XSync(x, False);
            found = read_frame_extents(x, xid);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (found || left.count() <= 0)
                break;
            // The answer is a property change on our window; wake for it or look again soon.
            pollfd ready{ConnectionNumber(x), POLLIN, 0};
            // Limited to 10 ms because the sync above may already have read the event into Xlib's
            // queue, leaving the socket quiet; the property is then looked at again instead of
            // sleeping out the deadline.
            poll(&ready, 1, int(std::min<std::int64_t>(left.count(), 10)));
        }
    }
    // A missing answer is stored as a zero frame, so the wait is not repeated by each later call.
    // set_decorations clears it.
    expected_frame_ = found.value_or(none);
    return *expected_frame_;
}

void GtkWebWindow::await_size(std::shared_ptr<SizeWait> wait) {
    // The earlier waiter's size has been replaced and may not come, so it is let go. A call from
    // the main thread passes null and has the same effect.
    if (size_wait_)
        size_wait_->finish();
    size_wait_ = std::move(wait);
    // The window may be at its size already, and then no further signal would come to end the
    // wait.
    check_size_settled();
}

void GtkWebWindow::check_size_settled() {
    if (!size_wait_)
        return;
    // A closed window has no widget to ask; settled is then true from the next line on.
    GdkWindow* gdk = window_ ? gtk_widget_get_window(window_) : nullptr;
    // A hidden window takes its size when it maps; a shown one is waited for until it has.
    bool settled = !window_ || !gtk_widget_get_visible(window_);
    if (!settled && gdk && gtk_widget_get_mapped(window_)) {
        GtkAllocation view{};
        gtk_widget_get_allocation(GTK_WIDGET(view_), &view);
        // The comparison is exact, in logical pixels on both sides. If the window manager grants
        // 799 where 800 was asked, this does not settle and the caller goes on when its time limit
        // ends.
        settled = gdk_window_get_width(gdk) == wanted_width_ &&
                  gdk_window_get_height(gdk) == wanted_height_ && view.width == wanted_width_ &&
                  view.height == wanted_height_;
    }
    if (settled) {
        size_wait_->finish();
        size_wait_.reset();
    }
}

// Takes physical pixels, as outer_rect reports them, and turns them back into GTK's logical ones:
// 301 at scale 2 is 150.5, which rounds to 151.
Result<void> GtkWebWindow::set_position(std::int32_t x, std::int32_t y) {
    return on_main<void>([&]() -> Result<void> {
        double s = scale_of(window_);
        gtk_window_move(GTK_WINDOW(window_), int(std::lround(x / s)), int(std::lround(y / s)));
        return ok();
    });
}

Result<void> GtkWebWindow::set_round_region(std::uint32_t width, std::uint32_t height,
                                            std::int32_t radius) {
    return on_main<void>([&]() -> Result<void> {
        double s = scale_of(window_);
        // The given radius is halved as well as scaled: 20 at scale 1 makes corners of 10. A
        // negative one becomes 0, which leaves a plain rectangle.
        int w = int(width / s), h = int(height / s), r = std::max(0, int(radius / s / 2));
        cairo_region_t* region = cairo_region_create();
        for (int row = 0; row < h; ++row) {
            // Inset of a quarter circle at this row; rows outside the corners are full width.
            int dy = row < r ? r - row : (row >= h - r ? row - (h - r - 1) : 0);
            // With r = 10, the top row has dy = 10 and is inset by 10; row 5 has dy = 5 and 10 -
            // sqrt(75), cut to 1; row 9 rounds down to 0. The bottom rows mirror this. The min
            // keeps the root's argument from going negative.
            int inset = dy > 0 ? int(r - std::sqrt(double(r * r - std::min(r * r, dy * dy)))) : 0;
            cairo_rectangle_int_t line{inset, row, std::max(0, w - 2 * inset), 1};
            cairo_region_union_rectangle(region, &line);
        }
        // The window keeps the shape, not our region, so the region is freed afterwards.
        gtk_widget_shape_combine_region(window_, region);
        cairo_region_destroy(region);
        return ok();
    });
}

Result<std::string> GtkWebWindow::current_url() {
    return on_main<std::string>([&]() -> Result<std::string> {
        // WebKit gives null when the view has no address yet, which is passed on as an empty
        // string.
        const char* uri = webkit_web_view_get_uri(view_);
        return std::string(uri ? uri : "");
    });
}

Result<void> GtkWebWindow::reload() {
    return on_main<void>([&]() -> Result<void> {
        webkit_web_view_reload(view_);
        return ok();
    });
}

// Builds one JSON object with the fields event and payload. It touches no widget, so emit and
// emit_chosen run it on the calling thread and spare the main one.
std::string GtkWebWindow::emit_message(std::string_view event, const Json& payload) {
    JsonWriter message;
    message.begin_object();
    message.string_field("event", event);
    message.value_field("payload", payload);
    message.end_object();
    return message.take();
}

void GtkWebWindow::deliver(const std::string& message) {
    GVariantBuilder builder;
    // The dictionary's keys become the function's parameter names, which is how the script below
    // can speak of text. No completion callback is passed, so a failure inside the page is not
    // reported back.
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "text", g_variant_new_string(message.c_str()));
    // The payload is an argument of a fixed function, never part of the script text.
    webkit_web_view_call_async_javascript_function(
        view_, "if (window.__nativeEmit) window.__nativeEmit(text);", -1,
        g_variant_builder_end(&builder), bridge_world, nullptr, nullptr, nullptr, nullptr);
}

Result<void> GtkWebWindow::emit(std::string_view event, const Json& payload) {
    const std::string text = emit_message(event, payload);
    return on_main<void>([&]() -> Result<void> {
        deliver(text);
        return ok();
    });
}

// --- shell services --------------------------------------------------------------------------

Result<void> GtkApp::open_external(std::string_view target) {
    std::string uri(target);
    if (!uri.empty() && uri.front() == '/') {
        g_autofree char* file_uri = g_filename_to_uri(uri.c_str(), nullptr, nullptr);
        if (!file_uri) {
            return errors::launch_failed;
        }
        uri = file_uri;
    }
    // What is left must name its scheme; something like "notes.txt" has none and fails here before
    // a launch is tried.
    g_autofree char* scheme = g_uri_parse_scheme(uri.c_str());
    if (!scheme) {
        return errors::launch_failed;
    }
    GError* error = nullptr;
    // GIO looks up the default handler and starts it with an argument vector; no shell.
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        g_clear_error(&error);
        return errors::launch_failed;
    }
    return ok();
}

// Asks the desktop's file manager over D-Bus to select the file, and opens the parent folder when
// that fails: for "/home/u/a.txt" that is "/home/u". A relative path cannot become a URI and fails
// at once.
Result<void> GtkApp::reveal_file(std::string_view path) {
    std::string file(path);
    g_autofree char* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    if (!uri) {
        return errors::launch_failed;
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus) {
        const char* uris[] = {uri, nullptr};
        // The call blocks this thread for up to two seconds. The flag keeps D-Bus from starting a
        // file manager for the sake of this call, so without a running one it fails and the folder
        // is opened instead.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
        g_object_unref(bus);
        if (reply) {
            g_variant_unref(reply);
            return ok();
        }
    }
    // Reached when there is no session bus or the call failed; the error is not passed on, since
    // the fallback's result is what counts.
    g_clear_error(&error);
    // No file manager service: open the folder instead.
    return open_external(std::filesystem::path(file).parent_path().string());
}

// The calling thread waits until the user closes the dialog. An empty value inside a success means
// it was cancelled; an error means the dialog could not be run.
Result<std::optional<std::string>> GtkApp::save_file_dialog(Window* parent, std::string title,
                                                            std::string suggested_name,
                                                            std::vector<FileFilter> filters) {
    std::optional<std::string> chosen;
    TRY(run_main_sync([&] {
        GtkWindow* owner = nullptr;
        if (parent) {
            // Looked up by label instead of cast, so a parent that has left the table gives a
            // dialog without an owner.
            if (auto window = find(parent->label())) {
                owner = GTK_WINDOW(window->window_);
            }
        }
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            title.c_str(), owner, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
        for (const FileFilter& wanted : filters) {
            // The chooser takes ownership of the floating filter.
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, wanted.name.c_str());
            // Extensions come without a dot: "txt" becomes the pattern "*.txt".
            for (const std::string& extension : wanted.extensions)
                gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
            gtk_file_chooser_add_filter(chooser, filter);
        }
        // Runs a nested main loop, so timers, signals and queued tasks go on while the dialog is
        // open, and window handlers can be called in the middle of this task.
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            g_autofree char* name = gtk_file_chooser_get_filename(chooser);
            if (name) {
                chosen = name;
            }
        }
        g_object_unref(dialog);
    }));
    return chosen;
}

OsVersion GtkApp::os_version() {
    // A version given in the options replaces what the system reports.
    if (options_.os_version) {
        return *options_.os_version;
    }
    OsVersion version;
    struct utsname name {};
    if (uname(&name) != 0) {
        return version;
    }
    // Reads the leading numbers: "6.8.0-45-generic" gives 6, 8 and 0, stopping at the dash. Parts
    // that are missing keep their initial values, and the text keeps the whole release.
    std::sscanf(name.release, "%u.%u.%u", &version.major, &version.minor, &version.build);
    version.text = std::string(name.sysname) + " " + name.release;
    return version;
}

// --- runtime ---------------------------------------------------------------------------------

namespace {

// Ties the application's teardown to the owner of the runtime. Others may still hold the
// application, so the destructor calls shutdown explicitly instead of relying on the last owner.
class GtkRuntime : public Runtime {
public:
    explicit GtkRuntime(std::shared_ptr<GtkApp> app) : app_(std::move(app)) {}
    ~GtkRuntime() override { app_->shutdown(); }
    App& app() override { return *app_; }
    int run(std::function<void(App&, RunEvent&)> on_run_event) override {
        return app_->run(std::move(on_run_event));
    }

private:
    std::shared_ptr<GtkApp> app_;
};

}  // namespace

Result<std::unique_ptr<Runtime>> build_gtk_runtime(AppConfig config, Handlers handlers,
                                                   GtkOptions options) {
    // GTK fails to initialise only when it cannot open a display.
    if (!gtk_init_check(nullptr, nullptr)) {
        return errors::no_display;
    }
    // Taken out first, because the options are moved into the application on the next line.
    auto instance = std::move(options.instance);
    auto app = std::make_shared<GtkApp>(std::move(config), std::move(handlers), std::move(options));
    // Made before the windows, so that when a step below fails, leaving this function destroys the
    // runtime and shuts down what was built so far.
    auto runtime = std::make_unique<GtkRuntime>(app);
    app->watch_primary_scale();
    app->watch_termination_signals();
    for (const auto& desc : app->config_.windows) {
        // Descriptions without the flag stay in the configuration and get no window here.
        if (desc.create) {
            TRY(app->build_window(desc, std::nullopt));
        }
    }
    if (instance) {
        // The application keeps the guard through manage, and the guard keeps the handler; an
        // owning pointer in the handler would close a circle and neither would be freed.
        std::weak_ptr<GtkApp> weak = app;
        auto guard = std::shared_ptr<InstanceGuard>(std::move(instance));
        app->manage(guard);
        guard->set_handler([weak](std::vector<std::string> args, std::string cwd) {
            auto live_app = weak.lock();
            if (!live_app) {
                return;
            }
            // Posted, so that second_instance runs on the main thread whichever thread the guard
            // calls from. The task owns the application and the moved arguments until it has run.
            live_app->post_main([live_app, args = std::move(args), cwd = std::move(cwd)]() mutable {
                if (live_app->handlers_.second_instance) {
                    live_app->handlers_.second_instance(*live_app, std::move(args), std::move(cwd));
                }
            });
        });
    }
    // Runs once the configured windows exist and before the loop does. A failure here undoes the
    // start through the runtime's destructor.
    if (app->handlers_.setup) {
        TRY(app->handlers_.setup(*app));
    }
    return std::unique_ptr<Runtime>(std::move(runtime));
}

// --- native handles ------------------------------------------------------------------------

WebKitWebView* native_web_view(Window& window) {
    // The cast relies on the windows of this backend being GtkWebWindow objects. The pointer is
    // borrowed and null once the window is closed, so it is for use on the main thread.
    return static_cast<GtkWebWindow&>(window).view_;
}

// Borrowed in the same way, and null for a window that has been closed.
GtkWindow* native_window(Window& window) {
    GtkWidget* widget = static_cast<GtkWebWindow&>(window).window_;
    return widget ? GTK_WINDOW(widget) : nullptr;
}

void present_now(Window& window) {
    auto& web = static_cast<GtkWebWindow&>(window);
    // The member function uses window_ unchecked, so a closed window is filtered out here and the
    // call does nothing.
    if (web.window_) {
        web.present_now();
    }
}

}  // namespace vpn::webview::gtk
