#include "host/service_pipe.h"

#include <cstdlib>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>

#include "base/secure_bytes.h"
#include "base/trace_scope.h"
#include "base/unicode.h"
#include "deployment_config.h"
#include "host/endpoints.h"
#include "platform/identity.h"

namespace vpn {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t initial_request_capacity = 128;

// The request holds a Start's private key. SecureString already wipes every block it frees while
// growing; this wipes the final block (used length, then capacity) on every way out, time-outs
// and refusals included, before it is released.
class RequestBuffer {
public:
    explicit RequestBuffer(const ServicePipeConfig& config) : config_(config) {
        text_.reserve(initial_request_capacity);
    }
    ~RequestBuffer() {
        wipe_memory(text_.data(), text_.size());
        wipe_memory(text_.data(), text_.capacity());
        if (config_.on_request_wiped)
            config_.on_request_wiped(std::span<const char>(text_.data(), text_.capacity()));
    }
    RequestBuffer(const RequestBuffer&) = delete;
    RequestBuffer& operator=(const RequestBuffer&) = delete;

    SecureString& text() { return text_; }

private:
    const ServicePipeConfig& config_;
    SecureString text_;
};

bool is_traceable(const Command& command) {
    return std::holds_alternative<Command::Start>(command.variant) ||
           std::holds_alternative<Command::Policy>(command.variant) ||
           std::holds_alternative<Command::Stop>(command.variant);
}

// The wire form of Command::Traced, written around the command without copying it (and so
// without a second copy of a private key).
void serialize_traced(const Command& command, const Uuid& trace_id, SecureString& out) {
    out.append(R"({"operation":"traced","traceID":")");
    out.append(trace_id.to_string());
    out.append(R"(","command":)");
    serialize_service_command(command, out);
    out.push_back('}');
}

// A SID text is usable when it is well-formed and ends, with its terminator, within the limit.
bool is_usable_sid_text(std::string_view text) {
    auto decoded = decode_utf8(text);
    if (decoded.is_error())
        return false;
    std::size_t units = 0;
    for (char32_t c : decoded.value())
        units += c > 0xFFFF ? 2 : 1;
    return units + 1 <= max_owner_sid_units;
}

}  // namespace

ServicePipeConfig service_pipe_config_for_build() {
    ServicePipeConfig config;
    config.socket_path = resolve_endpoints().service_socket;
#if VPN_DEV_OVERRIDES
    if (const char* uid = std::getenv("VPN_DEV_SERVICE_OWNER_UID"); uid && *uid) {
        char* end = nullptr;
        unsigned long value = std::strtoul(uid, &end, 10);
        if (*end == '\0')
            config.trusted_uid = static_cast<uid_t>(value);
    }
#endif
    return config;
}

ServicePipeClient::ServicePipeClient(ServicePipeConfig config) : config_(std::move(config)) {}

Result<PipeConnection> ServicePipeClient::open_service_pipe(PipeDeadline limit) const {
    const auto busy_deadline = Clock::now() + config_.busy_window;
    for (;;) {
        auto connection = PipeConnection::connect(config_.socket_path, limit);
        if (connection.has_value() || connection.error() != pipe_codes::busy)
            return connection;
        auto now = Clock::now();
        if (now >= busy_deadline || now >= limit)
            return connection;
        // One request runs on its own thread, so pausing it blocks no shared worker.
        std::this_thread::sleep_until(std::min(now + config_.busy_pause, limit));
    }
}

Result<PipeConnection> ServicePipeClient::open_service_pipe() const {
    return open_service_pipe(Clock::now() + config_.exchange_limit);
}

Result<void> ServicePipeClient::check_pipe_server_owner(const PipeConnection& connection) const {
    Result<std::optional<std::string>> owner = std::optional<std::string>();
    if (config_.owner_query) {
        owner = config_.owner_query(connection);
    } else {
        auto sid = connection.owner_sid(config_.trusted_uid);
        if (sid.is_error())
            return codes::permission_denied;
        owner = std::optional<std::string>(std::move(sid).release_value());
    }
    if (owner.is_error() || !owner.value())
        return codes::permission_denied;
    const std::string& sid = *owner.value();
    if (!is_usable_sid_text(sid))
        return codes::invalid_configuration;
    if (sid != local_system_sid)
        return codes::permission_denied;
    return ok();
}

Result<Reply> ServicePipeClient::exchange_service_message(const Command& command) const {
    return exchange(command, std::nullopt);
}

Result<Reply> ServicePipeClient::send_service_command(const Command& command) const {
    auto trace_id = TraceScope::current();
    if (!trace_id || !is_traceable(command))
        return exchange(command, std::nullopt);
    // The probe's own outcome matters only for the choice of form.
    auto probe = exchange(Command(Command::Status{}), std::nullopt);
    if (probe.has_value() && probe.value().supports_diagnostic_trace)
        return exchange(command, trace_id);
    return exchange(command, std::nullopt);
}

Result<Reply> ServicePipeClient::exchange(const Command& command,
                                          std::optional<Uuid> trace_id) const {
    const PipeDeadline limit = Clock::now() + config_.exchange_limit;
    // Declared in this order so that on every way out the request is wiped and released first,
    // then the connection is closed.
    PipeConnection connection;
    RequestBuffer request(config_);

    auto opened = open_service_pipe(limit);
    if (opened.is_error())
        return codes::service_unavailable;
    connection = std::move(opened).release_value();

    // Nothing, not even the length, goes out before the owner is known.
    TRY(check_pipe_server_owner(connection));

    SecureString& body = request.text();
    if (trace_id) {
        serialize_traced(command, *trace_id, body);
        // The wrapper is longer than the command; one that only fits plain still goes plain
        // rather than failing.
        if (body.size() > max_service_frame) {
            wipe_memory(body.data(), body.size());
            body.clear();
            serialize_service_command(command, body);
        }
    } else {
        serialize_service_command(command, body);
    }
    if (body.size() > max_service_frame)
        return codes::invalid_request;

    if (connection.write_frame(std::string_view(body.data(), body.size()), limit).is_error())
        return codes::service_unavailable;

    // The service answers once and closes.
    std::string reply;
    auto read = connection.read_single_frame(reply, max_service_frame, limit);
    if (read.is_error())
        return read.error() == pipe_codes::frame_too_large ? codes::invalid_response
                                                           : codes::service_unavailable;

    auto parsed = read_reply(reply);
    if (parsed.is_error())
        return codes::invalid_response;
    return parsed;
}

}  // namespace vpn
