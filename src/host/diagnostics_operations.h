#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "host/host_dependencies.h"
#include "host/host_state.h"

namespace vpn {

// "diagnostics": {client, helper, state}. `host` is the loaded host or null; it is never loaded
// here. Waits for the vault lock but only tries the state lock, so a long operation leaves out
// the phase keys instead of holding the answer. A failed service exchange leaves `helper` empty;
// only a failed journal read-back fails the request ("unavailable").
Result<nlohmann::json> answer_diagnostics(const std::shared_ptr<Host>& host,
                                          const HostDependencies& dependencies);

// "reportDiagnostics": uploads {installationID, payload, reason, reportID} for the signed-in user
// named by `subject` and answers the API's reply. One plain POST with the bearer token only: no
// retry, no refresh after a 401, no journal event.
Result<nlohmann::json> answer_report_diagnostics(const std::shared_ptr<Host>& host,
                                                 const nlohmann::json& request);

}  // namespace vpn
