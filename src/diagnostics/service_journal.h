#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "host/service_queries.h"

namespace vpn::diagnostics {

// Sends a diagnostics request given as a JSON object ("diagnostics" or "diagnosticsPage"; a
// "version" member is ignored) and answers the service's reply in its JSON form. Any other
// request is "invalidMessage" and nothing is sent: this road bypasses the host's admission, so it
// must never carry a start, a policy or an update.
Result<nlohmann::json> send_service_command_json(const nlohmann::json& request,
                                                 const ServiceCommandSender& send);

inline constexpr std::chrono::milliseconds service_journal_limit{8'000};
inline constexpr std::size_t max_service_journal_requests = 265;
inline constexpr std::size_t max_service_page_bytes = 8'000;
inline constexpr std::size_t max_service_journal_bytes = 2'097'152;

// The page request and the older single request, exactly as they are sent.
nlohmann::json service_page_request(std::uint64_t offset, const nlohmann::json& token);
nlohmann::json service_legacy_request();

// Pages through the service's journal within `limit` for all requests together, falling back to
// the older single request while no page has been taken. Answers the extract
// {"available","jsonl","truncated"} (with "legacy" from the older request), or that request's
// member as the service gave it when it held no object.
nlohmann::json read_service_journal(const ServiceCommandSender& send,
                                    std::chrono::milliseconds limit = service_journal_limit);

}  // namespace vpn::diagnostics
