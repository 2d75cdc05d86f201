#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/pipe.h"

namespace vpn::testing {

// Request text as the agent tool sends it: an object with `version` and `waitSeconds` written as
// unsigned numbers, the command as given.
std::string agent_request_text(std::string_view id, std::uint64_t wait_seconds,
                               const nlohmann::json& command, std::uint32_t version = 1);

// A client of the agent socket that can also misbehave: raw bytes, a bare length, half a frame,
// or nothing at all, and a connection held open as long as the test likes.
class AgentTestClient {
public:
    static Result<AgentTestClient> connect(
        const std::filesystem::path& socket,
        std::chrono::milliseconds limit = std::chrono::seconds(2));

    Result<void> send_raw(std::span<const std::uint8_t> bytes);
    // A 4-byte big-endian length and nothing after it.
    Result<void> send_length(std::uint32_t length);
    // A whole big-endian frame.
    Result<void> send_frame(std::string_view body);

    // The body of the next frame from the app.
    Result<std::string> read_reply(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The reply read and parsed strictly.
    Result<nlohmann::json> read_reply_json(
        std::chrono::milliseconds limit = std::chrono::seconds(10));
    // True once the app has closed its end (end of stream or a reset), within the limit.
    bool sees_close(std::chrono::milliseconds limit = std::chrono::seconds(5));

    PipeConnection& connection() { return connection_; }

private:
    explicit AgentTestClient(PipeConnection connection) : connection_(std::move(connection)) {}
    PipeConnection connection_;
};

// One whole exchange: connect, send the text as a frame, read and parse the reply.
Result<nlohmann::json> agent_exchange(const std::filesystem::path& socket, std::string_view request,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace vpn::testing
