// The service installer as end-to-end runs see it: put in an install folder under the name of the
// service program and started (unelevated, in the development mode) with "--install" or
// "--repair". It answers a scripted exit code and, on success, (re)starts the fake VPN service.
//
//   vpn-service.exe --install | --repair
//
// Environment:
//   VPN_DEV_SERVICE_SOCKET    the service socket; the control socket is the same path + ".control"
//   FAKE_INSTALLER_EXIT_CODE  the exit code to answer (default 0; non-zero starts nothing)
//   FAKE_INSTALLER_LOG        a file that gets each run's argument on a line of its own
//   FAKE_VPN_SERVICE          the fake service program (default: the one built beside this one)

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "platform/pipe.h"
#include "platform/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string env(const char* name, std::string fallback = {}) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

// Asks a running fake service to end and waits until its socket is gone or refuses.
void stop_service(const std::string& socket, const std::string& control) {
    auto connection = vpn::PipeConnection::connect(control, Clock::now() + 1s);
    if (connection.is_error()) {
        return;
    }
    const std::string request = "{\"op\":\"shutdown\"}\n";
    (void)connection.value().write_all(
        {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}, Clock::now() + 2s);
    (void)connection.value().wait_closed(Clock::now() + 2s);
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline &&
           vpn::PipeConnection::connect(socket, Clock::now() + 100ms).has_value()) {
        std::this_thread::sleep_for(20ms);
    }
}

bool start_service(const std::string& socket, const std::string& control) {
    const std::string program = env("FAKE_VPN_SERVICE", FAKE_VPN_SERVICE_PATH);
    vpn::ProcessRequest request;
    request.argv = {program, "--socket", socket, "--control", control};
    auto launched = vpn::system_process_runner().launch(request);
    if (launched.is_error()) {
        std::cerr << "fake installer: cannot start " << program << "\n";
        return false;
    }
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        if (vpn::PipeConnection::connect(control, Clock::now() + 100ms).has_value()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    std::cerr << "fake installer: the service did not come up\n";
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string argument = argc == 2 ? argv[1] : "";
    if (argument != "--install" && argument != "--repair") {
        std::cerr << "usage: vpn-service.exe --install | --repair\n";
        return 2;
    }
    if (const std::string log = env("FAKE_INSTALLER_LOG"); !log.empty()) {
        std::ofstream(log, std::ios::app) << argument << "\n";
    }
    const int code = std::atoi(env("FAKE_INSTALLER_EXIT_CODE", "0").c_str());
    if (code != 0) {
        return code;
    }
    const std::string socket = env("VPN_DEV_SERVICE_SOCKET");
    if (socket.empty()) {
        std::cerr << "fake installer: VPN_DEV_SERVICE_SOCKET is not set\n";
        return 1;
    }
    const std::string control = socket + ".control";
    stop_service(socket, control);
    return start_service(socket, control) ? 0 : 1;
}
