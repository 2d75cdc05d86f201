// The export on the real framework: the GTK save dialog shows its "ZIP" filter and is answered by
// the test, the archive is written, and the reveal reaches a stand-in file manager on the run's
// own session bus (dbus-run-session), where no other test serves that name.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "conformance/harness.h"
#include "diagnostics/diagnostics_export.h"
#include "support/fake_vpn_service.h"
#include "support/isolated_home.h"
#include "support/temp_dir.h"
#include "webview/gtk/driver/gtk_driver.h"
#include "webview/gtk/gtk_backend.h"

namespace vpn::diagnostics {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using webview::gtk::pump_until;

// Registered while globals are initialised, so the isolated home is set up before the first test
// runs. GoogleTest takes ownership of the object; the variable exists only to make the call
// happen.
[[maybe_unused]] auto* const kIsolatedHome =
    ::testing::AddGlobalTestEnvironment(new vpn::testing::IsolatedHome);

// org.freedesktop.FileManager1 on its own connection and thread, recording ShowItems.
class FakeFileManager {
public:
    // Waits until the bus has granted or denied the name. After 10 s without an answer the state
    // is still Starting and ready() is false, so the test fails instead of hanging.
    FakeFileManager() {
        // Started in the body and not in an initialiser: thread_ is declared first, and serve()
        // uses the members that come after it.
        thread_ = std::thread([this] { serve(); });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [this] { return state_ != State::Starting; });
    }
    ~FakeFileManager() {
        if (loop_)
            g_main_loop_quit(loop_);
        // The thread uses this object's members until serve() returns, so it has to be joined
        // before they are destroyed.
        thread_.join();
    }
    bool ready() {
        std::lock_guard lock(mutex_);
        return state_ == State::Owned;
    }
    // Returns a copy, because on_call adds to the list from the other thread.
    std::vector<std::string> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    enum class State { Starting, Owned, Failed };

