// vpn-desktop with the host's entry replaced: every request is appended to $DESKTOP_PROBE_LOG as
// one JSON line and answered with a signed-out state; a sign-in completion's host look-up is
// logged as the line "get_host" and fails. $DESKTOP_PROBE_CLEANUP gives the uninstall clean-up's
// exit code; with $DESKTOP_PROBE_HOLD_QUIT set, "quit" answers only after a minute, as a host
// stuck in stopping the tunnel would.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/wiring.h"
#include "base/error_code.h"

namespace {

void log_line(const std::string& line) {
    static std::mutex mutex;
    const char* path = std::getenv("DESKTOP_PROBE_LOG");
    if (path == nullptr)
        return;
    std::lock_guard lock(mutex);
    std::ofstream(path, std::ios::app) << line << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto wiring = vpn::app::desktop_wiring();
    static std::atomic<std::uint64_t> revision{0};
    wiring.services->run_host_operation =
        [](const nlohmann::json& request) -> vpn::Result<nlohmann::json> {
        log_line(request.dump());
        if (request.value("operation", "") == "quit" && std::getenv("DESKTOP_PROBE_HOLD_QUIT"))
            std::this_thread::sleep_for(std::chrono::minutes(1));
        return nlohmann::json{{"phase", "signedOut"},      {"revision", ++revision},
                              {"error", nullptr},          {"language", "en"},
                              {"desiredConnected", false}, {"setupComplete", false}};
    };
    wiring.process->get_host = []() -> vpn::Result<std::shared_ptr<vpn::Host>> {
        log_line("get_host");
        return vpn::codes::unavailable;
    };
    if (const char* code = std::getenv("DESKTOP_PROBE_CLEANUP"))
        wiring.clean_up.clean_up_for_uninstall = [code = std::atoi(code)] { return code; };
    const int code = vpn::shell::run_desktop_app(args, wiring);
    std::fflush(nullptr);
    std::_Exit(code);
}
