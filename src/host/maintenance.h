#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "domain/preferences.h"
#include "domain/service_reply.h"
#include "host/host_dependencies.h"
#include "host/host_state.h"

namespace vpn {

inline constexpr std::chrono::milliseconds maintenance_pause{2'000};
inline constexpr std::string_view maintenance_thread_name = "maintenance";
// The account is refreshed and the lease renewed once this much has passed since the last
// successful refresh.
inline constexpr std::uint64_t account_refresh_interval_secs = 60;
inline constexpr std::uint64_t initial_reconnect_backoff_secs = 2;
inline constexpr std::uint64_t max_reconnect_backoff_secs = 60;
inline constexpr std::uint64_t update_check_interval_secs = 21'600;
// The service as the service manager knows it.
inline constexpr std::string_view vpn_service_name = "TalvoVPN";

// Ticks until `stop` is requested: one pass at once, then one after every pause. Passes never
// overlap. The host and the dependencies must outlive the loop.
void run_maintenance_loop(Host& host, HostDependencies& dependencies, std::stop_token stop);

// Starts the loop for the rest of the process on a detached thread that owns a share of the host.
void start_maintenance_loop(std::shared_ptr<Host> host, HostDependencies& dependencies);

// One pass: follows the service, expires a forgotten sign-in, drives an update install, refreshes
// the account and renews the lease when due, reconnects after its back-off, stops the tunnel
// when access ends, and checks for updates when due. Skipped while an operation is pending or
// holds the operation lock; never waits for it. Every failure is applied to the state or dropped.
void run_maintenance_tick(Host& host, const HostDependencies& dependencies);

// The service manager's word for the VPN service: "running", "starting", "stopped", "missing" or
// "unknown".
std::string_view query_service_state(const HostDependencies& dependencies);

// Tells the service, from a detached task, that this client's version runs; the outcome is
// dropped.
void confirm_running_version(const HostDependencies& dependencies);

// The host's next phase for the service's phase word. Phases the service does not drive come
// back unchanged; a word the client does not know is "invalid_response"; a service of another
// version asks for the update.
Result<Phase> parse_service_state(Phase current, std::string_view word, bool version_differs);

// The "serviceUnavailable" shown while connected is left over from a pipe failure that the
// service's clean connected reply now disproves.
bool is_stale_service_unavailable(Phase phase, const std::optional<std::string>& error,
                                  const Reply& reply);

// The next reconnect waits the current back-off, and the back-off doubles up to its cap.
void push_reconnect_back_off(HostState& state, std::uint64_t now);

// The state after the status exchange failed: nothing of the service can be trusted, and a
// phase that needs the service falls back to "setup". `manager_word` is the service manager's.
void apply_service_unreachable(HostState& state, std::string_view manager_word);

// What the tick does next because of a status reply.
struct ReplyFollowUp {
    bool install_update = false;
    bool confirm_version = false;
};

// Applies a status reply to the state, which the caller holds under the state lock.
// `save_preferences` stores the preferences when an install is about to start and when the
// resume wish is cleared.
ReplyFollowUp apply_status_reply(
    HostState& state, const Reply& reply, std::uint64_t now,
    const std::function<Result<void>(const Preferences&)>& save_preferences);

}  // namespace vpn
