/*
 * Builds a GTK window around a WebKit view and turns its signals into calls on the app's handlers.
 * GtkWebWindow::create sets up the content manager, view and window, connects the callbacks,
 * mostly with the raw window pointer as their data, and loads the first page last. Page messages
 * arrive in on_message, which runs two window commands itself and passes the rest to the command
 * handler; answers return through the main thread. Window events go through dispatch. on_delete,
 * destroy_widgets and the destructor each end the widgets' life, and each disconnects the
 * callbacks first because that pointer may soon dangle.
 */
#include <cmath>

#include "webview/bootstrap.h"
#include "webview/gtk/context_menu.h"
#include "webview/gtk/fit_box.h"
#include "webview/gtk/gtk_app.h"

namespace vpn::webview::gtk {

namespace {

// Replies to the page from the main thread only; the last owner may be any thread.
struct PendingReply {
    // Own reference taken in the constructor, so the reply stays usable after the signal handler
    // has returned.
    WebKitScriptMessageReply* reply;
    PendingReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
    ~PendingReply() {
        // The idle callback runs in the main loop, so the unref happens there whichever thread
        // drops the last owner. It gets the bare reply pointer because this struct no longer
        // exists when it runs.
        g_idle_add(
            [](gpointer data) -> gboolean {
                webkit_script_message_reply_unref(static_cast<WebKitScriptMessageReply*>(data));
                return G_SOURCE_REMOVE;
            },
            reply);
    }
};

std::string page_origin(const AppConfig& config) {
    return config.asset_scheme + "://localhost";
}

// Every path returns TRUE, which tells WebKit that the reply is dealt with here, possibly later.
// The reply and the script context must therefore be kept alive beyond this call.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* window = static_cast<GtkWebWindow*>(data);
    GtkApp& app = window->app_;
    g_autofree char* text = jsc_value_to_string(message);
    // The conversion to text can yield null, which becomes an empty string before parsing.
    auto request = parse_bridge_request(text ? text : "");
    if (!request) {
        webkit_script_message_reply_return_error_message(reply, "malformed command message");
        return TRUE;
    }
    // Shared by the resolver's copies and the task posted to the main thread; the last of them to
    // go releases the reply.
    auto pending = std::make_shared<PendingReply>(reply);
    // The context is only borrowed from the message, so a reference is added and handed to a
    // shared_ptr. Its deleter goes through an idle callback for the same reason as PendingReply.
    JSCContext* js = jsc_value_get_context(message);
    g_object_ref(js);
    std::shared_ptr<JSCContext> context(js, [](JSCContext* c) {
        g_idle_add(
            [](gpointer held) -> gboolean {
                g_object_unref(held);
                return G_SOURCE_REMOVE;
            },
            c);
    });
    std::uint64_t id = request->id;
    // The answer may come after the app is gone; then it is dropped with the reply.
    std::weak_ptr<App> weak_app = app.weak_from_this();
    // Everything is captured by value because the resolver can outlive this call and run on
    // another thread. The text is formatted where the answer is given; only the JavaScript and
    // WebKit calls are posted to the main thread.
    Resolver resolver([weak_app, pending, context, id](Answer answer) {
        auto live_app = weak_app.lock();
        if (!live_app) {
            return;
        }
        std::string reply_text = format_bridge_reply(id, answer);
        live_app->post_main([pending, context, reply_text] {
            JSCValue* value = jsc_value_new_string(context.get(), reply_text.c_str());
            webkit_script_message_reply_return_value(pending->reply, value);
            // The reply does not take over our reference to the value, so it is released here.
            g_object_unref(value);
        });
    });

    auto caller = app.find(window->label_);
    // Built-in window commands the page bootstrap uses.
    if (request->command == "__window_set_title") {
        // The arguments are copied into this call, and the title is set only when take_arg yields
        // a string. The answer then carries null.
        Invocation call{request->command, request->args, caller, resolver};
        if (auto title = take_arg(call, "title", ArgKind::String)) {
            gtk_window_set_title(GTK_WINDOW(window->window_), title->get<std::string>().c_str());
            resolver.resolve(nullptr);
        }
        return TRUE;
    }
    if (request->command == "__window_start_drag") {
        // Each lookup may come back null, for example with no pointer device on the seat. The drag
        // is then skipped, but the command is still resolved so the page does not wait for an
        // answer.
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (pointer) {
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            // The position is in root window coordinates, as the move drag expects, and 1 is the
            // primary mouse button.
            gtk_window_begin_move_drag(GTK_WINDOW(window->window_), 1, x, y, GDK_CURRENT_TIME);
        }
        resolver.resolve(nullptr);
        return TRUE;
    }
    std::string name = request->command;
    // The arguments are moved out, so request->args must not be read after this. A handler that
    // returns true has taken the command and must answer through the resolver; a missing handler
    // or a false result leads to the rejection below.
    bool known = app.handlers_.command &&
                 app.handlers_.command(
                     app, Invocation{request->command, std::move(request->args), caller, resolver});
    if (!known) {
        resolver.reject(unknown_command_prefix + name);
    }
    return TRUE;
}

// TRUE means the decision was made here. FALSE leaves it to WebKit's default, which is how the
// app's own pages get loaded and how response decisions are handled.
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
    // The result goes straight to WebKit: TRUE keeps the menu from showing, FALSE shows what is
    // left in it.
    return trim_context_menu(menu);
}

