/*
 * Picks a compiled-in tray picture by its file name and decodes it.
 */
#include "shell/tray_icons.h"

#include <string>

#include "base/verify.h"
#include "webview/png.h"

namespace vpn::shell {

// Between two steps the larger picture wins: scale 1.3 gives 24, and anything above 1.5 gives 32.
std::uint32_t tray_icon_size(double scale) {
    if (scale <= 1.0)
        return 16;
    if (scale <= 1.25)
        return 20;
    if (scale <= 1.5)
        return 24;
    return 32;
}

Result<webview::RgbaImage> load_tray_icon(std::string_view word, bool light, double scale) {
    if (word != "attention" && word != "connecting" && word != "on")
        word = "off";
    // A light taskbar, "on" and scale 1.5 give "black-on-24.png".
    std::string name = std::string(light ? "black-" : "white-") + std::string(word) + "-" +
                       std::to_string(tray_icon_size(scale)) + ".png";
    for (const auto& file : tray_picture_files()) {
        if (file.name == name)
            return webview::decode_png(file.bytes);
    }
    // Every combination is compiled in; a missing one is a broken build.
    VPN_UNREACHABLE();
}

}  // namespace vpn::shell
