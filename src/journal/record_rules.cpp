#include "journal/record_rules.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/clock.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "journal/allow_lists.h"
#include "journal/journal_files.h"

namespace vpn {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint64_t max_line_column = 10'000'000;
constexpr std::chrono::seconds directory_read_budget{2};

const std::string* find_string(const json& object, const char* key) {
    const json* value = find_key(object, key);
    return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::string> uuid_text(const json& object, const char* key,
                                     const json& fallback_object) {
    const std::string* text = find_string(object, key);
    if (text == nullptr) {
        text = find_string(fallback_object, key);
    }
    if (text == nullptr) {
        return std::nullopt;
    }
    std::optional<Uuid> parsed = Uuid::parse(*text);
    if (!parsed) {
        return std::nullopt;
    }
    return parsed->to_string();
}

bool is_version_text(std::string_view text) {
    return text.size() <= 40 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-';
           });
}

bool is_component_word(std::string_view word) {
    static constexpr std::array<std::string_view, 6> words = {"shell",   "client",  "helper",
                                                              "service", "updater", "installer"};
    return std::find(words.begin(), words.end(), word) != words.end();
}

bool is_ascii_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_hyphenated_uuid(std::string_view text) {
    return text.size() == 36 && Uuid::parse(text).has_value();
}


}  // namespace

std::optional<json> parse_json_text(std::string_view text) {
    // The one strict reader: a repeated key makes the line invalid rather than silently last-wins.
    JsonReadResult read = read_json_detailed(text);
    if (read.is_error()) {
        return std::nullopt;
    }
    return read.release_value();
}

std::string to_compact_json(const json& value) {
    return write_json_compact(value);
}

nlohmann::json LogSource::to_json() const {
    json out = json::object();
    out["available"] = available;
    if (!available) {
        return out;
    }
    out["truncated"] = truncated;
    out["jsonl"] = jsonl;
    if (legacy) {
        out["legacy"] = *legacy;
    }
    return out;
}

std::optional<json> normalize_diagnostic_record(const json& input) {
    if (!input.is_object()) {
        return std::nullopt;
    }
    const json& envelope = input;
    const json* inner = find_key(input, "record");
    const json& record = inner != nullptr && inner->is_object() ? *inner : input;

    const json* schema = find_key(record, "schemaVersion");
    std::optional<std::int64_t> schema_number = schema ? json_i64(*schema) : std::nullopt;
    if (!schema_number || (*schema_number != 1 && *schema_number != 2)) {
        return std::nullopt;
    }
    const std::string* event = find_string(record, "event");
    if (event == nullptr || !is_diagnostic_event(*event)) {
        return std::nullopt;
    }
    const json* timestamp = find_key(record, "timestampMs");
    std::optional<std::uint64_t> timestamp_ms = timestamp ? json_u64(*timestamp) : std::nullopt;
    if (!timestamp_ms) {
        return std::nullopt;
    }

    json out = json::object();
    out["schemaVersion"] = 2;
    out["timestampMs"] = *timestamp_ms;
    out["event"] = *event;

    for (const char* key : {"action", "phase", "code", "field", "stage", "outcome"}) {
        if (const std::string* word = find_string(record, key)) {
            out[key] = std::string(lookup_diagnostic_value(*word));
        }
    }

    for (const char* key : {"value", "durationMs", "sequence", "elapsedMs", "osCode",
                            "uiResponseAgeMs", "mainResponseAgeMs", "settingsResponseAgeMs",
                            "welcomeResponseAgeMs", "rssBytes", "peakRssBytes", "cpuTimeMs",
                            "handleCount", "droppedRecords"}) {
        std::optional<std::int64_t> number;
        if (const json* value = find_key(record, key)) {
            number = json_i64(*value);
        }
        if (!number) {
            if (const json* value = find_key(envelope, key)) {
                number = json_i64(*value);
            }
        }
        if (number) {
            out[key] = *number;
        }
    }

    // The capitalised spellings win over the lower-case ones when both hold a UUID.
    struct IdKey {
        const char* input;
        const char* output;
    };
    for (IdKey key : {IdKey{"operationId", "operationID"}, IdKey{"operationID", "operationID"},
                      IdKey{"traceId", "traceID"}, IdKey{"traceID", "traceID"},
                      IdKey{"session", "session"}, IdKey{"runID", "runID"}}) {
        if (auto text = uuid_text(record, key.input, envelope)) {
            out[key.output] = *text;
        }
    }

    for (const auto& [object, key] : {std::pair<const json*, const char*>{&envelope, "processId"},
                                      {&envelope, "processID"},
                                      {&record, "processID"}}) {
        const json* value = find_key(*object, key);
        if (value == nullptr) {
            continue;
        }
        if (auto number = json_u64(*value)) {
            out["processID"] = *number;
            break;
        }
    }

    const std::string* component = find_string(envelope, "component");
    if (component == nullptr) {
        component = find_string(record, "component");
    }
    if (component != nullptr && is_component_word(*component)) {
        out["component"] = *component;
    }

    const std::string* version = find_string(envelope, "version");
    if (version == nullptr) {
        version = find_string(record, "version");
    }
    if (version != nullptr && is_version_text(*version)) {
        out["version"] = *version;
    }

    if (const json* connected = find_key(record, "desiredConnected");
        connected != nullptr && connected->is_boolean()) {
        out["desiredConnected"] = connected->get<bool>();
    }

    for (const char* key : {"line", "column"}) {
        if (const json* value = find_key(record, key)) {
            if (auto number = json_u64(*value); number && *number <= max_line_column) {
                out[key] = *number;
            }
        }
    }

    if (const std::string* asset = find_string(record, "asset");
        asset != nullptr && is_valid_asset_name(*asset)) {
        out["asset"] = *asset;
    }
    return out;
}

