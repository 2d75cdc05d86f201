#include "shell/poller.h"

#include <atomic>

#include "base/threads.h"
#include "base/verify.h"
#include "platform/system.h"

#include "shell/process_services.h"
#include "shell/publish.h"
#include "shell/quit_state.h"
#include "shell/services.h"
#include "shell/windows.h"

namespace vpn::shell {

using webview::App;
using webview::RunEvent;

namespace {

bool is_loading(const Json& state) {
    if (!state.is_object())
        return false;
    auto phase = state.find("phase");
    return phase != state.end() && phase->is_string() &&
           phase->get_ref<const std::string&>() == "loading";
}

bool carries_error(const Json& state) {
    if (!state.is_object())
        return false;
    auto error = state.find("error");
    return error != state.end() && !error->is_null();
}

// Quitting back to Running, unless a published "restarting" or "uninstalled" state has set
// Exiting meanwhile: that exit must not be undone.
void resume_running(App& app) {
    QuitPhase expected = QuitPhase::Quitting;
    if (app.state<QuitState>().phase.compare_exchange_strong(expected, QuitPhase::Running))
        show_primary_surface(app);
}

void record_clean_exit(App& app) {
    auto process = app.try_state<ProcessServices>();
    if (!process)
        return;
    if (process->record_runtime_event)
        process->record_runtime_event("processStopped", "cleanExit", std::nullopt);
    if (process->flush_runtime_journal)
        process->flush_runtime_journal();
}

}  // namespace

void poll_status(std::shared_ptr<App> app, bool show_when_ready, std::stop_token stop) {
    // Named, so that its wake-ups can be told from the other threads'.
    set_current_thread_name(poller_thread_name);
    auto& services = app->state<Services>();
    auto& process = app->state<ProcessServices>();
    bool first_state_pending = true;
    while (!stop.stop_requested()) {
        auto state = services.run_host_operation(Json{{"operation", "status"}});
        // An error is dropped: the windows keep what they show and the next pass tries again.
        if (state.has_value()) {
            publish_state(*app, state.value());
            if (first_state_pending && !is_loading(state.value())) {
                // Without a tray host nothing could ever open a window, so one opens anyway.
                if (show_when_ready || !app->tray_available())
                    show_primary_surface(*app);
                first_state_pending = false;
            }
        }
        process.sleep(process.poll_interval, stop);
    }
}

void run_quit(std::shared_ptr<App> app) {
    auto result = app->state<Services>().run_host_operation(Json{{"operation", "quit"}});
    if (result.is_error()) {
        resume_running(*app);
        return;
    }
    publish_state(*app, result.value());
    if (carries_error(result.value())) {
        resume_running(*app);
        return;
    }
    app->state<QuitState>().phase.store(QuitPhase::Exiting);
    if (!app->request_exit(0))
        exit_without_loop(*app, 0);
}

void on_run_event(App& app, RunEvent& event) {
    switch (event.kind) {
        case RunEvent::Kind::ExitRequested: {
            auto& quit = app.state<QuitState>();
            auto& phase = quit.phase;
            if (phase.load() == QuitPhase::Exiting)
                return;
            // The system insists (a second Ctrl-C, a session that will not wait): the quit task
            // is abandoned, but the run still ends with its clean-exit record.
            const bool repeated = event.signal && quit.signalled.exchange(true);
            if (repeated && phase.load() == QuitPhase::Quitting)
                exit_without_loop(app, signal_exit_code(*event.signal));
            if (event.code != restart_exit_code)
                event.prevent();
            QuitPhase expected = QuitPhase::Running;
            if (!phase.compare_exchange_strong(expected, QuitPhase::Quitting))
                return;
            std::shared_ptr<App> handle = app.shared_from_this();
            if (!spawn_task(app, [handle] { run_quit(handle); })) {
                expected = QuitPhase::Quitting;
                phase.compare_exchange_strong(expected, QuitPhase::Running);
            }
            return;
        }
        case RunEvent::Kind::Exit:
            if (auto run = app.try_state<RunState>())
                run->stop.request_stop();
            record_clean_exit(app);
            return;
    }
}

void exit_without_loop(App& app, int code) {
    record_clean_exit(app);
    app.cleanup_and_exit(code);
    VPN_UNREACHABLE();
}

}  // namespace vpn::shell
