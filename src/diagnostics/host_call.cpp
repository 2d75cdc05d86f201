/*
 * Bounds one host call in time by running it on its own thread, turning a missing answer into an
 * error code.
 */
#include "diagnostics/host_call.h"

#include "base/fresh_thread.h"

namespace vpn::diagnostics {

Result<nlohmann::json> call_host_with_limit(const HostCall& call, nlohmann::json request,
                                            std::chrono::milliseconds limit, std::stop_token stop) {
    auto answer = run_on_fresh_thread<Result<nlohmann::json>>(
        [call, request = std::move(request)] { return call(request); }, limit, std::move(stop));
    // An error the host itself returned passes through unchanged.
    if (!answer)
        return codes::unavailable;
    return std::move(*answer);
}

}  // namespace vpn::diagnostics