bool is_valid_asset_name(std::string_view name) {
    if (name.size() < 6 || name.size() > 79 || !name.starts_with("index-") ||
        !name.ends_with(".js")) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

std::optional<std::uint64_t> parse_journal_file_name(std::string_view name) {
    std::string_view rest;
    bool run_name = false;
    if (name.size() >= 7 && name.starts_with("vpnlog-")) {
        rest = name.substr(7);
    } else if (name.starts_with("run-")) {
        rest = name.substr(4);
        run_name = true;
    } else if (name.starts_with("incident-")) {
        rest = name.substr(9);
    } else {
        return std::nullopt;
    }
    if (!rest.ends_with(".jsonl")) {
        return std::nullopt;
    }
    std::string_view middle = rest.substr(0, rest.size() - 6);
    std::size_t dash = middle.find('-');
    if (dash != 13 || !is_ascii_digits(middle.substr(0, 13))) {
        return std::nullopt;
    }
    std::string_view ids = middle.substr(14);
    bool accepted = is_hyphenated_uuid(ids) ||
                    (run_name && ids.size() == 73 && ids[36] == '-' &&
                     is_hyphenated_uuid(ids.substr(0, 36)) && is_hyphenated_uuid(ids.substr(37)));
    if (!accepted) {
        return std::nullopt;
    }
    std::uint64_t ms = 0;
    for (char c : middle.substr(0, 13)) {
        ms = ms * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return ms;
}

std::vector<std::string_view> split_journal_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

JsonlRecords read_jsonl_records(std::string_view text, std::uint64_t now_ms,
                                std::uint64_t window_ms) {
    JsonlRecords result;
    result.truncated = text.size() > journal_max_output_bytes;
    std::vector<std::string_view> lines = split_journal_lines(text);
    std::vector<std::string> kept;
    std::size_t used = 0;
    std::size_t examined = 0;
    for (auto line = lines.rbegin(); line != lines.rend() && examined < journal_max_lines;
         ++line, ++examined) {
        if (line->size() > journal_max_line_bytes) {
            result.truncated = true;
            continue;
        }
        std::optional<json> parsed = parse_json_text(*line);
        std::optional<json> record =
            parsed ? normalize_diagnostic_record(*parsed) : std::optional<json>();
        if (!record) {
            result.truncated = true;
            continue;
        }
        std::uint64_t t = (*record)["timestampMs"].get<std::uint64_t>();
        if (t > now_ms) {
            result.truncated = true;
            continue;
        }
        if (now_ms - t > window_ms) {
            continue;
        }
        std::string serialised = to_compact_json(*record);
        if (used + serialised.size() >= journal_max_output_bytes) {
            result.truncated = true;
            break;
        }
        used += serialised.size() + 1;
        kept.push_back(std::move(serialised));
    }
    result.jsonl.reserve(used);
    for (auto line = kept.rbegin(); line != kept.rend(); ++line) {
        result.jsonl += *line;
        result.jsonl += '\n';
    }
    return result;
}

LogSource read_journal_directory(const fs::path& folder, std::uint64_t now_ms) {
    return read_journal_directory(folder, now_ms, system_directory_lister(),
                                  system_monotonic_clock());
}

LogSource read_journal_directory(const fs::path& folder, std::uint64_t now_ms,
                                 DirectoryLister& lister, MonotonicClock& clock) {
    LogSource source;
    Result<std::vector<std::string>> listing = lister.list(
        folder, [](std::string_view name) { return parse_journal_file_name(name).has_value(); },
        journal_max_listed_names);
    if (listing.is_error()) {
        return source;
    }
    source.available = true;
    std::vector<std::string> names = std::move(listing.value());
    std::sort(names.begin(), names.end());
    source.truncated = names.size() > journal_max_files;
    auto start = clock.now();

    std::string gathered;
    std::size_t visited = 0;
    for (auto name = names.rbegin(); name != names.rend() && visited < journal_max_files;
         ++name, ++visited) {
        if (clock.now() - start > directory_read_budget) {
            source.truncated = true;
            break;
        }
        fs::path path = folder / *name;
        if (!is_link_free_chain(path)) {
            source.truncated = true;
            continue;
        }
        Result<std::string> bytes = read_regular_file_bounded(path, journal_max_file_bytes);
        if (bytes.is_error()) {
            source.truncated = true;
            continue;
        }
        JsonlRecords records =
            read_jsonl_records(decode_utf8_lossy(bytes.value()), now_ms, journal_window_ms);
        if (gathered.size() + records.jsonl.size() > journal_max_output_bytes) {
            source.truncated = true;
            break;
        }
        gathered.insert(0, records.jsonl);
        source.truncated = source.truncated || records.truncated;
    }
    source.jsonl = std::move(gathered);
    return source;
}

void collect_log_source(CollectionContext& context, std::string_view name,
                        const LogSource& source) {
    bool incidents = name == "incidents";
    std::uint64_t window = incidents ? journal_window_ms : 259'200'000;
    JsonlRecords again = read_jsonl_records(source.available ? source.jsonl : std::string_view(),
                                            context.now_ms, window);
    std::uint64_t records = 0;
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> last;
    for (const json& value : parse_jsonl_values(again.jsonl)) {
        const json* t = find_key(value, "timestampMs");
        std::optional<std::uint64_t> ms = t ? json_u64(*t) : std::nullopt;
        if (!ms) {
            continue;
        }
        ++records;
        first = first ? std::min(*first, *ms) : *ms;
        last = last ? std::max(*last, *ms) : *ms;
    }
    bool truncated = again.truncated || source.truncated;
    json entry = json::object();
    entry["status"] = !source.available ? "unavailable" : truncated ? "truncated" : "collected";
    entry["bytes"] = source.available ? again.jsonl.size() : 0;
    entry["records"] = source.available ? records : 0;
    entry["firstTimestampMs"] = source.available && first ? json(*first) : json(nullptr);
    entry["lastTimestampMs"] = source.available && last ? json(*last) : json(nullptr);
    entry["requestedWindowHours"] = incidents ? 168 : 72;
    entry["legacy"] = source.legacy.value_or(false);
    context.collection[std::string(name)] = std::move(entry);

    if (!source.available) {
        return;
    }
    std::string entry_name = std::string(name) + ".jsonl";
    std::erase_if(context.entries,
                  [&](const ArchiveEntry& archived) { return archived.name == entry_name; });
    context.entries.push_back(ArchiveEntry{entry_name, std::move(again.jsonl)});
}

bool compare_timeline_records(const json& a, const json& b) {
    auto key = [](const json& record) -> std::uint64_t {
        const json* t = find_key(record, "timestampMs");
        return t ? json_u64(*t).value_or(0) : 0;
    };
    return key(a) < key(b);
}

std::vector<json> parse_jsonl_values(std::string_view text) {
    std::vector<json> values;
    for (std::string_view line : split_journal_lines(text)) {
        if (auto value = parse_json_text(line)) {
            values.push_back(std::move(*value));
        }
    }
    return values;
}

std::string decode_utf8_lossy(std::string_view bytes) { return replace_invalid_utf8(bytes); }

}  // namespace vpn