// Returning null refuses the new view, so a script that opens a window gets none.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<GtkWebWindow*>(data);
    // The signal also fires when a load starts, redirects and commits. WebKit reports "finished"
    // after a failed load as well, so page_load alone does not prove success.
    if (event != WEBKIT_LOAD_FINISHED) {
        return;
    }
    // The lookup by label means a window already removed from the app reports nothing.
    if (auto self = window->app_.find(window->label_); self && window->app_.handlers_.page_load) {
        window->app_.handlers_.page_load(window->app_, *self);
    }
}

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
    // FALSE lets WebKit continue with its own handling of the failure. The health report above
    // only informs the app, with code 0 when no error object came along.
    return FALSE;
}

void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* window = static_cast<GtkWebWindow*>(data);
    if (auto self = window->app_.find(window->label_); self && window->app_.handlers_.health) {
        window->app_.handlers_.health(
            window->app_, *self,
            WebviewHealth{WebviewHealth::Kind::ContentTerminated, std::int64_t(reason) + 1});
    }
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<GtkWebWindow*>(data);
    WindowEvent event{WindowEvent::Kind::CloseRequested};
    // The event is passed by reference, so the handler can set close_prevented on it. Returning
    // TRUE below then stops GTK from destroying the window.
    window->dispatch(event);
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
    window->check_size_settled();
    // Gives back the reference taken in create. An idle callback runs only after this event has
    // been handled, so the widget stays valid while GTK destroys it.
    g_idle_add(
        [](gpointer held) -> gboolean {
            g_object_unref(held);
            return G_SOURCE_REMOVE;
        },
        widget);
    window->app_.remove_window(window->label_);  // may release `window`
    return FALSE;
}

// GTK sends this for moves as well as size changes, so a Resized event does not prove that the
// size differs.
gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* window = static_cast<GtkWebWindow*>(data);
    window->check_size_settled();
    WindowEvent event{WindowEvent::Kind::Resized};
    window->dispatch(event);
    return FALSE;
}

void on_view_allocated(GtkWidget*, GdkRectangle*, gpointer data) {
    static_cast<GtkWebWindow*>(data)->check_size_settled();
}

gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkWebWindow*>(data)->check_size_settled();
    return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
    // One callback serves both focus-in and focus-out; the event's own flag tells them apart.
    WindowEvent event{WindowEvent::Kind::FocusChanged, focus->in != 0};
    static_cast<GtkWebWindow*>(data)->dispatch(event);
    return FALSE;
}

gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* window = static_cast<GtkWebWindow*>(data);
    if (window->focus_on_map_) {
        // Cleared before presenting, so the request works once and a later map does not take the
        // focus again.
        window->focus_on_map_ = false;
        gtk_window_present_with_time(GTK_WINDOW(widget), GDK_CURRENT_TIME);
    }
    window->check_size_settled();
    return FALSE;
}

// Follows the widget's own property, so shown_ stays right whoever shows or hides the window.
void on_visible(GObject* widget, GParamSpec*, gpointer data) {
    static_cast<GtkWebWindow*>(data)->shown_ = gtk_widget_get_visible(GTK_WIDGET(widget));
}

void on_scale(GObject*, GParamSpec*, gpointer data) {
    WindowEvent event{WindowEvent::Kind::ScaleChanged};
    static_cast<GtkWebWindow*>(data)->dispatch(event);
}

}  // namespace

// Without a registered window or a handler the event is left untouched, so an unanswered
// CloseRequested keeps the close_prevented value it started with.
void GtkWebWindow::dispatch(WindowEvent& event) {
    auto self = app_.find(label_);
    if (self && app_.handlers_.window_event) {
        app_.handlers_.window_event(app_, *self, event);
    }
}

