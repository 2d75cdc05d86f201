#include "shell/services.h"

#include <system_error>
#include <thread>

#include "journal/runtime_events.h"
#include "shell/publish.h"
#include "shell/quit_state.h"
#include "shell/windows.h"

namespace vpn::shell {

bool spawn_detached(std::function<void()> task) {
    try {
        std::thread(std::move(task)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void run_after_detached(std::chrono::milliseconds delay, std::function<void()> task) {
    (void)spawn_detached([delay, task = std::move(task)] {
        std::this_thread::sleep_for(delay);
        task();
    });
}

bool offer_to_runtime_journal(Json record) {
    return offer_prepared_runtime_record(std::move(record));
}

void manage_shell_states(webview::App& app, std::shared_ptr<Services> services) {
    app.manage(std::move(services));
    app.manage(std::make_shared<Ui>());
    app.manage(std::make_shared<TrayState>());
    app.manage(std::make_shared<QuitState>());
}

}  // namespace vpn::shell
