/*
 * Shows a saved file in the desktop's file manager and asks the user where to save one. Revealing
 * first asks the file manager over the session bus to select the file, and if that gives no reply
 * it opens the containing folder in the default handler. The save dialog runs on the main thread
 * while its caller waits for the answer.
 */
#include <gtk/gtk.h>

#include <filesystem>

#include "webview/errors.h"
#include "webview/gtk/gtk_app.h"

namespace vpn::webview::gtk {

namespace {

// The reveal's fallback: the folder in the desktop's default handler. Links open through the
// platform's launcher instead, outside this layer.
Result<void> open_with_default_handler(std::string_view target) {
    std::string uri(target);
    if (!uri.empty() && uri.front() == '/') {
        g_autofree char* file_uri = g_filename_to_uri(uri.c_str(), nullptr, nullptr);
        if (!file_uri) {
            return errors::launch_failed;
        }
        uri = file_uri;
    }
    g_autofree char* scheme = g_uri_parse_scheme(uri.c_str());
    if (!scheme) {
        return errors::launch_failed;
    }
    GError* error = nullptr;
    // GIO looks up the default handler and starts it with an argument vector; no shell.
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        g_clear_error(&error);
        return errors::launch_failed;
    }
    return ok();
}

}  // namespace

// Blocks the calling thread on the bus. A relative path fails at once, because g_filename_to_uri
// accepts absolute paths only.
Result<void> GtkApp::reveal_file(std::string_view path) {
    std::string file(path);
    g_autofree char* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    if (!uri) {
        return errors::launch_failed;
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus) {
        const char* uris[] = {uri, nullptr};
        // NO_AUTO_START keeps the bus from launching a file manager just for this call, and the
        // wait ends after 2000 milliseconds. Either case leaves reply null and leads to the
        // fallback.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
        g_object_unref(bus);
        if (reply) {
            g_variant_unref(reply);
            return ok();
        }
    }
    g_clear_error(&error);
    // No file manager service: open the folder instead.
    return open_with_default_handler(std::filesystem::path(file).parent_path().string());
}

// An empty optional means that the user cancelled or that the choice has no local file name;
// neither is an error.
Result<std::optional<std::string>> GtkApp::save_file_dialog(Window* parent, std::string title,
                                                            std::string suggested_name,
                                                            std::vector<FileFilter> filters) {
    std::optional<std::string> chosen;
    TRY(run_main_sync([&] {
        GtkWindow* owner = nullptr;
        if (parent) {
            // The parent is looked up again by label on the main thread. If it is no longer found,
            // the dialog opens without an owner.
            if (auto window = find(parent->label())) {
                owner = GTK_WINDOW(window->window_);
            }
        }
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            title.c_str(), owner, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
        for (const FileFilter& wanted : filters) {
            // The chooser takes ownership of the floating filter.
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, wanted.name.c_str());
            for (const std::string& extension : wanted.extensions)
                gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
            gtk_file_chooser_add_filter(chooser, filter);
        }
        // This runs a nested main loop until the user answers, so other main-thread work goes on
        // meanwhile.
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            g_autofree char* name = gtk_file_chooser_get_filename(chooser);
            if (name) {
                chosen = name;
            }
        }
        g_object_unref(dialog);
    }));
    return chosen;
}

}  // namespace vpn::webview::gtk