// The order matters: the content manager with its scripts must exist before the view, which takes
// it at construction, and loading comes last so that the first page already meets every script and
// signal handler.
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
    // This script runs in a JavaScript world of its own: it shares the document with the page, but
    // not its variables.
    WebKitUserScript* bridge_script = webkit_user_script_new_for_world(
        bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, allow, nullptr);
    // The bridge world first, so the page's calls find the relay listening.
    webkit_user_content_manager_add_script(content_, bridge_script);
    webkit_user_content_manager_add_script(content_, page_script);
    webkit_user_script_unref(bridge_script);
    webkit_user_script_unref(page_script);
    std::string signal = std::string("script-message-with-reply-received::") + bridge_handler;
    // Connected before the handler is registered, so no message can arrive without a receiver. The
    // part after "::" limits the signal to this handler's name.
    g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, bridge_handler,
                                                                           bridge_world);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(
        settings, app_.options_.hardware_acceleration ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                      : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // A related view shares the web process of the given one and takes over its context, so a
    // context is passed only in the other branch.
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
    g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_terminated), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Our own reference, beside the one GTK holds. It is given back exactly once, by on_delete,
    // destroy_widgets or the destructor.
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
    // Transparency needs each of these parts: a visual with alpha, set before the window is
    // realized, no theme background on the window and a clear background in the view. Without such
    // a visual the default one stays.
    if (desc_.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window_);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
            gtk_widget_set_visual(window_, visual);
        }
        gtk_widget_set_app_paintable(window_, TRUE);
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    }
    if (app_.config_.default_icon.valid()) {
        const RgbaImage& icon = app_.config_.default_icon;
        // The pixels are copied, so the pixbuf does not depend on the config. A row is width times
        // 4 bytes, for example 128 for an icon 32 pixels wide.
        GBytes* bytes = g_bytes_new(icon.pixels.data(), icon.pixels.size());
        GdkPixbuf* pixbuf =
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                      int(icon.height), int(icon.width * 4));
        gtk_window_set_icon(gw, pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    }
    // Rounds to the nearest whole pixel, halves away from zero: 800.5 becomes 801. The box below
    // is built from the same rounded numbers.
    wanted_width_ = int(std::lround(desc_.width));
    wanted_height_ = int(std::lround(desc_.height));
    box_ = fit_box_new(wanted_width_, wanted_height_);
    gtk_container_add(GTK_CONTAINER(box_), GTK_WIDGET(view_));
    gtk_container_add(GTK_CONTAINER(window_), box_);
    // Showing a window does not show its children, so the view and the box are shown explicitly.
    gtk_widget_show(GTK_WIDGET(view_));
    gtk_widget_show(box_);
    // These are connected before the window is shown, so the first map and visibility changes are
    // not missed.
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
    g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
    g_signal_connect(window_, "notify::visible", G_CALLBACK(on_visible), this);
    g_signal_connect(window_, "unmap-event", G_CALLBACK(on_unmap), this);
    // Runs behind the handlers connected the ordinary way, once the view has its new size.
    g_signal_connect_after(view_, "size-allocate", G_CALLBACK(on_view_allocated), this);
    if (desc_.visible) {
        gtk_widget_show(window_);
    }

    std::string url = page_origin(config) + "/" + desc_.url;
    webkit_web_view_load_uri(view_, url.c_str());
}

// Works on the widgets directly, so it must run on the main thread. The pointers are cleared,
// which makes a second call do nothing.
void GtkWebWindow::destroy_widgets() {
    if (window_) {
        // Disconnected first, because destroying the window emits signals such as unmap that would
        // call back into this object.
        g_signal_handlers_disconnect_by_data(window_, this);
        if (view_) {
            g_signal_handlers_disconnect_by_data(view_, this);
        }
        gtk_widget_destroy(window_);
        g_object_unref(window_);
        window_ = nullptr;
        view_ = nullptr;
        box_ = nullptr;
        check_size_settled();
    }
    // Checked apart from the window, since on_delete clears window_ but leaves content_ set.
    if (content_) {
        g_signal_handlers_disconnect_by_data(content_, this);
        g_object_unref(content_);
        content_ = nullptr;
    }
}

GtkWebWindow::~GtkWebWindow() {
    // Widgets belong to the main thread; the last owner may be elsewhere.
    if (window_ || content_) {
        struct Parts {
            GtkWidget* window;
            WebKitUserContentManager* content;
        };
        // Carries the bare pointers to the idle callback, which runs after this object is gone.
        // Either may be null: after on_delete only the content manager is left.
        auto* parts = new Parts{window_, content_};
        // Disconnecting cannot wait for the idle callback, since a signal arriving in between
        // would reach a destroyed object.
        if (window_) {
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

}  // namespace vpn::webview::gtk
