#include "journal/record_rules.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json_reader.h"
#include "base/result.h"
#include "base/unicode.h"
#include "journal/journal_files.h"
#include "journal/journal_limits.h"
#include "journal/record_scanner.h"
#include "platform/files.h"

namespace vpn {

namespace fs = std::filesystem;
using nlohmann::json;
using record_internal::RecordScanner;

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

namespace {

constexpr std::chrono::seconds directory_read_budget{2};

// What a text to read is known to be: text, bytes from a file that may not all be UTF-8, or
// records in the written form only (what an earlier read gave).
enum class Input : std::uint8_t { Text, Bytes, Written };

// Judges lines one at a time, reusing what it needs from line to line.
class LineJudge {
public:
    // The line's time, or none when it is refused. `written` is then the line in the written
    // form: the line itself when it is in that form already, else its rewriting in `scratch`.
    // `known` is the line's time when the caller knows it.
    std::optional<std::uint64_t> judge(std::string_view line, Input input,
                                       const std::uint64_t* known, std::string& scratch,
                                       std::string_view& written) {
        if (line.size() > journal_max_line_bytes) {
            return std::nullopt;
        }
        written = line;
        if (known != nullptr) {
            return *known;
        }
        std::optional<std::uint64_t> t =
            input == Input::Written ? written_line_time(line) : written_record_time(line);
        if (t) {
            return t;
        }
        std::optional<json> parsed;
        std::optional<NormalizedRecord> record;
        if (const RecordMembers* members = scanner_.scan(line)) {
            record = normalize_record(*members);
        } else if (JsonReadResult read = read_json_detailed(line); read.has_value()) {
            parsed = read.release_value();
            record = normalize_record(RecordMembers(*parsed));
        }
        if (!record) {
            return std::nullopt;
        }
        scratch.clear();
        append_normalized_record(scratch, *record);
        written = scratch;
        return record->timestamp_ms;
    }

private:
    RecordScanner scanner_;
};

// Rewritten lines kept for a while, in blocks that never move once written, so that views of
// them stay valid and a line costs no allocation of its own.
class LineStore {
public:
    std::string_view keep(std::string_view line) {
        if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < line.size()) {
            blocks_.emplace_back().reserve(std::max(block_bytes, line.size()));
        }
        std::string& block = blocks_.back();
        const std::size_t at = block.size();
        block.append(line);
        return std::string_view(block).substr(at);
    }
    bool empty() const { return blocks_.empty(); }

private:
    static constexpr std::size_t block_bytes = 65'536;
    std::deque<std::string> blocks_;
};

void count_record(JsonlRecords& result, std::uint64_t t) {
    ++result.records;
    result.first_ms = result.first_ms ? std::min(*result.first_ms, t) : t;
    result.last_ms = result.last_ms ? std::max(*result.last_ms, t) : t;
}

// What a read measures its lines against and how much it keeps.
struct ReadBounds {
    std::uint64_t now_ms = 0;
    std::uint64_t window_ms = 0;
    // The caller drops everything once the kept lines pass this many bytes: stop there.
    std::size_t wanted_bytes = std::numeric_limits<std::size_t>::max();
};

// read_jsonl_records; none once the kept lines pass `wanted_bytes`. When the caller hands over
// the text as `owned` and every kept line stands in it as it is, the lines are moved together
// inside it and it becomes the result, instead of a copy. `times` may give each line's time for
// written input.
std::optional<JsonlRecords> read_records(std::string_view text, const ReadBounds& bounds,
                                         std::string* owned, Input input,
                                         const std::vector<std::uint64_t>* times = nullptr) {
    JsonlRecords result;
    std::vector<std::string_view> lines = split_journal_lines(text);
    if (input != Input::Written || (times != nullptr && times->size() != lines.size())) {
        times = nullptr;
    }
    // Bytes read from a file are decoded as text line by line, and only where a line holds
    // anything but ASCII (a line end is ASCII, so this splits the text as decoding it whole
    // would). Lines in the written form are ASCII and stay where they are.
    std::deque<std::string> decoded;
    std::size_t text_size = text.size();
    if (input == Input::Bytes) {
        for (std::string_view& line : lines) {
            if (std::all_of(line.begin(), line.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
                continue;
            }
            const std::string& line_text = decoded.emplace_back(replace_invalid_utf8(line));
            text_size += line_text.size() - line.size();
            line = line_text;
        }
    }
    // A written text came out of an earlier read, which counted the size of what it read.
    result.truncated = input != Input::Written && text_size > journal_max_output_bytes;
    // Views of the kept lines and their times, newest first: into `text` where a line is
    // already written as the writer would, else into `rewritten`.
    std::vector<std::string_view> kept;
    std::vector<std::uint64_t> kept_times;
    LineStore rewritten;
    LineJudge judge;
    std::string scratch;
    std::size_t used = 0;
    std::size_t examined = 0;
    for (auto line = lines.rbegin(); line != lines.rend() && examined < journal_max_lines;
         ++line, ++examined) {
        const std::uint64_t* known =
            times != nullptr ? &(*times)[static_cast<std::size_t>(lines.rend() - line) - 1]
                             : nullptr;
        std::string_view written;
        std::optional<std::uint64_t> t = judge.judge(*line, input, known, scratch, written);
        if (!t) {
            result.truncated = true;
            continue;
        }
        if (*t > bounds.now_ms) {
            result.truncated = true;
            continue;
        }
        if (bounds.now_ms - *t > bounds.window_ms) {
            continue;
        }
        if (used + written.size() >= journal_max_output_bytes) {
            result.truncated = true;
            break;
        }
        used += written.size() + 1;
        if (used > bounds.wanted_bytes) {
            return std::nullopt;
        }
        if (written.data() == scratch.data()) {
            written = rewritten.keep(scratch);
        }
        kept.push_back(written);
        kept_times.push_back(*t);
        count_record(result, *t);
    }
    result.times.assign(kept_times.rbegin(), kept_times.rend());
    // Lines kept as they stand come in the text's order, each starting no earlier than the
    // place it moves to.
    if (owned != nullptr && rewritten.empty() && decoded.empty() && !kept.empty()) {
        std::size_t at = 0;
        for (auto line = kept.rbegin(); line != kept.rend(); ++line) {
            std::memmove(owned->data() + at, line->data(), line->size());
            at += line->size();
            if (at < owned->size()) {
                (*owned)[at] = '\n';
            } else {
                owned->push_back('\n');
            }
            ++at;
        }
        owned->resize(at);
        result.jsonl = std::move(*owned);
        return result;
    }
    result.jsonl.reserve(used);
    for (auto line = kept.rbegin(); line != kept.rend(); ++line) {
        result.jsonl += *line;
        result.jsonl += '\n';
    }
    return result;
}

// Every acceptable line of the newest ones read_records would look at, whatever its time or the
// budget, oldest first: written over the text itself as long as no line grows in the rewriting,
// then into a text of its own.
JsonlRecords read_every_record(std::string& text) {
    JsonlRecords result;
    const std::vector<std::string_view> lines = split_journal_lines(text);
    result.truncated = text.size() > journal_max_output_bytes;
    LineJudge judge;
    std::string scratch;
    std::optional<std::string> copy;
    std::size_t at = 0;
    for (std::size_t i = lines.size() - std::min(lines.size(), journal_max_lines); i < lines.size();
         ++i) {
        std::string_view written;
        std::optional<std::uint64_t> t =
            judge.judge(lines[i], Input::Text, nullptr, scratch, written);
        if (!t) {
            result.truncated = true;
            continue;
        }
        const auto line_end =
            static_cast<std::size_t>(lines[i].data() - text.data()) + lines[i].size();
        if (!copy && at + written.size() > line_end) {
            copy.emplace(text, 0, at);
        }
        if (copy) {
            *copy += written;
            *copy += '\n';
        } else {
            std::memmove(text.data() + at, written.data(), written.size());
            at += written.size();
            if (at < text.size()) {
                text[at] = '\n';
            } else {
                text.push_back('\n');
            }
            ++at;
        }
        result.times.push_back(*t);
        count_record(result, *t);
    }
    if (copy) {
        result.jsonl = std::move(*copy);
    } else {
        text.resize(at);
        result.jsonl = std::move(text);
    }
    return result;
}

}  // namespace

JsonlRecords read_jsonl_records(std::string_view text, std::uint64_t now_ms,
                                std::uint64_t window_ms) {
    return *read_records(text, ReadBounds{now_ms, window_ms}, nullptr, Input::Text);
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
    // Every line below comes out of read_records.
    source.written = true;
    std::vector<std::string> names = std::move(listing.value());
    std::sort(names.begin(), names.end());
    source.truncated = names.size() > journal_max_files;
    auto start = clock.now();

    // Each file's text and times, newest first; joined oldest first at the end.
    std::vector<std::string> pieces;
    std::vector<std::vector<std::uint64_t>> piece_times;
    std::size_t gathered = 0;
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
        std::string text = bytes.release_value();
        // A file whose records would not fit beside the newer ones ends the read: no need to
        // read it to the end.
        std::optional<JsonlRecords> records = read_records(
            text, ReadBounds{now_ms, journal_window_ms, journal_max_output_bytes - gathered}, &text,
            Input::Bytes);
        if (!records) {
            source.truncated = true;
            break;
        }
        gathered += records->jsonl.size();
        pieces.push_back(std::move(records->jsonl));
        piece_times.push_back(std::move(records->times));
        source.truncated = source.truncated || records->truncated;
    }
    for (auto times = piece_times.rbegin(); times != piece_times.rend(); ++times) {
        source.times.insert(source.times.end(), times->begin(), times->end());
    }
    if (pieces.size() == 1) {
        source.jsonl = std::move(pieces.front());
        return source;
    }
    source.jsonl.reserve(gathered);
    for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
        source.jsonl += *piece;
    }
    return source;
}

