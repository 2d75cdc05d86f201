/*
 * Speaks the agent socket's protocol from the test's side: JSON bodies in frames led by a
 * big-endian length. Each step turns its time limit into a deadline of its own, and failures
 * travel back as Result values through TRY. agent_exchange runs connect, send and read in turn,
 * while the single calls let a test stop at any point between them.
 */
#include "support/agent_client.h"

#include <array>

#include "base/byte_order.h"
#include "base/fd_io.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace vpn::testing {

namespace {

// The tool's own limit on a reply it reads.
constexpr std::size_t max_reply_bytes = 131'072;

std::chrono::steady_clock::time_point after(std::chrono::milliseconds limit) {
    return std::chrono::steady_clock::now() + limit;
}

}  // namespace

std::string agent_request_text(std::string_view id, std::uint64_t wait_seconds,
                               const nlohmann::json& command, std::uint32_t version) {
    JsonWriter writer;
    writer.begin_object();
    writer.u64_field("version", version);
    writer.string_field("id", id);
    writer.u64_field("waitSeconds", wait_seconds);
    writer.value_field("command", command);
    writer.end_object();
    return writer.take();
}

Result<AgentTestClient> AgentTestClient::connect(const std::filesystem::path& socket,
                                                 std::chrono::milliseconds limit) {
    PipeConnection connection = TRY(PipeConnection::connect(socket, after(limit)));
    return AgentTestClient(std::move(connection));
}

Result<void> AgentTestClient::send_raw(std::span<const std::uint8_t> bytes) {
    return connection_.write_all(bytes, after(std::chrono::seconds(5)));
}

Result<void> AgentTestClient::send_length(std::uint32_t length) {
    // The length is sent as it is, so it may announce a body that never comes or one of another
    // size.
    const std::array<std::uint8_t, 4> bytes = store_u32_be(length);
    return send_raw(bytes);
}

Result<void> AgentTestClient::send_frame(std::string_view body) {
    return connection_.write_frame(body, after(std::chrono::seconds(5)), FrameOrder::BigEndian);
}

Result<std::string> AgentTestClient::read_reply(std::chrono::milliseconds limit) {
    std::string body;
    TRY(connection_.read_frame(body, max_reply_bytes, after(limit), FrameOrder::BigEndian));
    return body;
}

Result<nlohmann::json> AgentTestClient::read_reply_json(std::chrono::milliseconds limit) {
    std::string body = TRY(read_reply(limit));
    // A body that does not parse gives invalid_response, which a test can tell from an error of
    // the read itself.
    return read_json(body, codes::invalid_response);
}

bool AgentTestClient::sees_close(std::chrono::milliseconds limit) {
    std::array<std::uint8_t, 256> chunk{};
    // Set once before the loop, so an app that keeps sending cannot stretch the wait. Bytes that
    // arrive are thrown away: read any reply of interest first.
    const auto deadline = after(limit);
    for (;;) {
        Result<std::size_t> read = connection_.read_some(chunk, deadline);
        if (read.is_error()) {
            // A reset after unread bytes is a close too; only the deadline is not.
            return read.error() != pipe_codes::timed_out;
        }
        if (read.value() == 0) {
            return true;
        }
    }
}

Result<nlohmann::json> agent_exchange(const std::filesystem::path& socket, std::string_view request,
                                      std::chrono::milliseconds limit) {
    // The limit covers the reply alone. With the defaults the whole exchange may take 2 s to
    // connect, 5 s to send and 10 s to read, 17 s in all.
    AgentTestClient client = TRY(AgentTestClient::connect(socket));
    TRY(client.send_frame(request));
    return client.read_reply_json(limit);
}

}  // namespace vpn::testing