    void serve() {
        GMainContext* context = g_main_context_new();
        // GDBus delivers callbacks to the context that is the thread's default at registration.
        // This must come before the object and the name are set up, or their callbacks would not
        // run on this loop.
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        GError* error = nullptr;
        g_autofree char* address =
            g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        // A connection of its own, not the shared one that g_bus_get_sync hands out, so calls from
        // the code under test really cross the bus. The second flag makes it register with the
        // bus, which owning a name requires.
        GDBusConnection* bus = address ? g_dbus_connection_new_for_address_sync(
                                             address,
                                             static_cast<GDBusConnectionFlags>(
                                                 G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, &error)
                                       : nullptr;
        // ShowItems takes a list of URIs and a second string. Only this method is described, so
        // there are no property handlers in the table below.
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
            "</interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        guint owner = 0;
        // The object is registered before the name is requested, so a caller that sees the name
        // finds the object already there.
        if (bus && node &&
            g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                              node->interfaces[0], &vtable, this, nullptr,
                                              nullptr) != 0) {
            // Only starts the request. The answer arrives as on_acquired or on_lost once the loop
            // below runs, and that is what ends the constructor's wait.
            owner = g_bus_own_name_on_connection(bus, "org.freedesktop.FileManager1",
                                                 G_BUS_NAME_OWNER_FLAGS_NONE, on_acquired, on_lost,
                                                 this, nullptr);
        } else {
            set(State::Failed);
        }
        g_clear_error(&error);
        g_main_loop_run(loop_);
        // Undone in reverse order: the name goes while its connection still exists, and the
        // context is popped on the thread that pushed it.
        if (owner)
            g_bus_unown_name(owner);
        if (node)
            g_dbus_node_info_unref(node);
        if (bus)
            g_object_unref(bus);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
    void set(State state) {
        std::lock_guard lock(mutex_);
        state_ = state;
        changed_.notify_all();
    }
    static void on_acquired(GDBusConnection*, const char*, gpointer self) {
        static_cast<FakeFileManager*>(self)->set(State::Owned);
    }
    // GLib calls this both when the name cannot be had and when it is lost later, so Owned can
    // still turn into Failed.
    static void on_lost(GDBusConnection*, const char*, gpointer self) {
        static_cast<FakeFileManager*>(self)->set(State::Failed);
    }
    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeFileManager*>(data);
        if (g_strcmp0(method, "ShowItems") == 0) {
            g_autoptr(GVariant) uris = g_variant_get_child_value(parameters, 0);
            // Held only while the URIs are copied and released before the reply, so the caller
            // gets its answer after they are recorded.
            std::lock_guard lock(self->mutex_);
            for (gsize i = 0; i < g_variant_n_children(uris); ++i) {
                g_autoptr(GVariant) uri = g_variant_get_child_value(uris, i);
                self->shown_.emplace_back(g_variant_get_string(uri, nullptr));
            }
        }
        // A null value is the empty reply of a method without results. Other methods are answered
        // too, so no caller is left waiting for its timeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Starting;
    std::vector<std::string> shown_;
};

// What the test saw of the save dialog before it answered it.
struct DialogSeen {
    std::string title;
    std::string suggested_name;
    std::vector<std::string> filter_names;
    // These two start as the opposite of what the test expects, so a dialog without any filter
    // fails both checks.
    bool filter_takes_zip = false;
    bool filter_takes_txt = true;
};

// Asks the filter about a display name alone, so no such file has to exist. The contains field
// tells GTK which fields of the info are filled in.
bool accepts(GtkFileFilter* filter, const char* name) {
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = name;
    return gtk_file_filter_filter(filter, &info);
}

void inspect_dialog(void* found, DialogSeen& seen) {
    auto* dialog = static_cast<GtkWidget*>(found);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    seen.title = gtk_window_get_title(GTK_WINDOW(dialog));
    // GTK returns a new string here, which g_autofree releases when the function ends.
    g_autofree char* name = gtk_file_chooser_get_current_name(chooser);
    seen.suggested_name = name ? name : "";
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    for (GSList* f = filters; f; f = f->next) {
        auto* filter = GTK_FILE_FILTER(f->data);
        seen.filter_names.emplace_back(gtk_file_filter_get_name(filter));
        // With several filters the last one would decide, but the test also requires exactly one
        // filter name.
        seen.filter_takes_zip = accepts(filter, "a.zip");
        seen.filter_takes_txt = accepts(filter, "a.txt");
    }
    // The list belongs to the caller but the filters stay with the chooser, so only the list
    // itself is freed.
    g_slist_free(filters);
}

TEST(ExportOnGtk, SaveDialogWithItsFilterThenArchiveAndReveal) {
    FakeFileManager file_manager;
    // Checked first, because without the bus name the reveal could not reach this object and the
    // test would fail much later for an unclear reason.
    ASSERT_TRUE(file_manager.ready());

    vpn::testing::TempDir dir;
    vpn::testing::FakeVpnService service{dir / "service.sock"};
    ASSERT_TRUE(service.start());
    ServicePipeConfig pipe;
    pipe.socket_path = service.socket_path();
    // The test starts the service itself, so the uid to expect at the other end of the socket is
    // its own.
    pipe.trusted_uid = ::geteuid();
    pipe.exchange_limit = 2s;

    auto runtime = webview::gtk::build_gtk_runtime(webview::testing::test_config(), {});
    ASSERT_TRUE(runtime.has_value());
    webview::App& app = (*runtime)->app();
    auto window = app.window("main");
    ASSERT_NE(window, nullptr);
    auto* services = dynamic_cast<webview::DesktopServices*>(&app);
    ASSERT_NE(services, nullptr);

    ExportContext context;
    context.host = [](const json&) -> Result<json> {
        return json{{"state", {{"phase", "connected"}, {"username", "alice@example.com"}}}};
    };
    context.service = service_command_sender(std::make_shared<ServicePipeClient>(pipe));
    context.record = [](std::string_view, std::string_view) {};
    const auto logs = dir / "logs";
    std::filesystem::create_directories(logs);
    // Points the collection at the empty folder made above, so it reads no real logs.
    context.collect = [logs] {
        CollectionOptions options;
        options.logs_folder = [logs] { return std::optional(logs); };
        return collect_diagnostic_sources(options);
    };
    std::atomic<bool> flag{false};
    context.flag = &flag;

    DialogSeen seen;
    const auto saved = dir / "saved.zip";
    bool answered = false;
    // Set up before the export starts, so it is ready when the dialog opens. The second callback
    // looks at the dialog before it is answered.
    webview::gtk::answer_save_dialog(
        saved, 60s, [&answered](bool done) { answered = done; },
        [&seen](void* dialog) { inspect_dialog(dialog, seen); });
    // The export blocks until the dialog is answered, and the dialog needs this thread to pump the
    // GTK loop. Calling it directly would leave both waiting.
    auto exported = std::async(std::launch::async, [&] {
        return export_diagnostics(
            app, *window, "en", [](webview::App&, webview::Window&) { return true; }, *services,
            context);
    });
    ASSERT_TRUE(
        pump_until([&] { return exported.wait_for(0s) == std::future_status::ready; }, 60s));
    auto answer = exported.get();
    ASSERT_TRUE(answered);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // Either status means that an archive was written; its contents are checked below.
    EXPECT_TRUE(answer.value()["status"] == "saved" || answer.value()["status"] == "partial");

    EXPECT_EQ(seen.title, "Save diagnostic logs");
    EXPECT_TRUE(seen.suggested_name.starts_with("TalvoVPN-diagnostics-"));
    EXPECT_EQ(seen.filter_names, std::vector<std::string>{"ZIP"});
    EXPECT_TRUE(seen.filter_takes_zip);
    EXPECT_FALSE(seen.filter_takes_txt);

    const std::string path = saved.string();
    // unzip -t reads every entry and checks its checksum, so a damaged archive gives a non-zero
    // exit code.
    ASSERT_EQ(std::system(("unzip -tqq '" + path + "' >/dev/null").c_str()), 0);
    const std::string listing_file = (dir / "listing").string();
    ASSERT_EQ(std::system(("zipinfo -1 '" + path + "' > '" + listing_file + "'").c_str()), 0);
    const std::string listing = vpn::testing::read_file(listing_file);
    // zipinfo -1 prints one name per line, and the line break added to each name rules out a
    // longer name that merely begins the same way.
    for (const char* name : {"interfaces.json", "environment.json", "modules.json", "helper.jsonl",
                             "status.json", "configuration-summary.json", "timeline.jsonl",
                             "manifest.json", "report.json", "summary.txt"})
        EXPECT_NE(listing.find(std::string(name) + "\n"), std::string::npos) << name;

    // The call travels over the bus to another thread and may arrive after the export has
    // returned, so the test waits up to 5 s.
    ASSERT_TRUE(pump_until([&] { return !file_manager.shown().empty(); }, 5s));
    g_autofree char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    // Exactly one item, the saved archive as a file URI, so the reveal ran once and did not point
    // at the folder.
    EXPECT_EQ(file_manager.shown(), std::vector<std::string>{uri});
}

}  // namespace
}  // namespace vpn::diagnostics
