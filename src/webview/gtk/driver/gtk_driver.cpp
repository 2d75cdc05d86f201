/*
 * Drives windows from outside through their native GTK and WebKit handles: it runs script in a
 * page, closes and presents windows, ends web processes, takes snapshots and fills in save
 * dialogs. The asynchronous calls put their state on the heap, hand it to a GLib or WebKit
 * callback and report through `done`, so nothing arrives unless the main loop runs. The pumping
 * functions at the end run that loop for callers that have to wait.
 */
#include "webview/gtk/driver/gtk_driver.h"

#include <memory>
#include <thread>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "webview/gtk/native_handles.h"

namespace vpn::webview::gtk {

namespace {

// What the wrapper below returns: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
Answer answer_from(const char* text) {
    // Text that does not parse to an object, or has no boolean `ok`, becomes a failed answer with
    // a fixed message, so the caller gets an answer in any case.
    auto read = read_json_detailed(text ? text : "");
    if (read.is_error() || !read.value().is_object()) {
        return Answer{false, nullptr, "no result"};
    }
    const Json& result = read.value();
    auto ok = result.find("ok");
    if (ok == result.end() || !ok->is_boolean()) {
        return Answer{false, nullptr, "no result"};
    }
    if (ok->get<bool>()) {
        // A missing value counts as JSON null, not as an error.
        auto value = result.find("value");
        return Answer{true, value == result.end() ? Json() : *value, {}};
    }
    auto error = result.find("error");
    return Answer{false, nullptr,
                  error != result.end() && error->is_string() ? error->get<std::string>() : ""};
}

}  // namespace

// `done` runs inside this call when the window has no view, otherwise later from the main loop, so
// callers must be ready for both.
void call_page_function(Window& window, std::string body, const Json& args,
                        std::function<void(Answer)> done) {
    WebKitWebView* view = native_web_view(window);
    if (!view) {
        done(Answer{false, nullptr, "no window"});
        return;
    }
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    // The arguments travel as one JSON string that the script parses again, so nested values need
    // no mapping to GVariant types.
    g_variant_builder_add(&builder, "{sv}", "argsJson",
                          g_variant_new_string(write_json_compact(args).c_str()));
    // The body sits in an inner async function, so its `return` and `await` work and a throw lands
    // in the catch. A body of "return 1 + 1;" comes back as {"ok":true,"value":2}. Undefined is
    // turned into null because JSON.stringify would leave the key out.
    std::string wrapped =
        "const args = JSON.parse(argsJson);\ntry {\n  const value = await (async () => {" + body +
        "})();\n  return JSON.stringify({ok: true, value: value === undefined ? null : value});\n" +
        "} catch (e) { return JSON.stringify({ok: false, error: String((e && e.message) || e)}); }";
    // WebKit's callback carries a bare pointer and runs after this function has returned, so the
    // function object moves to the heap; the callback's unique_ptr frees it.
    auto* callback = new std::function<void(Answer)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view, wrapped.c_str(), -1, g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(Answer)>> finish(
                static_cast<std::function<void(Answer)>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            // This answer stands if WebKit gives neither a value nor an error.
            Answer answer{false, nullptr, "no result"};
            if (value) {
                g_autofree char* text = jsc_value_to_string(value);
                answer = answer_from(text);
                g_object_unref(value);
            } else if (error) {
                answer.error = error->message;
                g_error_free(error);
            }
            (*finish)(std::move(answer));
        },
        callback);
}

// GTK sends the delete event later from the main loop, so the effect shows only after the loop has
// run.
void close_window(Window& window) {
    if (GtkWindow* native = native_window(window)) {
        gtk_window_close(native);
    }
}

void present_window(Window& window) {
    present_now(window);
}

void terminate_web_process(Window& window) {
    if (WebKitWebView* view = native_web_view(window)) {
        webkit_web_view_terminate_web_process(view);
    }
}

void save_snapshot(Window& window, std::filesystem::path file, std::function<void(bool)> done) {
    WebKitWebView* view = native_web_view(window);
    if (!view) {
        done(false);
        return;
    }
    // Keeps the path and the callback alive until the snapshot is ready; the callback takes
    // ownership and frees it.
    struct Request {
        std::filesystem::path file;
        std::function<void(bool)> done;
    };
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Request> request(static_cast<Request*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            // Turns true only when WebKit gave a surface and cairo wrote the whole file.
            bool written = false;
            if (surface) {
                written = cairo_surface_write_to_png(surface, request->file.c_str()) ==
                          CAIRO_STATUS_SUCCESS;
                cairo_surface_destroy(surface);
            } else if (error) {
                g_error_free(error);
            }
            request->done(written);
        },
        new Request{std::move(file), std::move(done)});
}

void answer_save_dialog(std::filesystem::path file, std::chrono::milliseconds limit,
                        std::function<void(bool)> done, std::function<void(void*)> seen) {
    // Lives across timer rounds and is deleted on the two paths that remove the timer, each just
    // after its single call to `done`.
    struct Pending {
        std::filesystem::path file;
        std::chrono::steady_clock::time_point deadline;
        std::function<void(bool)> done;
        std::function<void(void*)> seen;
        int polls_since_filled = 0;
    };
    auto* pending = new Pending{std::move(file), std::chrono::steady_clock::now() + limit,
                                std::move(done), std::move(seen)};
    // Polled on the main loop, which also runs inside the dialog's own loop.
    g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            auto* p = static_cast<Pending*>(data);
            // The list is ours to free, but the windows in it are not.
            GList* windows = gtk_window_list_toplevels();
            GtkWidget* dialog = nullptr;
            for (GList* w = windows; w; w = w->next) {
                if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) &&
                    gtk_widget_get_visible(GTK_WIDGET(w->data))) {
                    dialog = GTK_WIDGET(w->data);
                }
            }
            g_list_free(windows);
            if (!dialog) {
                // The deadline is checked only while no dialog is visible; it limits the wait for
                // one, not the time spent filling it in.
                if (std::chrono::steady_clock::now() < p->deadline) {
                    return G_SOURCE_CONTINUE;
                }
                p->done(false);
                delete p;
                return G_SOURCE_REMOVE;
            }
            // Runs in the first round that finds the dialog, so `seen` gets it before the folder
            // and name are set.
            if (p->polls_since_filled == 0) {
                if (p->seen) {
                    p->seen(dialog);
                }
                GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
                gtk_file_chooser_set_current_folder(chooser, p->file.parent_path().c_str());
                gtk_file_chooser_set_current_name(chooser, p->file.filename().c_str());
            }
            // The chooser settles its folder asynchronously: press Save some rounds later.
            if (++p->polls_since_filled <= 10) {
                // The filling round counts as 1 and the press comes at 11, so with 20 ms rounds
                // Save is pressed about 200 ms after filling.
                return G_SOURCE_CONTINUE;
            }
            gtk_button_clicked(GTK_BUTTON(
                gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT)));
            // Tells that Save was pressed, not that the application wrote the file.
            p->done(true);
            delete p;
            return G_SOURCE_REMOVE;
        },
        pending);
}

bool iterate_main_loop(bool may_block) {
    return g_main_context_iteration(nullptr, may_block);
}

// Ready work is dispatched before `done` is tested, and `done` before the clock, so even a zero
// timeout tests the condition once and a late success still counts.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        while (iterate_main_loop(false)) {
        }
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // Short, so work that other threads post is taken up at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace vpn::webview::gtk
