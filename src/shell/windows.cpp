/*
 * Creates, shows, sizes and places the shell's windows. `show_surface` reveals an existing window
 * or has `create_surface_window` build it on another thread, hidden until its page's first
 * `fit_window` or a timer reveals it. Two label lists in the shared `Ui` state track windows being
 * built and windows not yet fitted; removing a label decides which caller acts. Sizes asked for by
 * pages are logical, while positions and work areas are physical pixels, so the scale factor is
 * applied in between. `on_window_event` turns closing into hiding and notes when the popover lost
 * the focus.
 */
#include "shell/windows.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/error_code.h"
#include "shell/publish.h"
#include "shell/services.h"

namespace vpn::shell {

using webview::App;
using webview::Monitor;
using webview::Rect;
using webview::Window;
using webview::WindowEvent;

namespace {

// Logical pixels, multiplied by the scale before use: 18 physical pixels at scale 1.5.
constexpr double margin = 12;
// Twice the margin, so a window of the greatest fitted height still has its margin above and
// below.
constexpr double work_area_reserve = 24;
constexpr double min_fit_height = 160;
constexpr double max_fit_height = 760;
constexpr double completed_welcome_width = 340;
// Used only when the application has no description of the welcome window to take a width from.
constexpr double fallback_welcome_width = 480;
constexpr double corner_radius = 36;

// Nearest whole pixel, halves away from zero, kept inside the coordinate range.
std::int64_t round_pixel(double value) {
    // `std::llround` has no defined result for NaN or infinity, so these become 0; the clamp below
    // keeps finite values within what it can return.
    if (!std::isfinite(value))
        return 0;
    constexpr double limit = double(std::numeric_limits<std::int32_t>::max());
    return std::llround(std::clamp(value, -limit, limit));
}

// Positions are computed in 64 bits, where sums cannot wrap, and narrowed only here.
std::int32_t to_coordinate(std::int64_t value) {
    return std::int32_t(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max()));
}

// One axis of the work-area rule: at least `m` inside the start, and the far edge at least `m`
// inside the end unless the window is too large for both.
std::int64_t clamp_to_work_area(std::int64_t position, std::int64_t start, std::int64_t length,
                                std::int64_t m, std::int64_t outer) {
    // With start 0, length 1920 and margin 12, a window 400 wide at 1900 moves to 1508. One 1910
    // wide has its upper bound at -2, below the lower one, so it goes to 12 and overhangs the end;
    // `std::clamp` needs the bounds in order.
    std::int64_t lo = start + m;
    std::int64_t hi = start + length - (m + outer);
    return std::clamp(position, lo, std::max(lo, hi));
}

// Removes and reports under one hold of the list's lock. When a fit and the timer race for the
// same label, one of them gets true and the other does nothing.
bool take_label(Locked<std::vector<std::string>>& list, std::string_view label) {
    return list.with(
        [&](std::vector<std::string>& labels) { return std::erase(labels, label) > 0; });
}

bool onboarding_complete(Ui& ui) {
    return ui.onboarding.with([](OnboardingRecord& record) { return record.onboarding_complete; });
}

// The first showing of a window built on demand: centred (the completed onboarding layout keeps
// the place it was given), inside the work area, shown and focused.
Result<void> reveal_built_window(Window& window, bool complete) {
    // Moved while still hidden, so the window does not appear in one place and jump to another.
    if (!complete) {
        TRY(window.center());
        TRY(keep_in_work_area(window));
    }
    TRY(window.show());
    TRY(window.focus());
    return ok();
}

}  // namespace

// Takes exactly three dotted numbers: "10.0.19045" is true, while "10.0.22000", "10.0" and
// "10.0.19045.1" are false. Windows 11 also reports 10.0, so the third number has to decide.
bool is_windows_10(std::string_view os_version) {
    std::uint64_t parts[3] = {0, 0, 0};
    const char* at = os_version.data();
    const char* end = at + os_version.size();
    for (std::size_t part = 0; part < 3; ++part) {
        if (part > 0) {
            if (at == end || *at != '.')
                return false;
            ++at;
        }
        // Also refuses an empty part, a sign, a leading space and a number too large for 64 bits.
        auto [next, error] = std::from_chars(at, end, parts[part]);
        if (error != std::errc())
            return false;
        at = next;
    }
    return at == end && parts[0] == 10 && parts[2] < 22000;
}

