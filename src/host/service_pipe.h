#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/uuid.h"
#include "domain/service_command.h"
#include "domain/service_reply.h"
#include "host/endpoints.h"
#include "platform/pipe.h"

namespace vpn {

inline constexpr std::string_view default_service_socket_path = default_service_socket;
// Both directions: a body of 65,536 bytes passes, 65,537 does not.
inline constexpr std::size_t max_service_frame = 65'536;
// The owner's SID text must end within this many UTF-16 units, terminator included.
inline constexpr std::size_t max_owner_sid_units = 192;

// Reads the owner of the server end as SID text: none when there is no owner to read. A failure
// and a missing owner both refuse the pipe.
using PipeOwnerQuery =
    std::function<Result<std::optional<std::string>>(const PipeConnection& connection)>;

// Where the service listens and whom it must run as. The defaults are the product's; only tests,
// and the demo through the development build option, put anything else here. Nothing in the
// product takes these from outside: a client that could be pointed at another socket would hand
// the device's private key to whoever listens there.
struct ServicePipeConfig {
    std::filesystem::path socket_path{default_service_socket_path};
    // The user whose listening socket plays LocalSystem.
    uid_t trusted_uid = 0;
    // The whole exchange, open and busy wait included.
    std::chrono::milliseconds exchange_limit{5'000};
    // How long a busy service is tried again after the first attempt, and the pause in between.
    std::chrono::milliseconds busy_window{2'000};
    std::chrono::milliseconds busy_pause{25};

    // Test seams. Without an owner query the kernel's peer credentials are read.
    PipeOwnerQuery owner_query;
    // Sees the request buffer's whole capacity after it was wiped and just before it is freed.
    std::function<void(std::span<const char> wiped)> on_request_wiped;
};

// The product configuration. With the development build option the demo and end-to-end runs may
// set VPN_DEV_SERVICE_SOCKET and VPN_DEV_SERVICE_OWNER_UID; a release build reads nothing.
ServicePipeConfig service_pipe_config_for_build();

// The client side of the service pipe: one fresh connection per exchange, so any number of
// exchanges may run at once from any threads. Holds no lock and no state beyond its config.
class ServicePipeClient {
public:
    explicit ServicePipeClient(ServicePipeConfig config = service_pipe_config_for_build());

    // Connects, trying a busy service again every busy_pause until busy_window after the first
    // attempt (and never past `limit`). Fails with the pipe layer's code of the last attempt.
    Result<PipeConnection> open_service_pipe(PipeDeadline limit) const;
    Result<PipeConnection> open_service_pipe() const;

    // "permissionDenied" unless the server end belongs to LocalSystem; "invalidConfiguration"
    // when the owner's text is unusable.
    Result<void> check_pipe_server_owner(const PipeConnection& connection) const;

    // One plain exchange: "serviceUnavailable", "permissionDenied", "invalidConfiguration",
    // "invalid_request" or "invalid_response" on failure. A Reply carrying `error` is a Reply.
    Result<Reply> exchange_service_message(const Command& command) const;

    // Start, Policy and Stop inside a TraceScope are wrapped with the scope's trace id when a
    // plain Status probe says the service supports it; everything else goes plain.
    Result<Reply> send_service_command(const Command& command) const;

    const ServicePipeConfig& config() const { return config_; }

private:
    Result<Reply> exchange(const Command& command, std::optional<Uuid> trace_id) const;

    ServicePipeConfig config_;
};

}  // namespace vpn
