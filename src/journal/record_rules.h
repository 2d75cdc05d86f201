#pragma once

// The diagnostic record rules callers use, defined one job to a file: record_normalise.cpp (the
// allow-list rules on a record's members), written_line.cpp (the written form), line_time.cpp (a
// line's time), file_names.cpp (journal file and page asset names), journal_reading.cpp (judging
// lines, budgeted and folder reads, the export's collection) and timeline.cpp (timeline order and
// the line parser). record_internals.h holds what those files share.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "base/uuid.h"
#include "journal/journal_limits.h"
#include "platform/files.h"

namespace vpn {

// What was read from one journal source. `legacy` is set only by readers of the service's journal.
struct LogSource {
    bool available = false;
    bool truncated = false;
    std::string jsonl;
    std::optional<bool> legacy;
    // Every line is a record in the written form, as read_journal_directory leaves it: reading
    // it again needs only each line's time.
    bool written = false;
    // With `written`: each line's time, in order, so that reading it again looks at no line's
    // text. Empty when not known.
    std::vector<std::uint64_t> times{};

    // {"available":false} when unavailable, else available, truncated and jsonl (and legacy if
    // set).
    nlohmann::json to_json() const;
};

// The keys the normaliser reads.
enum class RecordKey : std::uint8_t {
    schema_version,
    event,
    timestamp_ms,
    action,
    phase,
    code,
    field,
    stage,
    outcome,
    value,
    duration_ms,
    sequence,
    elapsed_ms,
    os_code,
    ui_response_age_ms,
    main_response_age_ms,
    settings_response_age_ms,
    welcome_response_age_ms,
    rss_bytes,
    peak_rss_bytes,
    cpu_time_ms,
    handle_count,
    dropped_records,
    operation_id_lower,
    operation_id,
    trace_id_lower,
    trace_id,
    session,
    run_id,
    process_id_lower,
    process_id,
    component,
    version,
    desired_connected,
    line,
    column,
    asset,
    record,
    count
};

// One object's members under the keys the normaliser reads, each found once; other members are
// not kept. The object must outlive it.
class RecordMembers {
public:
    RecordMembers() = default;
    // Finds nothing in a value that is not an object.
    explicit RecordMembers(const nlohmann::json& object);

    const nlohmann::json* find(RecordKey key) const {
        return members_[static_cast<std::size_t>(key)];
    }
    // Puts `value` in place of the member, as if the object held it; the caller keeps it alive.
    void set(RecordKey key, const nlohmann::json* value) {
        members_[static_cast<std::size_t>(key)] = value;
    }
    // The members of a "record" object read without a tree; when set, they stand for that object.
    const RecordMembers* record() const { return record_; }
    void set_record(const RecordMembers* record) { record_ = record; }

private:
    std::array<const nlohmann::json*, static_cast<std::size_t>(RecordKey::count)> members_{};
    const RecordMembers* record_ = nullptr;
};

// What the normaliser keeps of a record. Text is viewed, not copied: the allow-lists' own words,
// or the input's text, which must outlive the result.
struct NormalizedRecord {
    // The value words, `action` to `outcome`, and the integers, `value` to `droppedRecords`, each
    // a run of RecordKey.
    static constexpr RecordKey first_word = RecordKey::action;
    static constexpr std::size_t word_count = 6;
    static constexpr RecordKey first_number = RecordKey::value;
    static constexpr std::size_t number_count = 14;
    enum Id : std::uint8_t { operation_id, trace_id, session, run_id, id_count };

    std::uint64_t timestamp_ms = 0;
    std::string_view event;
    // Each an allow-listed word or "unknown".
    std::array<std::optional<std::string_view>, word_count> words;
    std::array<std::optional<std::int64_t>, number_count> numbers;
    // Each in the capitalised spelling it is written with.
    std::array<std::optional<Uuid>, id_count> ids;
    std::optional<std::uint64_t> process_id;
    std::optional<std::string_view> component;
    std::optional<std::string_view> version;
    std::optional<bool> desired_connected;
    std::optional<std::uint64_t> line;
    std::optional<std::uint64_t> column;
    std::optional<std::string_view> asset;

