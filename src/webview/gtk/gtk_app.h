#pragma once

// The GTK runtime's application and windows, shared by the backend's own files: the app with its
// web context (gtk_app.cpp), the windows (gtk_window.cpp, gtk_window_signals.cpp), the desktop
// services (gtk_desktop.cpp) and the main loop (gtk_runtime.cpp).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/completion.h"
#include "webview/app.h"
#include "webview/backend_app.h"
#include "webview/gtk/gtk_backend.h"
#include "webview/gtk/tray.h"

namespace vpn::webview::gtk {

class GtkApp;
// A caller waiting for its resize to reach the window; finished on the main thread.
using SizeWait = Completion<std::monostate>;

Rect physical_rect(const GdkRectangle& r, double scale);
Monitor monitor_facts(GdkMonitor* monitor);

class GtkWebWindow : public Window, public std::enable_shared_from_this<GtkWebWindow> {
public:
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
    // Hands the window's event to the application's handler (main thread).
    void dispatch(WindowEvent& event);

    GtkApp& app_;
    const std::string label_;
    WindowDesc desc_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    // Holds the view and the window's size.
    GtkWidget* box_ = nullptr;
    std::shared_ptr<SizeWait> size_wait_;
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

class GtkApp : public BackendApp, public DesktopServices {
public:
    GtkApp(AppConfig config, Handlers handlers, GtkOptions options);
    ~GtkApp() override;

    const AppConfig& config() const override { return config_; }
    Result<std::shared_ptr<Window>> build_window(const WindowDesc& desc,
                                                 std::optional<bool> shadow) override;
    Result<void> emit_all(std::string_view event, const Json& payload) override;
    Result<void> emit_chosen(std::string_view event, const Json& payload,
                             const WindowChooser& choose) override;
    bool any_window_shown() const override;

    Result<void> build_tray(const TrayDesc& desc) override;
    bool has_tray(std::string_view id) const override;
    bool tray_available() const override;
    Result<void> set_tray_icon(std::string_view id, const RgbaImage& icon) override;
    Result<void> set_tray_tooltip(std::string_view id, std::string tooltip) override;
    std::optional<Rect> tray_rect(std::string_view id) override;
    Result<void> set_menu_text(std::string_view item_id, std::string text) override;

    std::vector<Monitor> monitors() override;
    std::optional<Monitor> primary_monitor() override;
    // Kept current by the display's signals, so that asking costs no trip to the main thread.
    std::optional<double> primary_monitor_scale() override;
    // Main thread: follows monitors coming and going and every monitor's scale.
    void watch_primary_scale();
    void unwatch_primary_scale();

    bool request_exit(int code) override;
    // Main thread: the run-event callback may hold the request back.
    void handle_exit_request(RunEvent event);
    // Termination signals become exit requests on the main thread, as the tray's quit is.
    void watch_termination_signals();
    [[noreturn]] void cleanup_and_exit(int code) override;
    DesktopServices& services() override { return *this; }

    Result<void> reveal_file(std::string_view path) override;
    Result<std::optional<std::string>> save_file_dialog(Window* parent, std::string title,
                                                        std::string suggested_name,
                                                        std::vector<FileFilter> filters) override;

    // Called on the main thread by the windows.
    void remove_window(const std::string& label) { table_.remove(label); }
    std::shared_ptr<GtkWebWindow> find(std::string_view label) const {
        return std::static_pointer_cast<GtkWebWindow>(table_.find(label));
    }

    WebKitWebContext* context();

    // Runs the loop until an exit request is let through; the exit code.
    int run(std::function<void(App&, RunEvent&)> on_run_event);
    // Main thread, once the loop has ended: stops the signal watch and the queue, and destroys
    // the trays, the windows and the web context.
    void shutdown();

    AppConfig config_;
    Handlers handlers_;
    GtkOptions options_;
    // The primary monitor's scale, or -1 when there is none.
    std::atomic<double> primary_scale_{-1};

private:
    static gboolean drain_idle(gpointer);
    static gboolean on_termination_signal(gpointer data);
    void refresh_primary_scale();
    void create_context();
    template <class F>
    Result<void> with_tray(std::string_view id, F body);

    // The application whose queue the idle callback drains.
    static inline GtkApp* instance_ = nullptr;

    std::recursive_mutex build_mutex_;
    std::map<std::string, std::unique_ptr<StatusNotifierTray>> trays_;
    WebKitWebContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::function<void(App&, RunEvent&)> on_run_event_;
    std::optional<int> exit_code_;
    std::vector<guint> signal_sources_;
};

}  // namespace vpn::webview::gtk
