// The fake VPN service as its own process, for end-to-end runs of the real client and the demo.
//
//   fake-vpn-service --socket PATH [--control PATH] [--script FILE]
//
// The control socket takes one JSON request per connection, ended by a line feed, and answers one
// JSON line (see FakeVpnService::control; {"op":"shutdown"} ends the process). The script file is
// a JSON array of the same requests, applied before the service socket opens. "ready" on standard
// output says both sockets are listening.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "platform/pipe.h"
#include "support/fake_vpn_service.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) {
    stop_requested = 1;
}

int usage() {
    std::cerr << "usage: fake-vpn-service --socket PATH [--control PATH] [--script FILE]\n";
    return 2;
}

// One request line from a control client; none when it sent nothing usable.
std::optional<std::string> read_line(vpn::PipeConnection& connection) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::uint8_t chunk[4096];
    while (line.find('\n') == std::string::npos && line.size() < 1'000'000) {
        auto n = connection.read_some(chunk, deadline);
        if (n.is_error() || n.value() == 0)
            break;
        line.append(reinterpret_cast<const char*>(chunk), n.value());
    }
    if (auto end = line.find('\n'); end != std::string::npos)
        line.resize(end);
    if (line.empty())
        return std::nullopt;
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    std::string socket_path, control_path, script_path;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        if (arg == "--socket")
            socket_path = argv[++i];
        else if (arg == "--control")
            control_path = argv[++i];
        else if (arg == "--script")
            script_path = argv[++i];
        else
            return usage();
    }
    if (socket_path.empty())
        return usage();

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGPIPE, SIG_IGN);

    vpn::testing::FakeVpnService service(socket_path);
    if (!script_path.empty()) {
        std::ifstream file(script_path);
        std::stringstream text;
        text << file.rdbuf();
        auto script = vpn::read_json(text.str(), vpn::codes::invalid_request);
        if (!file || script.is_error() || !script.value().is_array()) {
            std::cerr << "fake-vpn-service: the script must be a JSON array of requests\n";
            return 2;
        }
        for (const auto& request : script.value())
            service.control(request);
    }
    if (!service.start()) {
        std::cerr << "fake-vpn-service: cannot listen on " << socket_path << "\n";
        return 1;
    }

    vpn::PipeListener control;
    if (!control_path.empty()) {
        auto listener = vpn::PipeListener::listen(control_path);
        if (listener.is_error()) {
            std::cerr << "fake-vpn-service: cannot listen on " << control_path << "\n";
            return 1;
        }
        control = std::move(listener).release_value();
    }
    std::cout << "ready" << std::endl;

    while (!stop_requested) {
        if (control_path.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        auto connection =
            control.accept(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        if (connection.is_error())
            continue;
        auto line = read_line(connection.value());
        if (!line)
            continue;
        auto request = vpn::read_json(*line, vpn::codes::invalid_request);
        nlohmann::json answer;
        if (request.is_error())
            answer = {{"ok", false}, {"error", "not JSON"}};
        else if (request.value().value("op", std::string()) == "shutdown") {
            answer = {{"ok", true}};
            stop_requested = 1;
        } else
            answer = service.control(request.value());
        std::string text = vpn::write_json_compact(answer) + "\n";
        (void)connection.value().write_all(
            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
            std::chrono::steady_clock::now() + std::chrono::seconds(5));
    }
    service.stop();
    return 0;
}
