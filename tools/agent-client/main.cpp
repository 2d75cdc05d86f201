// A stand-in for the agent tool, for end-to-end runs: sends one request to the agent socket as the
// tool does and prints the reply.
//
//   agent-client [--socket PATH] [--wait SECONDS] [--id ID] COMMAND [ARGUMENT]
//
// COMMAND is status, bypassList, filteringStatus, connect, disconnect, filteringSet on|off,
// bypassAdd PATTERN, bypassRemove PATTERN or operation ID. Without --socket the socket is this
// user's in $XDG_RUNTIME_DIR; without --id a fresh one is made. The reply goes to standard output
// as it came, then a line feed. Exit status: 0 when the reply says ok, 1 when it does not, 2 when
// no reply could be had.

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/endpoint.h"
#include "base/json_reader.h"
#include "base/uuid.h"
#include "support/agent_client.h"

namespace {

int usage() {
    std::cerr << "usage: agent-client [--socket PATH] [--wait SECONDS] [--id ID] COMMAND "
                 "[ARGUMENT]\n";
    return 2;
}

// The command object for the words given; none when they make no command.
std::optional<nlohmann::json> command_for(const std::vector<std::string>& words) {
    if (words.empty()) {
        return std::nullopt;
    }
    const std::string& operation = words[0];
    nlohmann::json command = {{"operation", operation}};
    if (operation == "status" || operation == "bypassList" || operation == "filteringStatus" ||
        operation == "connect" || operation == "disconnect") {
        return words.size() == 1 ? std::optional(command) : std::nullopt;
    }
    if (words.size() != 2) {
        return std::nullopt;
    }
    if (operation == "filteringSet") {
        if (words[1] != "on" && words[1] != "off") {
            return std::nullopt;
        }
        command["enabled"] = words[1] == "on";
    } else if (operation == "bypassAdd" || operation == "bypassRemove") {
        command["pattern"] = words[1];
    } else if (operation == "operation") {
        command["id"] = words[1];
    } else {
        return std::nullopt;
    }
    return command;
}

std::optional<std::filesystem::path> default_socket() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') {
        return std::nullopt;
    }
    auto sid = vpn::system_user_identity().current_user_sid();
    if (sid.is_error() || !sid.value()) {
        return std::nullopt;
    }
    return vpn::agent::agent_pipe_path(runtime, *sid.value());
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::filesystem::path> socket;
    std::uint64_t wait_seconds = 30;
    std::string id;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--socket" && has_value) {
            socket = argv[++i];
        } else if (arg == "--wait" && has_value) {
            const std::string_view text = argv[++i];
            auto [end, error] =
                std::from_chars(text.data(), text.data() + text.size(), wait_seconds);
            if (error != std::errc() || end != text.data() + text.size()) {
                return usage();
            }
        } else if (arg == "--id" && has_value) {
            id = argv[++i];
        } else if (arg.starts_with("--")) {
            return usage();
        } else {
            words.emplace_back(arg);
        }
    }
    const std::optional<nlohmann::json> command = command_for(words);
    if (!command) {
        return usage();
    }
    if (!socket) {
        socket = default_socket();
        if (!socket) {
            std::cerr << "agent-client: no socket given and XDG_RUNTIME_DIR is not set\n";
            return 2;
        }
    }
    if (id.empty()) {
        id = vpn::Uuid::generate_v4().value().to_string();
    }

    auto client = vpn::testing::AgentTestClient::connect(*socket);
    if (client.is_error()) {
        std::cerr << "agent-client: cannot connect: " << client.error() << "\n";
        return 2;
    }
    if (auto sent =
            client.value().send_frame(vpn::testing::agent_request_text(id, wait_seconds, *command));
        sent.is_error()) {
        std::cerr << "agent-client: cannot send: " << sent.error() << "\n";
        return 2;
    }
    // The app answers a change after at most its wait, then a few seconds to write.
    auto reply = client.value().read_reply(std::chrono::seconds(wait_seconds + 10));
    if (reply.is_error()) {
        std::cerr << "agent-client: no reply: " << reply.error() << "\n";
        return 2;
    }
    std::cout << reply.value() << "\n";
    auto parsed = vpn::read_json(reply.value(), vpn::codes::invalid_response);
    if (parsed.is_error() || !parsed.value().is_object()) {
        std::cerr << "agent-client: the reply is not a JSON object\n";
        return 2;
    }
    return parsed.value().value("ok", false) == true ? 0 : 1;
}