void collect_log_source(CollectionContext& context, std::string_view name, LogSource source) {
    bool incidents = name == "incidents";
    std::uint64_t window = incidents ? journal_window_ms : 259'200'000;
    // The one pass that keeps the records also counts them and finds their first and last times;
    // records already kept as they stand need no copy.
    if (!source.available) {
        source.jsonl.clear();
    }
    JsonlRecords again =
        *read_records(source.jsonl, ReadBounds{context.now_ms, window}, &source.jsonl,
                      source.written ? Input::Written : Input::Text, &source.times);
    const std::uint64_t records = again.records;
    const std::optional<std::uint64_t> first = again.first_ms;
    const std::optional<std::uint64_t> last = again.last_ms;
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
    context.entries.push_back(
        ArchiveEntry{entry_name, std::move(again.jsonl), true, std::move(again.times)});
}

LogSource prepare_log_source(LogSource source) {
    if (!source.available || source.written) {
        return source;
    }
    // Every line the later read would look at is judged now; only what depends on the time is
    // left to it.
    JsonlRecords every = read_every_record(source.jsonl);
    source.truncated = source.truncated || every.truncated;
    source.jsonl = std::move(every.jsonl);
    source.times = std::move(every.times);
    source.written = true;
    return source;
}

}  // namespace vpn
