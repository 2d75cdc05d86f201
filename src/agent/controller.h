#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/protocol.h"
#include "base/clock.h"
#include "base/random.h"
#include "base/result.h"

namespace vpn::agent {

// Waits between state reads, the readiness wait before a connect, and how long a change is
// watched before it counts as not verified.
inline constexpr std::chrono::milliseconds agent_state_pause{250};
inline constexpr int agent_readiness_rounds = 60;
inline constexpr std::chrono::seconds agent_verification_limit{60};
inline constexpr std::size_t max_agent_rules = 128;

// What the host bridge reaches: the host's request entry, the publication to the tray and the
// windows, and the service's own view of the network. The last two live above this module, so
// they come in as functions.
struct AgentHostFunctions {
    std::function<Result<nlohmann::json>(const nlohmann::json& request)> run_host_operation;
    std::function<void(const nlohmann::json& state)> publish_state;
    std::function<nlohmann::json()> query_helper_status;
};

// One host request in, the app state with `network` (or the host's error code) out.
using AgentHostBridge = std::function<Result<nlohmann::json>(const nlohmann::json& request)>;

// Runs the request, publishes every state but a status read's (before `network` is added), then
// attaches the service's status as `network`.
Result<nlohmann::json> forward_agent_request_to_host(const AgentHostFunctions& functions,
                                                     const nlohmann::json& request);
// The bridge over these functions, reusable for any number of requests.
AgentHostBridge box_agent_host_request(AgentHostFunctions functions);
// One request through the bridge.
Result<nlohmann::json> call_agent_host_bridge(const AgentHostBridge& bridge,
                                              const nlohmann::json& request);

// Everything a command reaches outside itself. The pause is injected so tests can move a fake
// clock instead of sleeping.
struct AgentControllerEnvironment {
    AgentHostBridge bridge;
    MonotonicClock* clock = &system_monotonic_clock();
    std::function<void(std::chrono::milliseconds)> pause;
    RandomSource* random = &system_random();
};

// The app state as an agent sees it (`build_agent_status_json`), or the host's code, which the
// caller answers with that code and no state.
Result<nlohmann::json> fetch_app_status_for_agent(const AgentHostBridge& bridge);

// One command against the app; every failure is a failure reply.
AgentReply execute_agent_command(const AgentCommand& command,
                                 const AgentControllerEnvironment& environment);

// The tunnel is up and verified by the service for this app's device.
bool is_requested_state_reached(const nlohmann::json& state);
// The host's rules revision, computed over the rule objects as the state shows them.
std::string compute_rules_revision_from_json(const nlohmann::json& rules);
// The three host codes agents know under their own names; every other code as it is.
std::string map_host_error_to_agent_code(std::string_view host_code);
// The domain (or "*." and the domain) a bypass pattern names, in ASCII; "invalid_domain".
Result<std::string> normalize_agent_domain_pattern(std::string_view pattern);
bool is_valid_dns_label(std::string_view label);

// The first rule object whose `pattern` is exactly the pattern, or null.
nlohmann::json* find_rule_by_pattern(nlohmann::json& rules, std::string_view pattern);
void remove_rules_by_pattern(nlohmann::json& rules, std::string_view pattern);

}  // namespace vpn::agent
