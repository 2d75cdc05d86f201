#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vpn::webview {

using Json = nlohmann::json;

// Physical pixels.
struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool contains(double px, double py) const {
        return x <= px && px < double(x) + width && y <= py && py < double(y) + height;
    }
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct Monitor {
    Rect full;
    Rect work;
    double scale = 1.0;
    friend bool operator==(const Monitor&, const Monitor&) = default;
};

// Straight (not premultiplied) 8-bit RGBA, rows top to bottom.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;

    bool valid() const {
        return width > 0 && height > 0 && pixels.size() == std::size_t(width) * height * 4;
    }
};

// A window as compiled into the application. Sizes are logical pixels.
struct WindowDesc {
    std::string label;
    std::string url;  // a path of the embedded assets, e.g. "index.html"
    std::string title;
    double width = 800;
    double height = 600;
    bool create = true;
    bool visible = true;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool all_workspaces = false;
    bool skip_taskbar = false;
    bool shadow = true;
    bool focus = true;
};

struct MenuEntry {
    std::string id;
    std::string text;
    bool enabled = true;
    bool separator = false;
};

struct TrayDesc {
    std::string id;
    RgbaImage icon;
    std::string tooltip;
    std::vector<MenuEntry> menu;
    bool menu_on_left_click = false;
};

struct TrayClick {
    enum class Button { Left, Right, Middle };
    std::string id;
    Button button = Button::Left;
    bool released = true;
    bool double_click = false;
    Rect rect;  // the icon's rectangle at the click
};

struct WindowEvent {
    // Showing: a hidden window is about to be shown. The handler runs before the window appears,
    // so whatever it sends the page arrives before the page paints as shown.
    enum class Kind { Resized, Moved, ScaleChanged, CloseRequested, FocusChanged, Showing };
    Kind kind = Kind::Resized;
    bool focused = false;
    // Set by the handler of a CloseRequested event to keep the window.
    bool close_prevented = false;
    void prevent_close() { close_prevented = true; }
};

struct WebviewHealth {
    enum class Kind { ContentTerminated, NavigationFailed };
    Kind kind = Kind::ContentTerminated;
    std::int64_t value = 0;  // termination reason, or the navigation's error code
};

struct RunEvent {
    enum class Kind { ExitRequested, Exit };
    Kind kind = Kind::ExitRequested;
    std::optional<int> code;
    bool prevented = false;
    // The termination signal (SIGTERM, SIGINT, SIGHUP) behind an exit request that the system
    // made: a logout, a service manager's stop, Ctrl-C. None for the application's own requests.
    std::optional<int> signal = std::nullopt;
    void prevent() { prevented = true; }
};

// One entry of a file dialog's type list: its name and the extensions (without a dot) it shows.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;

    friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

}  // namespace vpn::webview