bool on_windows_10(App& app) {
    return is_windows_10(app.state<Services>().system->os_version());
}

void show_surface(App& app, std::string_view label) {
    auto& ui = app.state<Ui>();
    if (auto window = app.window(label)) {
        // A built window stays on this list until it is first revealed. Showing it earlier would
        // present it before its page has asked for a size.
        bool unfitted = ui.unfitted_windows.with([&](std::vector<std::string>& labels) {
            return std::find(labels.begin(), labels.end(), label) != labels.end();
        });
        // Its first fit shows it, at the size its page asks for.
        if (unfitted)
            return;
        // GTK windows cannot be minimised here, so unminimize does nothing there.
        (void)window->unminimize();
        (void)window->show();
        (void)window->focus();
        return;
    }
    // Look-up and insertion share one hold of the lock, so two quick requests for the same window
    // start one build.
    bool start = ui.pending_windows.with([&](std::vector<std::string>& labels) {
        if (std::find(labels.begin(), labels.end(), label) != labels.end())
            return false;
        labels.emplace_back(label);
        return true;
    });
    if (!start)
        return;
    std::shared_ptr<App> handle = app.shared_from_this();
    // The task outlives this call, and the view may point at text that does not.
    std::string owned(label);
    // Without a thread nobody else would clear the label, and later requests for this window would
    // wait on a build that never began.
    if (!app.state<Services>().spawn([handle, owned] { create_surface_window(handle, owned); }))
        take_label(ui.pending_windows, owned);
}

// Runs on a thread of its own. A label without a description builds nothing and only has its
// pending mark removed.
void create_surface_window(std::shared_ptr<App> app, std::string label) {
    auto& ui = app->state<Ui>();
    std::shared_ptr<Window> built;
    if (const webview::WindowDesc* desc = app->window_desc(label)) {
        std::optional<bool> shadow;
        if (on_windows_10(*app))
            shadow = false;
        // Marked before the build: the page can load and ask for its first fit before
        // build_window returns, and that fit must find the window waiting for it.
        ui.unfitted_windows.with([&](std::vector<std::string>& labels) {
            if (std::find(labels.begin(), labels.end(), label) == labels.end())
                labels.push_back(label);
        });
        auto result = app->build_window(*desc, shadow);
        if (result.has_value())
            built = std::move(result).release_value();
        else
            take_label(ui.unfitted_windows, label);
    }
    // Removed after success and failure alike, and only once the build has ended, so a request
    // arriving during it does not start a second one. After a failure the next request can try
    // again.
    take_label(ui.pending_windows, label);
    if (!built)
        return;

    // A page that never asks for its size must not keep its window hidden for good.
    auto& services = app->state<Services>();
    // The task holds the application and the window, so both still exist when the delay ends. If
    // the first fit came before that, the label is gone and nothing happens.
    services.run_after(services.show_unfitted_after, [app, label, built] {
        auto& current = app->state<Ui>();
        if (take_label(current.unfitted_windows, label))
            (void)reveal_built_window(*built,
                                      label == welcome_label && onboarding_complete(current));
    });
}

void show_primary_surface(App& app) {
    // Both values are copied under one hold, so they belong to the same moment, and the lock is
    // free again before any window is touched.
    auto [stage, complete] = app.state<Ui>().onboarding.with([](OnboardingRecord& record) {
        return std::pair(record.stage, record.onboarding_complete);
    });
    if (stage == OnboardingStage::Active && !complete) {
        show_surface(app, welcome_label);
        return;
    }
    close_completed_onboarding(app);
    show_popover(app);
}

