/*
 * Carries out the operations of one web window on X11: geometry, visibility, page control and
 * messages to the page. Operations hop to the main thread through on_main, which also refuses a
 * window already destroyed. GTK counts in logical units, so positions and rectangles in physical
 * pixels are converted by the window's scale factor. Showing and resizing from another thread wait
 * for a SizeWait, which check_size_settled finishes once window and view have the wanted size. The
 * frame's size is measured on a mapped window and asked of the window manager before that.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <poll.h>

#include <chrono>
#include <cmath>

#include "base/json_writer.h"
#include "webview/bootstrap.h"
#include "webview/errors.h"
#include "webview/gtk/fit_box.h"
#include "webview/gtk/gtk_app.h"
#include "webview/gtk/native_handles.h"

namespace vpn::webview::gtk {

// How long a resize may take to reach the screen. A window manager may refuse or alter a size;
// the caller then reads back what the window really got.
constexpr std::chrono::seconds size_settle_limit{2};

// Runs body on the main thread and blocks until it is done, which is why bodies may capture the
// caller's locals by reference. The window_ test sits inside the hop because widgets are destroyed
// on the main thread. If the body never ran, outcome stays empty and the caller gets loop_ended.
template <class T>
Result<T> GtkWebWindow::on_main(std::function<Result<T>()> body) {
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

// The rectangle includes the window manager's frame. For a hidden window it is put together from
// parts: content of 800x600 with borders of 1 left, 1 right, 30 top and 1 bottom gives 802x631
// before scaling.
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

Result<Rect> GtkWebWindow::inner_rect() {
    return on_main<Rect>([&]() -> Result<Rect> {
        double s = scale_of(window_);
        int x = 0, y = 0, w = 0, h = 0;
        GdkWindow* gdk = gtk_widget_get_window(window_);
        if (gdk && gtk_widget_get_mapped(window_)) {
            // The origin is the corner of the content itself, inside the frame, where
            // gtk_window_get_position would give the frame's corner.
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

// Goes by the native window if there is one, otherwise by the window's position. The optional is
// empty when the display reports no monitor at all.
Result<std::optional<Monitor>> GtkWebWindow::current_monitor() {
    return on_main<std::optional<Monitor>>([&]() -> Result<std::optional<Monitor>> {
        GdkDisplay* display = gtk_widget_get_display(window_);
        GdkMonitor* monitor = nullptr;
        if (GdkWindow* gdk = gtk_widget_get_window(window_)) {
            monitor = gdk_display_get_monitor_at_window(display, gdk);
        }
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

// Reads the widget's own flag, so a minimised window still counts as visible.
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
        // The Showing event goes out only on the change from hidden to visible; showing a visible
        // window again does not repeat it.
        if (!gtk_widget_get_visible(window_)) {
            shown_ = true;
            // What the handler sends reaches the web process ahead of the map, and so before
            // the page's first frame as a shown page.
            WindowEvent event{WindowEvent::Kind::Showing};
            dispatch(event);
            // The handler may have destroyed the window during the dispatch, so the pointer is
            // checked again before use.
            if (!window_) {
                return errors::window_not_found;
            }
        }
        gtk_widget_show(window_);
        await_size(wait);
        return ok();
    }));
    // Running out of time is not an error: the window was told to show, and the caller can read
    // back its real size.
    if (wait)
        (void)wait->wait_for(size_settle_limit);
    return ok();
}

Result<void> GtkWebWindow::hide() {
    return on_main<void>([&]() -> Result<void> {
        gtk_widget_hide(window_);
        return ok();
    });
}

// A hidden window is left hidden and the call still succeeds.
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

// Centres the whole frame in the monitor's work area, which leaves out panels and docks. The
// monitor is the window's own, else the primary one, else the one at the origin; with none, the
// window stays where it is.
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
        GdkRectangle work;
        gdk_monitor_get_workarea(monitor, &work);
        int w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
        // The frame's top-left corner is the window's position.
        const GtkBorder border = frame();
        w += border.left + border.right;
        h += border.top + border.bottom;
        // With a work area of 1920x1040 starting at 0,40 and a framed size of 802x631, the corner
        // lands at 0 + 1118 / 2 = 559 and 40 + 409 / 2 = 244.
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
        // The remembered frame belongs to the old decoration state, so the next query before
        // mapping must ask again.
        expected_frame_.reset();
        return ok();
    });
}

Result<void> GtkWebWindow::set_shadow(bool) {
    // X11 desktops draw no shadows for undecorated windows: nothing to turn off.
    return on_main<void>([]() -> Result<void> { return ok(); });
}

Result<void> GtkWebWindow::set_size_logical(double width, double height) {
    // Written as a negated condition so that NaN, which fails every comparison, is refused too.
    // The upper bound keeps the rounded values well within int.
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
        // Stored before await_size, which compares the window against these at once.
        wanted_width_ = w;
        wanted_height_ = h;
        await_size(wait);
        return ok();
    }));
    if (wait)
        (void)wait->wait_for(size_settle_limit);
    return ok();
}

namespace {

// Reads the frame widths the window manager has published on the window. The result is empty if
// the property is absent or is not exactly four 32-bit cardinals. The caller must keep the
// window's X id valid.
std::optional<GtkBorder> read_frame_extents(Display* display, ::Window window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<GtkBorder> border;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_FRAME_EXTENTS", False), 0, 4,
                           False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data && format == 32 && count == 4) {
        // Xlib hands out 32-bit items as longs, even where a long has 64 bits. The property's
        // order of left, right, top, bottom matches GtkBorder's fields, so 1, 1, 30, 1 means a top
        // border of 30.
        auto* values = reinterpret_cast<long*>(data);
        border =
            GtkBorder{gint16(values[0]), gint16(values[1]), gint16(values[2]), gint16(values[3])};
    }
    // Freed even when the checks above rejected the contents.
    if (data)
        XFree(data);
    return border;
}

// How long the window manager may take to say how large a frame it will draw.
constexpr std::chrono::milliseconds frame_answer_limit{500};

}  // namespace

// Must run on the main thread with a live window. A mapped window is measured; an undecorated one
// has no frame; otherwise the remembered answer is used or the window manager is asked, which can
// block for up to frame_answer_limit. A display that is not X11, or a window manager without the
// request, counts as no frame.
GtkBorder GtkWebWindow::frame() {
    GtkBorder none{0, 0, 0, 0};
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk && gtk_widget_get_mapped(window_)) {
        GdkRectangle outer;
        gdk_window_get_frame_extents(gdk, &outer);
        int x = 0, y = 0;
        gdk_window_get_origin(gdk, &x, &y);
        const int w = gdk_window_get_width(gdk), h = gdk_window_get_height(gdk);
        // With an outer rectangle at 99,20 of 802x631 and content at 100,50 of 800x600, left is
        // 100 - 99 = 1, right is 99 + 802 - 100 - 800 = 1, top is 50 - 20 = 30 and bottom is 20 +
        // 631 - 50 - 600 = 1.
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
    if (!GDK_IS_X11_DISPLAY(display) ||
        !gdk_x11_screen_supports_net_wm_hint(
            screen, gdk_atom_intern_static_string("_NET_REQUEST_FRAME_EXTENTS")))
        return none;
    // Realising creates the native window, and with it the X id the request needs, without putting
    // anything on screen.
    gtk_widget_realize(window_);
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const ::Window xid = GDK_WINDOW_XID(gtk_widget_get_window(window_));
    std::optional<GtkBorder> found = read_frame_extents(x, xid);
    if (!found) {
        XEvent request{};
        request.xclient.type = ClientMessage;
        request.xclient.window = xid;
        request.xclient.message_type = XInternAtom(x, "_NET_REQUEST_FRAME_EXTENTS", False);
        request.xclient.format = 32;
        // The message goes to the root window with the redirect and notify masks, which is how a
        // window manager receives requests about a client's window.
        XSendEvent(x, DefaultRootWindow(x), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &request);
        const auto deadline = std::chrono::steady_clock::now() + frame_answer_limit;
        for (;;) {
            // Pushes the request out and waits for the server to process it, so the read that
            // follows sees its current state. The property is read before the deadline is tested,
            // so an answer that came during the last sleep still counts.
            XSync(x, False);
            found = read_frame_extents(x, xid);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (found || left.count() <= 0)
                break;
            // The answer is a property change on our window; wake for it or look again soon.
            pollfd ready{ConnectionNumber(x), POLLIN, 0};
            poll(&ready, 1, int(std::min<std::int64_t>(left.count(), 10)));
        }
    }
    // Silence is remembered as an empty frame, so a window manager that does not answer costs the
    // full wait once, not on each query.
    expected_frame_ = found.value_or(none);
    return *expected_frame_;
}

// Only one wait is kept. A newer call releases the earlier waiter at once instead of leaving it to
// its time limit, and a null wait, as from the main thread, just does that release. The immediate
// check matters when the size is already right and no further change would come.
void GtkWebWindow::await_size(std::shared_ptr<SizeWait> wait) {
    if (size_wait_)
        size_wait_->finish({});
    size_wait_ = std::move(wait);
    check_size_settled();
}

// Does nothing while nobody waits, so it can be called on any size change. A destroyed or hidden
// window counts as settled, since nothing more would arrive to release the waiter.
void GtkWebWindow::check_size_settled() {
    if (!size_wait_)
        return;
    GdkWindow* gdk = window_ ? gtk_widget_get_window(window_) : nullptr;
    // A hidden window takes its size when it maps; a shown one is waited for until it has.
    bool settled = !window_ || !gtk_widget_get_visible(window_);
    if (!settled && gdk && gtk_widget_get_mapped(window_)) {
        GtkAllocation view{};
        gtk_widget_get_allocation(GTK_WIDGET(view_), &view);
        // The native window and the web view inside it are compared separately, because the view
        // gets its allocation in a later layout step than the window's own resize.
        settled = gdk_window_get_width(gdk) == wanted_width_ &&
                  gdk_window_get_height(gdk) == wanted_height_ && view.width == wanted_width_ &&
                  view.height == wanted_height_;
    }
    if (settled) {
        size_wait_->finish({});
        size_wait_.reset();
    }
}

Result<void> GtkWebWindow::set_position(std::int32_t x, std::int32_t y) {
    return on_main<void>([&]() -> Result<void> {
        double s = scale_of(window_);
        gtk_window_move(GTK_WINDOW(window_), int(std::lround(x / s)), int(std::lround(y / s)));
        return ok();
    });
}

// Builds the shape row by row, each a line one unit high that is narrower near the corners. Sizes
// are physical and are turned into logical units first, and the curve uses half the given radius.
// A radius of zero or less gives a plain rectangle.
Result<void> GtkWebWindow::set_round_region(std::uint32_t width, std::uint32_t height,
                                            std::int32_t radius) {
    return on_main<void>([&]() -> Result<void> {
        double s = scale_of(window_);
        int w = int(width / s), h = int(height / s), r = std::max(0, int(radius / s / 2));
        cairo_region_t* region = cairo_region_create();
        for (int row = 0; row < h; ++row) {
            // Inset of a quarter circle at this row; rows outside the corners are full width.
            int dy = row < r ? r - row : (row >= h - r ? row - (h - r - 1) : 0);
            // With a radius of 20 at scale 1, r is 10. Row 0 has dy 10 and inset 10, row 5 has dy
            // 5 and inset int(10 - 8.66) = 1, and row 10 is full width. The bottom mirrors this:
            // the last row has dy 10 again.
            int inset = dy > 0 ? int(r - std::sqrt(double(r * r - std::min(r * r, dy * dy)))) : 0;
            cairo_rectangle_int_t line{inset, row, std::max(0, w - 2 * inset), 1};
            cairo_region_union_rectangle(region, &line);
        }
        gtk_widget_shape_combine_region(window_, region);
        // GTK does not take over the caller's region, so it is released here.
        cairo_region_destroy(region);
        return ok();
    });
}

Result<std::string> GtkWebWindow::current_url() {
    return on_main<std::string>([&]() -> Result<std::string> {
        // The string belongs to the view and is null before anything has been loaded; the caller
        // gets its own copy, empty in that case.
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

// Wraps an event in the envelope the page receives: an event named "status" with payload 5 becomes
// {"event":"status","payload":5}.
std::string GtkWebWindow::emit_message(std::string_view event, const Json& payload) {
    JsonWriter message;
    message.begin_object();
    message.string_field("event", event);
    message.value_field("payload", payload);
    message.end_object();
    return message.take();
}

// Needs the main thread and a live view. A page that has not defined __nativeEmit drops the
// message silently, and with no completion callback a script failure goes unreported.
void GtkWebWindow::deliver(const std::string& message) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "text", g_variant_new_string(message.c_str()));
    // The payload is an argument of a fixed function, never part of the script text.
    webkit_web_view_call_async_javascript_function(
        view_, "if (window.__nativeEmit) window.__nativeEmit(text);", -1,
        g_variant_builder_end(&builder), bridge_world, nullptr, nullptr, nullptr, nullptr);
}

Result<void> GtkWebWindow::emit(std::string_view event, const Json& payload) {
    // The text is built on the calling thread, which keeps the serialising work off the main
    // thread. Success means the message was handed to the view, not that the page handled it.
    const std::string text = emit_message(event, payload);
    return on_main<void>([&]() -> Result<void> {
        deliver(text);
        return ok();
    });
}

// --- native handles ------------------------------------------------------------------------

WebKitWebView* native_web_view(Window& window) {
    // The cast is unchecked, so the window must be a GtkWebWindow. These accessors do not hop
    // threads; callers must already be on the main thread.
    return static_cast<GtkWebWindow&>(window).view_;
}

// Null once the window's widgets have been destroyed, so callers have to test the result.
GtkWindow* native_window(Window& window) {
    GtkWidget* widget = static_cast<GtkWebWindow&>(window).window_;
    return widget ? GTK_WINDOW(widget) : nullptr;
}

void present_now(Window& window) {
    auto& web = static_cast<GtkWebWindow&>(window);
    // This path bypasses on_main and its check for a destroyed window, so it makes that check
    // itself and then does nothing.
    if (web.window_) {
        web.present_now();
    }
}

}  // namespace vpn::webview::gtk
