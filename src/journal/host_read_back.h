#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "domain/service_reply.h"
#include "journal/record_rules.h"

namespace vpn {

// Word lists of the host journal, compared exactly. Producers choose their words from them.
extern const std::array<std::string_view, 31> host_journal_actions;
extern const std::array<std::string_view, 19> host_journal_phases;
extern const std::array<std::string_view, 59> host_journal_codes;
extern const std::array<std::string_view, 25> host_journal_stages;

// The list's entry equal to `word`, else "unknown".
template <std::size_t N>
std::string_view lookup_allowed_word(std::string_view word,
                                     const std::array<std::string_view, N>& list) {
    for (std::string_view entry : list) {
        if (entry == word) {
            return entry;
        }
    }
    return "unknown";
}
std::optional<std::string> check_version_text(std::string_view text);
std::optional<std::string> check_component_word(std::string_view text);

// Recent host journal lines, rebuilt from the allow-lists, oldest first, under 24,000 bytes.
// Flushes the host journal first. Never fails: problems only show as `available`/`truncated`.
// The result has the shape of the service's diagnostic excerpt, so both travel alike.
Snapshot collect_host_journal_records(
    const std::function<Result<std::filesystem::path>()>& resolve_app_data);
// The reading itself, on a given logs folder and time.
LogSource read_host_journal_folder(const std::filesystem::path& logs_folder, std::uint64_t now_ms);

}  // namespace vpn