// Placed before it is shown. `position_popover` wants logical sizes, hence the division by the
// scale; if the size or scale cannot be read, the popover still appears where it last was.
void show_popover(App& app) {
    auto window = app.window(popover_label);
    if (!window)
        return;
    auto inner = window->inner_rect();
    auto scale = window->scale_factor();
    if (inner.has_value() && scale.has_value() && scale.value() > 0)
        position_popover(app, *window, inner->width / scale.value(), inner->height / scale.value());
    (void)window->show();
    (void)window->focus();
}

// Does not record a hide time: only a hide caused by losing the focus starts the reopen guard in
// `on_tray_icon_event`.
void hide_popover(App& app) {
    if (auto window = app.window(popover_label))
        (void)window->hide();
}

void position_popover(App& app, Window& window, double width, double height) {
    // The icon's current place is preferred; the fallback is the rectangle stored at the last left
    // click. With neither, the popover goes to the right end of the work area.
    std::optional<Rect> anchor = app.tray_rect(tray_id);
    if (!anchor)
        anchor = app.state<Ui>().tray_rect.get();

    double anchor_x = 0;
    double anchor_y = 0;
    std::optional<Monitor> monitor;
    if (anchor) {
        anchor_x = anchor->x + anchor->width * 0.5;
        anchor_y = anchor->y + anchor->height * 0.5;
        // The monitor is found from the icon's centre in the full area, because a taskbar lies
        // outside the work area.
        for (const Monitor& candidate : app.monitors()) {
            if (candidate.full.contains(anchor_x, anchor_y)) {
                monitor = candidate;
                break;
            }
        }
    }
    if (!monitor)
        monitor = app.monitor_from_point(0, 0);
    if (!monitor)
        return;

    // Worked example at scale 1: work area 1920 by 1040 from the origin, popover 360 by 500, icon
    // centre at (1800, 1060). The wanted x is 1620, limited to 1548; the icon is in the lower
    // half, so y is 1040 - 500 - 12 = 528.
    const Rect& work = monitor->work;
    const double s = monitor->scale;
    const double m = margin * s;
    const double w = width * s;
    const double h = height * s;

    const double min_x = work.x + m;
    // Never below `min_x`, so a popover wider than the work area keeps its left margin and
    // `std::clamp` gets its bounds in order.
    const double max_x = std::max(work.x + double(work.width) - w - m, min_x);
    const double wanted_x = anchor ? anchor_x - w / 2 : work.x + double(work.width) - m - w / 2;
    const double x = std::clamp(wanted_x, min_x, max_x);

    const double reference = anchor ? anchor_y : work.y + double(work.height);
    const double y = reference < work.y + double(work.height) / 2
                         ? work.y + m
                         : work.y + double(work.height) - h - m;

    (void)window.set_position(to_coordinate(round_pixel(x)), to_coordinate(round_pixel(y)));
}

Result<void> keep_in_work_area(Window& window) {
    // A window on no known monitor is left where it is, which counts as success.
    auto monitor = TRY(window.current_monitor());
    if (!monitor)
        return ok();
    Rect outer = TRY(window.outer_rect());
    double s = TRY(window.scale_factor());
    std::int64_t m = round_pixel(margin * s);
    const Rect& work = monitor->work;
    std::int64_t x = clamp_to_work_area(outer.x, work.x, work.width, m, outer.width);
    std::int64_t y = clamp_to_work_area(outer.y, work.y, work.height, m, outer.height);
    if (x == outer.x && y == outer.y)
        return ok();
    return window.set_position(to_coordinate(x), to_coordinate(y));
}

