#include "shell/services.h"

#include <system_error>
#include <thread>

#include "journal/runtime_events.h"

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

}  // namespace vpn::shell
