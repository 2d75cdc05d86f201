#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "domain/storage_context.h"
#include "journal/record_rules.h"

namespace vpn::diagnostics {

// What an export has gathered: the archive entries so far, the per-source `collection`, the
// observed app `state` and the time the journal windows are measured against.
struct CollectedSources : CollectionContext {
    nlohmann::json state = nlohmann::json::object();
};

// The sum of the bundle's entries (10 MiB less room for the manifest, report and summary).
inline constexpr std::uint64_t archive_entry_budget = 10'354'688;
inline constexpr std::uint64_t archive_timeline_cap = 2'097'152;
// The sum of every entry, the generated ones included.
inline constexpr std::uint64_t archive_ceiling = 10'485'760;
// Name attempts for the temporary file beside the target.
inline constexpr std::size_t archive_temporary_attempts = 65'536;

inline constexpr std::string_view archive_app_version = "0.2.35";
inline constexpr std::string_view archive_platform = "windows";
inline constexpr std::string_view archive_architecture = "aarch64";

namespace archive_codes {
// The generated entries would pass the ceiling, or one could not be serialised.
inline constexpr ErrorCode invalid_data{"invalidData"};
// Every temporary name tried was taken.
inline constexpr ErrorCode already_exists{"alreadyExists"};
}  // namespace archive_codes

// 0 for the most important entry names, 7 for any name the table does not hold.
int archive_entry_priority(std::string_view name);

// Keeps the entry when it fits in `remaining` (and takes its size off); otherwise drops it and
// marks its source in `collection` as cut by the budget, leaving `remaining` as it was so a later,
// smaller entry can still fit.
bool apply_total_budget(std::uint64_t& remaining, nlohmann::json& collection,
                        const ArchiveEntry& entry);

// One record of the timeline: the time it sorts by and its line in compact form.
struct TimelineRecord {
    std::uint64_t time_ms = 0;
    std::string_view line;
};

// The records of the kept journal extracts (every ".jsonl" entry but "incidents.jsonl"): any JSON
// value on a line is a record. Ordered by time (0 for a record without an unsigned
// "timestampMs"); equal times keep the entries' order and then the lines'. A line already in
// compact form is viewed where it is; any other is parsed and its compact text kept in
// `rewritten`.
std::vector<TimelineRecord> merge_timeline_records(const std::vector<ArchiveEntry>& entries,
                                                   std::deque<std::string>& rewritten);

// The timeline's text: the newest records whose lines (each counted with its line feed) fit in
// `cap`, oldest first, joined by line feeds without a final one.
std::string build_timeline(const std::vector<TimelineRecord>& records, std::uint64_t cap);

// Whether the collection shows anything missing, cut or taken from the service's older answer.
bool collection_is_partial(const nlohmann::json& collection);

// Completes the bundle with its summaries, budget, timeline, manifest, report and summary text
// and writes it as a ZIP that replaces `target` in one move. Answers {"status":"saved"} or
// {"status":"partial"}. On failure the target keeps what it held and no temporary file is left.
Result<nlohmann::json> write_diagnostics_archive(CollectedSources&& sources,
                                                 const std::filesystem::path& target,
                                                 const StorageContext& storage = {});

}  // namespace vpn::diagnostics