// Sizes a window to the height its page asks for, then places it and, the first time, reveals it.
// The order matters: frame first, then measurements, size, position and showing, since each step
// relies on the one before. A height that is not finite is refused like a caller that is not
// admitted.
Result<void> fit_window(App& app, Window& window, double height) {
    auto& services = app.state<Services>();
    if (!services.is_trusted_caller || !services.is_trusted_caller(app, window) ||
        !std::isfinite(height))
        return codes::forbidden;

    auto& ui = app.state<Ui>();
    const std::string& label = window.label();
    const bool is_welcome = label == welcome_label;
    const bool complete = is_welcome && onboarding_complete(ui);

    // Taken before the frame or the size changes; the welcome window is later centred on this old
    // rectangle.
    const Rect before = TRY(window.outer_rect());

    bool decorations_changed = false;
    if (is_welcome) {
        // Held across the change so that two fits cannot leave the flag and the frame apart.
        TRY(ui.welcome_compact.with([&](bool& compact) -> Result<void> {
            if (compact == complete)
                return ok();
            TRY(window.set_decorations(!complete));
            // Set only after the frame has really changed, so a failed change is tried again at
            // the next fit.
            compact = complete;
            decorations_changed = true;
            return ok();
        }));
    }

    const double s = TRY(window.scale_factor());
    const Rect inner = TRY(window.inner_rect());
    // Windows other than welcome keep the width they have; only their height follows the page.
    double target_width = inner.width / s;
    if (is_welcome) {
        const webview::WindowDesc* desc = app.window_desc(welcome_label);
        target_width =
            complete ? completed_welcome_width : (desc ? desc->width : fallback_welcome_width);
    }

    // Read after the decoration change: the frame may just have gone.
    const Rect outer = TRY(window.outer_rect());
    // The height of title bar and borders, 0 for a frameless window. It is taken off the limit
    // below because the requested size is that of the content.
    const std::int64_t frame = std::max<std::int64_t>(0, std::int64_t(outer.height) - inner.height);

    const auto monitor = TRY(window.current_monitor());
    double limit = max_fit_height;
    if (monitor)
        limit = std::max(1.0, std::floor((double(monitor->work.height) - double(frame)) / s -
                                         work_area_reserve));
    // With a work height of 1040, no frame and scale 1.5, the limit is floor(693.3 - 24) = 669, so
    // a request for 900 is first cut to 760 and then to 669. On a very low screen the limit wins
    // over the minimum of 160.
    const double fitted =
        std::min(std::ceil(std::clamp(height, min_fit_height, max_fit_height)), limit);

    // Less than one logical pixel is rounding, not a change: 333 at scale 1.5 becomes 500 physical
    // pixels, which reads back as 333.3. Without the tolerance each repeated request would resize
    // again.
    const bool size_changed = std::max(std::abs(inner.width / s - target_width),
                                       std::abs(inner.height / s - fitted)) >= 1;
    if (size_changed) {
        TRY(window.set_size_logical(target_width, fitted));
        if (label == popover_label) {
            // Placed from the size the window really has: a desktop may refuse or alter the one
            // asked for, and a popover placed for a smaller height would hang below the screen.
            double placed_width = target_width;
            double placed_height = fitted;
            const auto real = window.inner_rect();
            if (real.has_value() && real->width > 0 && real->height > 0) {
                // Converted back to logical pixels, which `position_popover` multiplies by the
                // monitor's scale.
                placed_width = real->width / s;
                placed_height = real->height / s;
            }
            position_popover(app, window, placed_width, placed_height);
        }
    }

    if (label == popover_label) {
        // Placed beside the tray icon above.
    } else if (is_welcome && (decorations_changed || (complete && size_changed))) {
        // Grow or shrink around the old centre, so the switch to the compact layout stays put.
        const std::int64_t new_width = round_pixel(target_width * s);
        // The old rectangle includes the frame, so the new height must as well; the compact layout
        // has none.
        const std::int64_t new_height = round_pixel(fitted * s) + (complete ? 0 : frame);
        // Half the difference goes to each side: from 480 wide at x 100 to 340 wide gives x 170.
        std::int64_t x = before.x + (std::int64_t(before.width) - new_width) / 2;
        std::int64_t y = before.y + (std::int64_t(before.height) - new_height) / 2;
        if (monitor) {
            const std::int64_t m = round_pixel(margin * s);
            x = clamp_to_work_area(x, monitor->work.x, monitor->work.width, m, new_width);
            y = clamp_to_work_area(y, monitor->work.y, monitor->work.height, m, new_height);
        }
        TRY(window.set_position(to_coordinate(x), to_coordinate(y)));
    } else {
        // A window that has grown may now reach past the screen's edge, even if it was inside
        // before.
        TRY(keep_in_work_area(window));
    }

    // Last, so the window appears with its final size and place. Later fits no longer find the
    // label and leave visibility and focus alone.
    if (take_label(ui.unfitted_windows, label))
        TRY(reveal_built_window(window, complete));
    return ok();
}

