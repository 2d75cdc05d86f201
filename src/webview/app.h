#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "webview/assets.h"
#include "webview/bridge.h"
#include "webview/types.h"

namespace vpn::webview {

struct AppConfig {
    std::string identifier;
    std::string product_name;
    std::string version;
    std::string asset_scheme = "app";
    std::string csp;
    std::vector<WindowDesc> windows;
    AssetTable assets;
    RgbaImage default_icon;
};

// One window with its web view. Every member may be called from any thread; the backend carries
// the work to the main thread and waits for it (inline when already there).
class Window {
public:
    virtual ~Window() = default;

    virtual const std::string& label() const = 0;
    virtual Result<Rect> outer_rect() = 0;
    virtual Result<Rect> inner_rect() = 0;
    virtual Result<double> scale_factor() = 0;
    virtual Result<std::optional<Monitor>> current_monitor() = 0;
    virtual Result<bool> is_visible() = 0;
    virtual Result<bool> is_decorated() = 0;
    virtual Result<bool> is_focused() = 0;
    // Off the main thread, returns once the window is on screen at its size (bounded: a desktop
    // may refuse a size); read the size back for what it really got.
    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    virtual Result<void> focus() = 0;
    virtual Result<void> unminimize() = 0;
    virtual Result<void> center() = 0;
    virtual Result<void> set_title(std::string title) = 0;
    virtual Result<void> set_decorations(bool on) = 0;
    // Desktops without window shadows accept this and do nothing.
    virtual Result<void> set_shadow(bool on) = 0;
    // Shrinks as well as grows. Off the main thread, returns once a shown window has the size on
    // screen (a hidden one takes it when shown), or after a bound when the desktop does not give
    // it; `inner_rect` then tells the size the window really has.
    virtual Result<void> set_size_logical(double width, double height) = 0;
    virtual Result<void> set_position(std::int32_t x, std::int32_t y) = 0;
    // A rounded window shape; unsupported where the desktop has no shaped windows.
    virtual Result<void> set_round_region(std::uint32_t width, std::uint32_t height,
                                          std::int32_t radius) = 0;
    virtual Result<std::string> current_url() = 0;
    // Loads the current page again, bringing a view back after its web process ended.
    virtual Result<void> reload() = 0;
    // Sends one event to this window's page; the payload travels as data, never as script text.
    virtual Result<void> emit(std::string_view event, const Json& payload) = 0;
};

class App;

struct Handlers {
    // A second launch: its arguments (program path first) and its working folder.
    std::function<void(App&, std::vector<std::string>, std::string)> second_instance;
    // Returns false when the command is unknown; the framework then rejects it.
    std::function<bool(App&, Invocation)> command;
    // Runs once on the main thread after the windows marked for creation exist.
    std::function<Result<void>(App&)> setup;
    std::function<void(App&, Window&)> page_load;
    std::function<void(App&, Window&, WindowEvent&)> window_event;
    std::function<void(App&, Window&, const WebviewHealth&)> health;
    std::function<void(App&, const TrayClick&)> tray_event;
    std::function<void(App&, const std::string&)> menu_event;
};

// Desktop services beside the windows: revealing a file and the save dialog.
class DesktopServices {
public:
    virtual ~DesktopServices() = default;
    // Shows the file selected in the file manager, or at least its folder.
    virtual Result<void> reveal_file(std::string_view path) = 0;
    // A native save dialog offering the file types of `filters`; nothing when the user cancels.
    // Callable from any thread: the backend shows it on the main thread and waits.
    virtual Result<std::optional<std::string>> save_file_dialog(
        Window* parent, std::string title, std::string suggested_name,
        std::vector<FileFilter> filters = {}) = 0;
};

// The running application. Handlers get it by reference; tasks keep a handle (shared_ptr).
class App : public std::enable_shared_from_this<App> {
public:
    virtual ~App() = default;

    virtual const AppConfig& config() const = 0;
    virtual std::shared_ptr<Window> window(std::string_view label) const = 0;
    virtual std::vector<std::shared_ptr<Window>> windows() const = 0;
    const WindowDesc* window_desc(std::string_view label) const;
    // Builds a window from a description; the shadow may be overridden.
    virtual Result<std::shared_ptr<Window>> build_window(const WindowDesc& desc,
                                                         std::optional<bool> shadow) = 0;
    // Sends the event to every window, hidden ones included.
    virtual Result<void> emit_all(std::string_view event, const Json& payload) = 0;
    // Decides, on the main thread, whether one window gets an event; `visible` says whether the
    // window is shown at that moment.
    using WindowChooser = std::function<bool(Window& window, bool visible)>;
    // Sends the event to the windows `choose` accepts, all in one trip to the main thread, so no
    // window is shown or hidden between its choice and its delivery.
    virtual Result<void> emit_chosen(std::string_view event, const Json& payload,
                                     const WindowChooser& choose) = 0;
    // Whether a window is shown, or being shown, without a trip to the main thread. A window
    // counts from before its Showing event: a caller that notes a state and then finds none
    // shown knows that every window shown later hears of its showing after the note.
    virtual bool any_window_shown() const = 0;

    virtual Result<void> build_tray(const TrayDesc& desc) = 0;
    virtual bool has_tray(std::string_view id) const = 0;
    // Whether a tray host is there to show the icon; without one the app must show a window.
    virtual bool tray_available() const = 0;
    virtual Result<void> set_tray_icon(std::string_view id, const RgbaImage& icon) = 0;
    virtual Result<void> set_tray_tooltip(std::string_view id, std::string tooltip) = 0;
    virtual std::optional<Rect> tray_rect(std::string_view id) = 0;
    virtual Result<void> set_menu_text(std::string_view item_id, std::string text) = 0;

    // In display order; the primary monitor holds (0, 0) where it can be told.
    virtual std::vector<Monitor> monitors() = 0;
    virtual std::optional<Monitor> primary_monitor() = 0;
    // The primary monitor's scale alone: unlike primary_monitor() it needs no work area, which
    // an X server is asked for anew each time.
    virtual std::optional<double> primary_monitor_scale() = 0;
    // The monitor holding the point, else the primary one.
    std::optional<Monitor> monitor_from_point(double x, double y);

    // Asks the loop to exit; false when the loop cannot be reached.
    virtual bool request_exit(int code) = 0;
    [[noreturn]] virtual void cleanup_and_exit(int code) = 0;
    // False when the loop has ended.
    virtual bool post_main(std::function<void()> task) = 0;
    // Runs the task on the main thread and waits; fails once the loop has ended.
    virtual Result<void> run_main_sync(std::function<void()> task) = 0;
    virtual bool on_main_thread() const = 0;

    virtual DesktopServices& services() = 0;

    // State kept by type for the life of the application.
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(state_mutex_);
        states_[std::type_index(typeid(T))] = std::move(value);
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        std::lock_guard lock(state_mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }
    // A missing state is a broken invariant.
    template <class T>
    T& state() const {
        auto value = try_state<T>();
        VPN_VERIFY(value != nullptr);
        return *value;
    }

private:
    mutable std::mutex state_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

class Runtime {
public:
    virtual ~Runtime() = default;
    virtual App& app() = 0;
    std::shared_ptr<App> handle() { return app().shared_from_this(); }
    // Runs the event loop on this (the main) thread and returns the exit code.
    virtual int run(std::function<void(App&, RunEvent&)> on_run_event) = 0;
};

}  // namespace vpn::webview
