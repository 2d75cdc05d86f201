#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace vpn::diagnostics {

// One host request, answered with the host's JSON answer or an error code.
using HostCall = std::function<Result<nlohmann::json>(const nlohmann::json& request)>;

// The call on a fresh thread, waited for at most `limit` or until `stop`: "unavailable" when the
// answer comes too late, which is then dropped. The thread holds only copies of the call and the
// request, so it may outlive the caller.
Result<nlohmann::json> call_host_with_limit(const HostCall& call, nlohmann::json request,
                                            std::chrono::milliseconds limit,
                                            std::stop_token stop = {});

}  // namespace vpn::diagnostics