// Does nothing until onboarding is complete, so callers may use it before each popover. The stage
// changes even when no welcome window exists.
void close_completed_onboarding(App& app) {
    if (!onboarding_complete(app.state<Ui>()))
        return;
    mark_onboarding_dismissed(app);
    if (auto welcome = app.window(welcome_label)) {
        (void)app.emit_all("onboarding-dismissed", nullptr);
        (void)welcome->hide();
    }
}

// Changes the stage alone; `onboarding_complete` keeps its value. From then on
// `show_primary_surface` chooses the popover, because the stage is no longer Active.
void mark_onboarding_dismissed(App& app) {
    app.state<Ui>().onboarding.with(
        [](OnboardingRecord& record) { record.stage = OnboardingStage::Dismissed; });
}

void on_window_event(App& app, Window& window, WindowEvent& event) {
    const std::string& label = window.label();
    switch (event.kind) {
        case WindowEvent::Kind::Resized:
        case WindowEvent::Kind::ScaleChanged: {
            // Windows 10 draws frameless windows square; later systems round them themselves.
            if ((label != popover_label && label != welcome_label) || !on_windows_10(app))
                return;
            // A window that still has its frame is left alone, and so is one whose state cannot be
            // read. The region depends on size and scale, so it is set anew on each of these two
            // events.
            auto decorated = window.is_decorated();
            if (!decorated.has_value() || decorated.value())
                return;
            auto outer = window.outer_rect();
            auto scale = window.scale_factor();
            if (!outer.has_value() || !scale.has_value() || outer->width == 0 || outer->height == 0)
                return;
            (void)window.set_round_region(
                outer->width + 1, outer->height + 1,
                to_coordinate(round_pixel(scale.value() * corner_radius)));
            return;
        }
        case WindowEvent::Kind::CloseRequested:
            // The windows live for the whole run; closing one only hides it.
            if (label == popover_label || label == settings_label) {
                // Without this the window would go on to close after being hidden. Labels other
                // than the three handled here close as usual.
                event.prevent_close();
                (void)window.hide();
            } else if (label == welcome_label) {
                event.prevent_close();
                mark_onboarding_dismissed(app);
                (void)app.emit_all("onboarding-dismissed", nullptr);
                auto& services = app.state<Services>();
                if (services.cancel_onboarding_on_close) {
                    // The function is copied so that the task has its own, and it runs on another
                    // thread to keep this handler from waiting for the host.
                    auto cancel = services.cancel_onboarding_on_close;
                    std::shared_ptr<App> handle = app.shared_from_this();
                    (void)services.spawn([cancel, handle] { cancel(handle); });
                }
                (void)window.hide();
            }
            return;
        case WindowEvent::Kind::FocusChanged: {
            if (event.focused || label != popover_label)
                return;
            // A popover that is already hidden, for example by `hide_popover`, gets no new hide
            // time.
            auto visible = window.is_visible();
            if (!visible.has_value() || !visible.value())
                return;
            (void)window.hide();
            // `on_tray_icon_event` measures from here: a tray click 100 ms later leaves the
            // popover closed, one after 350 ms or more opens it.
            auto now = app.state<Services>().monotonic_clock->now();
            app.state<Ui>().popover_hidden_at.set(now);
            return;
        }
        case WindowEvent::Kind::Showing:
            // Before it appears: a hidden window may have missed states its page shows.
            send_newest_state(app, window);
            return;
        case WindowEvent::Kind::Moved:
            return;
    }
}

}  // namespace vpn::shell