    static constexpr std::size_t word_index(RecordKey key) {
        return static_cast<std::size_t>(key) - static_cast<std::size_t>(first_word);
    }
    static constexpr std::size_t number_index(RecordKey key) {
        return static_cast<std::size_t>(key) - static_cast<std::size_t>(first_number);
    }
    const std::optional<std::string_view>& word(RecordKey key) const {
        return words[word_index(key)];
    }
    bool word_is(RecordKey key, std::string_view text) const { return word(key) == text; }
};

// The allow-list rules on an object's members (the envelope); the record is its "record" object
// when it has one, else the envelope itself. None when the record is not acceptable.
std::optional<NormalizedRecord> normalize_record(const RecordMembers& envelope);

// Appends the record as compact JSON, keys in byte order: the same bytes as write_json_compact of
// normalize_diagnostic_record's result, without the tree in between.
void append_normalized_record(std::string& out, const NormalizedRecord& record);
nlohmann::json normalized_record_json(const NormalizedRecord& record);

// The `timestampMs` of a line that is already exactly what append_normalized_record writes for
// the record it holds, so that it can be kept as it stands; none for any other line, which must be
// parsed and normalised (and may still be acceptable). Builds no JSON tree.
std::optional<std::uint64_t> written_record_time(std::string_view line);

// The `timestampMs` of a line known to be in the written form (see LogSource::written), found
// without checking the rest of the line; none when it has none.
std::optional<std::uint64_t> written_line_time(std::string_view line);

// Rebuilds one record from the allow-lists, or none when it is not acceptable. Accepts either a
// flat record or an envelope holding the record under "record".
std::optional<nlohmann::json> normalize_diagnostic_record(const nlohmann::json& input);

bool is_valid_asset_name(std::string_view name);

// The 13-digit Unix milliseconds of a journal file name ("vpnlog-", "run-" or "incident-"), or
// none.
std::optional<std::uint64_t> parse_journal_file_name(std::string_view name);

struct JsonlRecords {
    std::string jsonl;
    bool truncated = false;
    // The kept records: how many, and their earliest and latest times.
    std::uint64_t records = 0;
    std::optional<std::uint64_t> first_ms;
    std::optional<std::uint64_t> last_ms;
    // Each kept line's time, oldest first.
    std::vector<std::uint64_t> times{};
};

// The normalised records of `text` no older than `window_ms` before `now_ms`, newest kept first
// under the output budget, returned oldest first.
JsonlRecords read_jsonl_records(std::string_view text, std::uint64_t now_ms,
                                std::uint64_t window_ms);

// Reads the newest journal files of one folder into one bounded text.
LogSource read_journal_directory(const std::filesystem::path& folder, std::uint64_t now_ms);
LogSource read_journal_directory(const std::filesystem::path& folder, std::uint64_t now_ms,
                                 DirectoryLister& lister, MonotonicClock& clock);

// Judges each line of a source read as text once, ahead of the time it will be measured
// against: the result is in the written form with each line's time, and collect_log_source gives
// for it what it gives for `source`. Lets the costly part run on another thread than the
// collection. A source already written comes back as it is.
LogSource prepare_log_source(LogSource source);

// One file of the diagnostics archive.
struct ArchiveEntry {
    std::string name;
    std::string bytes;
    // Every line is a record in the written form, as collect_log_source leaves a journal.
    bool written = false;
    // With `written`: each line's time, in order (empty when not known).
    std::vector<std::uint64_t> times{};
};

// What the export has collected so far and the time its windows are measured against.
struct CollectionContext {
    std::vector<ArchiveEntry> entries;
    nlohmann::json collection = nlohmann::json::object();
    std::uint64_t now_ms = 0;
};

// Adds `<name>.jsonl` (when the source is available) and the source's collection entry.
void collect_log_source(CollectionContext& context, std::string_view name, LogSource source);

// What a record sorts by in the timeline: its `timestampMs`, or 0 when that is absent or not an
// unsigned integer.
std::uint64_t timeline_time(const nlohmann::json& record);
// Timeline order by timeline_time. Use with a stable sort so that equal times keep their
// collected order.
bool compare_timeline_records(const nlohmann::json& a, const nlohmann::json& b);

// The JSON values of the text's lines, front to back; lines that do not parse are skipped.
std::vector<nlohmann::json> parse_jsonl_values(std::string_view text);

// Splits JSON-lines text: a line ends at "\n" (a "\r" before it is removed); the empty piece after
// a final "\n" is not a line.
std::vector<std::string_view> split_journal_lines(std::string_view text);

}  // namespace vpn
