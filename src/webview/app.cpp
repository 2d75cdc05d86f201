/*
 * Looks up window descriptions by label and monitors by point, in the lists the concrete
 * application supplies.
 */
#include "webview/app.h"

namespace vpn::webview {

const WindowDesc* App::window_desc(std::string_view label) const {
    for (const auto& desc : config().windows) {
        if (desc.label == label) {
            return &desc;
        }
    }
    return nullptr;
}

std::optional<Monitor> App::monitor_from_point(double x, double y) {
    for (const auto& monitor : monitors()) {
        if (monitor.full.contains(x, y)) {
            return monitor;
        }
    }
    // Reached for a point off every monitor, such as in a gap between two.
    return primary_monitor();
}

}  // namespace vpn::webview
