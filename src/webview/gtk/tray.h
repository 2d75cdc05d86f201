#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "webview/types.h"

namespace vpn::webview::gtk {

// A tray icon of our own: a StatusNotifierItem on the session bus with its menu exported through
// dbusmenu. Main thread only.
class StatusNotifierTray {
public:
    using ClickHandler = std::function<void(const TrayClick&)>;
    using MenuHandler = std::function<void(const std::string&)>;

    static Result<std::unique_ptr<StatusNotifierTray>> create(const TrayDesc& desc,
                                                              const std::string& app_id,
                                                              ClickHandler on_click,
                                                              MenuHandler on_menu);
    // Whether a StatusNotifierWatcher is on the session bus now.
    static bool watcher_present();

    virtual ~StatusNotifierTray() = default;
    virtual Result<void> set_icon(const RgbaImage& icon) = 0;
    virtual Result<void> set_tooltip(const std::string& tooltip) = 0;
    virtual Result<void> set_menu_text(std::string_view item_id, const std::string& text) = 0;
    // The icon's rectangle as the last click gave it.
    virtual std::optional<Rect> last_rect() const = 0;
    // Registered with a watcher, so a tray host shows the icon.
    virtual bool host_available() const = 0;
};

}  // namespace vpn::webview::gtk
