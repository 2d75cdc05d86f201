/*
 * Starts the shell's detached threads, hands records to the journal, and registers the state that
 * publishing and quitting share.
 */
#include "shell/services.h"

#include <thread>

#include "base/threads.h"
#include "journal/runtime_events.h"
#include "shell/publish.h"
#include "shell/quit_state.h"
#include "shell/windows.h"

namespace vpn::shell {

bool spawn_shell_task(std::function<void()> task) {
    return spawn_detached("shell-task", std::move(task), IfNoThread::Report);
}

void run_after_detached(std::chrono::milliseconds delay, std::function<void()> task) {
    // A delayed task that cannot start is dropped: nothing waits for it.
    (void)spawn_detached(
        "shell-delayed",
        [delay, task = std::move(task)] {
            // This sleep watches no stop token, so captured data must stay valid for the whole
            // delay and the task's run.
            std::this_thread::sleep_for(delay);
            task();
        },
        IfNoThread::Skip);
}

bool offer_to_runtime_journal(Json record) {
    return offer_prepared_runtime_record(std::move(record));
}

// Needed before the first publish_state, which looks up all four; QuitState begins as Running.
void manage_shell_states(webview::App& app, std::shared_ptr<Services> services) {
    app.manage(std::move(services));
    app.manage(std::make_shared<Ui>());
    app.manage(std::make_shared<TrayState>());
    app.manage(std::make_shared<QuitState>());
}

}  // namespace vpn::shell
