/*
 * Drives the application's life: building it, running the GLib loop, deciding on exits and tearing
 * everything down. Exit requests from code and from termination signals meet in
 * handle_exit_request, where the run callback may veto them; the first one accepted fixes the exit
 * code and stops the loop. GtkRuntime owns the application and shuts it down when destroyed, which
 * also covers a build that fails halfway.
 */
#include <glib-unix.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "webview/errors.h"
#include "webview/gtk/gtk_app.h"

namespace vpn::webview::gtk {

// The result is that of posting the request; it does not tell whether the exit went ahead, since
// the callback decides that later.
bool GtkApp::request_exit(int code) {
    return post_main([this, code] {
        handle_exit_request(RunEvent{RunEvent::Kind::ExitRequested, code});
    });
}

// The callback comes first because it may set event.prevented. The first accepted code stays:
// after a request with 3, a later one with 0 still ends the run with 3. Without a loop yet, the
// stored code makes run() skip it.
void GtkApp::handle_exit_request(RunEvent event) {
    if (on_run_event_) {
        on_run_event_(*this, event);
    }
    if (!event.prevented && !exit_code_) {
        exit_code_ = event.code.value_or(0);
        if (loop_) {
            g_main_loop_quit(loop_);
        }
    }
}

// GLib's own handler only marks the signal, so nothing unsafe runs inside it. A signal before the
// loop runs waits for it.
void GtkApp::watch_termination_signals() {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        signal_sources_.push_back(
            g_unix_signal_add(signal, &GtkApp::on_termination_signal, GINT_TO_POINTER(signal)));
    }
}

// A signal asks for an exit with code 0 and carries its own number in event.signal. The source
// stays installed, so a signal after a vetoed one asks again.
gboolean GtkApp::on_termination_signal(gpointer data) {
    if (instance_) {
        RunEvent event{RunEvent::Kind::ExitRequested, 0};
        event.signal = GPOINTER_TO_INT(data);
        instance_->handle_exit_request(event);
    }
    return G_SOURCE_CONTINUE;
}

void GtkApp::cleanup_and_exit(int code) {
    (void)run_main_sync([this] { trays_.clear(); });
    // Other threads may still run (a host request, the journal writers): they must not meet
    // the static destructors.
    std::fflush(nullptr);
    // _Exit does not flush stdio, hence the fflush just before it.
    std::_Exit(code);
}

int GtkApp::run(std::function<void(App&, RunEvent&)> on_run_event) {
    on_run_event_ = std::move(on_run_event);
    if (!exit_code_) {
        loop_ = g_main_loop_new(nullptr, FALSE);
        g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
        // Cleared so that a later exit request cannot quit a loop already released.
        loop_ = nullptr;
    }
    int code = exit_code_.value_or(0);
    queue_.close();
    RunEvent exit{RunEvent::Kind::Exit, code};
    if (on_run_event_) {
        on_run_event_(*this, exit);
    }
    return code;
}

// Also runs when run() was never called, so it closes the queue itself. Windows go before the
// context they may still use, and the last loop handles events left pending without blocking for
// new ones.
void GtkApp::shutdown() {
    // The signals' default actions come back with the last source.
    for (guint source : signal_sources_) {
        g_source_remove(source);
    }
    signal_sources_.clear();
    queue_.close();
    unwatch_primary_scale();
    trays_.clear();
    for (auto& window : table_.take_all()) {
        static_cast<GtkWebWindow&>(*window).destroy_widgets();
    }
    if (context_) {
        g_object_unref(context_);
        context_ = nullptr;
    }
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

namespace {

class GtkRuntime : public Runtime {
public:
    explicit GtkRuntime(std::shared_ptr<GtkApp> app) : app_(std::move(app)) {}
    ~GtkRuntime() override { app_->shutdown(); }
    App& app() override { return *app_; }
    int run(std::function<void(App&, RunEvent&)> on_run_event) override {
        return app_->run(std::move(on_run_event));
    }

private:
    std::shared_ptr<GtkApp> app_;
};

}  // namespace

Result<std::unique_ptr<Runtime>> build_gtk_runtime(AppConfig config, Handlers handlers,
                                                   GtkOptions options) {
    // GTK fails to initialise only when it cannot open a display.
    if (!gtk_init_check(nullptr, nullptr)) {
        return errors::no_display;
    }
    // Taken out before options is moved into the application, because the guard is attached only
    // after the windows are built.
    auto instance = std::move(options.instance);
    auto app = std::make_shared<GtkApp>(std::move(config), std::move(handlers), std::move(options));
    // Created before the steps that can fail: an early return below destroys it, and its
    // destructor shuts the application down.
    auto runtime = std::make_unique<GtkRuntime>(app);
    app->watch_primary_scale();
    app->watch_termination_signals();
    for (const auto& desc : app->config_.windows) {
        if (desc.create) {
            TRY(app->build_window(desc, std::nullopt));
        }
    }
    if (instance) {
        // The application holds the guard and the guard holds this handler, so a strong pointer
        // here would form a cycle and keep them all alive.
        std::weak_ptr<GtkApp> weak = app;
        auto guard = std::shared_ptr<InstanceGuard>(std::move(instance));
        app->manage(guard);
        guard->set_handler([weak](std::vector<std::string> args, std::string cwd) {
            auto live_app = weak.lock();
            if (!live_app) {
                return;
            }
            live_app->post_main([live_app, args = std::move(args), cwd = std::move(cwd)]() mutable {
                if (live_app->handlers_.second_instance) {
                    live_app->handlers_.second_instance(*live_app, std::move(args), std::move(cwd));
                }
            });
        });
    }
    // Runs last, so setup finds the windows built and the second-instance handler in place.
    if (app->handlers_.setup) {
        TRY(app->handlers_.setup(*app));
    }
    return std::unique_ptr<Runtime>(std::move(runtime));
}

}  // namespace vpn::webview::gtk
