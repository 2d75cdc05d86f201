/*
 * Starts a private X server, points this process at it and, on request, adds a panel and openbox.
 * The panel is an ordinary window on a connection of its own that is also used to watch the root
 * window until the manager reports itself and its work area. start() fills an OwnDisplay step by
 * step, so an early return on failure lets the destructor end whatever is already running.
 */
#include "support/display/own_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

namespace vpn::testing {

namespace {

using Clock = std::chrono::steady_clock;
// The deadline is taken before the server starts, so the time the server needs leaves less for the
// window manager.
constexpr std::chrono::seconds start_limit{20};

// Never negative, because poll() takes a negative timeout as no limit at all.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return int(std::max<std::int64_t>(0, left.count()));
}

// Waits, by the root window's property changes, until `done` holds.
bool wait_for_root(Display* display, Clock::time_point deadline,
                   const std::function<bool()>& done) {
    // Events are selected before the first look at the property, so a change between that look and
    // poll() still wakes the loop.
    XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);
    XSync(display, False);
    while (!done()) {
        // Reading a property may queue events already: poll only when none is waiting.
        if (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            continue;
        }
        pollfd ready{ConnectionNumber(display), POLLIN, 0};
        // A timeout and a poll error both end the wait with false.
        if (poll(&ready, 1, remaining_ms(deadline)) <= 0)
            return false;
    }
    return true;
}

// Reads at most 64 items of a root property of any type. A missing property, or one not in 32-bit
// format, gives an empty vector.
std::vector<long> cardinals(Display* display, const char* name) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::vector<long> values;
    if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, name, False),
                           0, 64, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success &&
        data && format == 32) {
        // Xlib hands out 32-bit items as an array of long, even where long has 64 bits.
        auto* longs = reinterpret_cast<long*>(data);
        values.assign(longs, longs + count);
    }
    if (data)
        XFree(data);
    return values;
}

}  // namespace

std::unique_ptr<OwnDisplay> OwnDisplay::start(const Options& options, std::string& error) {
    std::unique_ptr<OwnDisplay> own(new OwnDisplay);
    const auto deadline = Clock::now() + start_limit;
    own->server_ = XServer::start(options.width, options.height, error);
    if (!own->server_)
        return nullptr;
    own->name_ = own->server_->name();
    // Programs and toolkits started later find the new server through these variables. With a
    // Wayland display still set, a toolkit could pick that instead. stop() does not put the old
    // values back.
    setenv("DISPLAY", own->name_.c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    if (!options.window_manager)
        return own;

    Display* display = XOpenDisplay(own->name_.c_str());
    if (!display) {
        error = "cannot open the new display";
        return nullptr;
    }
    own->panel_ = display;
    // The panel exists before the window manager, which adopts it as it starts: a window mapped
    // while the manager is still starting up could be missed.
    const int top = options.height - options.panel_height;
    if (options.panel_height > 0) {
        // A dock along the bottom edge that keeps its strip free, as a desktop's panel does.
        Window panel = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, top,
                                           unsigned(options.width), unsigned(options.panel_height),
                                           0, 0, 0x303030);
        Atom dock = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DOCK", False);
        XChangeProperty(display, panel, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM,
                        32, PropModeReplace, reinterpret_cast<unsigned char*>(&dock), 1);
        // Left, right, top and bottom widths, then a start and end for each edge. Only the bottom
        // is used: 40 px high from x = 0 to 1919 on the default screen. The items are long, as
        // Xlib expects for format 32.
        long strut[12] = {0, 0, 0, options.panel_height, 0, 0, 0, 0, 0, 0, 0, options.width - 1};
        XChangeProperty(display, panel, XInternAtom(display, "_NET_WM_STRUT_PARTIAL", False),
                        XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(strut),
                        12);
        XMapWindow(display, panel);
        // The manager uses another connection, so the server must have handled the panel before it
        // is started.
        XSync(display, False);
    }
    own->manager_ = spawn_test_program({"openbox", "--sm-disable"});
    const bool running = wait_for_root(display, deadline, [&] {
        // The check property shows that a manager is running, but its work area may still lack the
        // panel. The fourth number is the first desktop's height: 1080 - 40 = 1040 by default.
        if (cardinals(display, "_NET_SUPPORTING_WM_CHECK").empty())
            return false;
        auto area = cardinals(display, "_NET_WORKAREA");
        return area.size() >= 4 && area[3] == top;
    });
    if (!running) {
        error = "openbox did not start, or kept no room for the panel (scripts/setup installs it)";
        return nullptr;
    }
    return own;
}

// The connection is closed while the server still runs, since Xlib ends the process when it finds
// its server gone. Closing it also destroys the panel.
void OwnDisplay::stop() {
    if (panel_) {
        XCloseDisplay(static_cast<Display*>(panel_));
        panel_ = nullptr;
    }
    end_test_program(manager_);
    server_.reset();
}

OwnDisplay::~OwnDisplay() {
    stop();
}

std::optional<OwnDisplay::Options> own_display_options(int argc, char** argv) {
    std::optional<OwnDisplay::Options> options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with("--screen=")) {
            // Starts from what was read so far, so the two arguments work in either order. sscanf
            // writes into a copy: "--screen=2880x1620" replaces the size, while "--screen=2880"
            // matches one number and changes nothing.
            OwnDisplay::Options size = options.value_or(OwnDisplay::Options{});
            if (std::sscanf(argv[i] + 9, "%dx%d", &size.width, &size.height) == 2)
                options = size;
        } else if (arg == "--window-manager") {
            options = options.value_or(OwnDisplay::Options{});
            options->window_manager = true;
        }
    }
    return options;
}

}  // namespace vpn::testing
