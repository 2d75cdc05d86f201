/*
 * Turns gathered sources into one diagnostics ZIP that replaces the target file. The entries are
 * ranked and charged against a size budget, and the journal extracts that survive are merged into
 * a timeline that may use only what the budget left. The manifest, report and summary come last,
 * because they describe the collection after the budget has marked what it dropped. The finished
 * set is checked against a hard ceiling before a temporary file is created beside the target,
 * filled and moved over it.
 */
#include "diagnostics/diagnostics_archive.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "diagnostics/zip_writer.h"

namespace vpn::diagnostics {

namespace {

constexpr std::string_view status_scope = "last app observation; not an active connectivity test";
constexpr std::array<std::string_view, 4> configuration_keys = {
    "autoConnect", "desiredConnected", "filteringEnabled", "setupComplete"};
constexpr std::string_view summary_footer =
    "\n"
    "A missing clean exit is uncleanExitUnknown, not proof of a crash. Missing OS evidence does "
    "not rule out a crash.\n"
    "Includes account/device identifiers and network configuration. No credentials, profiles, "
    "browsing traffic, raw memory dumps or support-message text.\n"
    "Attach this ZIP to support yourself. Expanded evidence is not uploaded automatically. Delete "
    "the ZIP when no longer needed.\n";

// The size test must come first: with a suffix longer than the text the subtraction would wrap
// round and substr would throw.
bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The collection member a file belongs to: its name without ".jsonl" or, failing that, ".json".
std::string source_of(std::string_view name) {
    // "helper.jsonl" gives "helper" and "os-incidents.json" gives "os-incidents". No name can end
    // in both suffixes, so at most one is cut.
    for (std::string_view suffix : {std::string_view(".jsonl"), std::string_view(".json")}) {
        if (ends_with(name, suffix))
            return std::string(name.substr(0, name.size() - suffix.size()));
    }
    return std::string(name);
}

// Copies the collection as it stands at the call, so the budget must have been applied first or
// the manifest would list dropped sources as present.
nlohmann::json manifest_of(const CollectedSources& sources, bool partial) {
    return nlohmann::json::object({
        {"appVersion", archive_app_version},
        {"architecture", archive_architecture},
        {"collection", sources.collection},
        {"generatedAtMs", sources.now_ms},
        {"maxBytesPerComponent", std::uint64_t{2'097'152}},
        {"maxBytesTotal", archive_ceiling},
        {"partial", partial},
        {"platform", archive_platform},
        {"schemaVersion", std::uint64_t{2}},
        {"windowHours", std::uint64_t{72}},
    });
}

std::string summary_of(const nlohmann::json& collection, bool partial) {
    std::string text = "TalvoVPN diagnostic export\n";
    text += "Version: " + std::string(archive_app_version) + " / " + std::string(archive_platform) +
            " / " + std::string(archive_architecture) + "\n";
    text += partial ? "Collection: partial (see manifest.json)\n" : "Collection: complete\n";
    for (const auto& [key, member] : collection.items()) {
        // `contains` is asked before `at`, which throws on a missing key. A member that is no
        // object, or whose status is missing or not a string, is listed as "unavailable" and does
        // not stop the summary.
        const nlohmann::json* status =
            member.is_object() && member.contains("status") ? &member.at("status") : nullptr;
        text += key + ": " +
                (status && status->is_string() ? status->get<std::string>() : "unavailable") + "\n";
    }
    text += summary_footer;
    return text;
}

constexpr std::string_view name_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Six letters and digits, drawn without bias: bytes past the last whole multiple of the
// alphabet's size are drawn again.
Result<std::string> temporary_suffix(RandomSource& random) {
    // The alphabet has 62 characters, so the limit is 256 - 8 = 248. Bytes 248 to 255 would map to
    // "A" to "H" once more and make those letters likelier than the rest.
    constexpr unsigned limit = 256 - 256 % name_alphabet.size();
    std::string suffix;
    std::array<std::uint8_t, 6> bytes{};
    while (suffix.size() < bytes.size()) {
        // Asks only for the characters still missing, so the suffix can never grow past six, and
        // rejected bytes lead to another, shorter draw.
        auto want = std::span(bytes).first(bytes.size() - suffix.size());
        if (random.fill(want).is_error())
            return codes::storage_unavailable;
        for (std::uint8_t b : want) {
            if (b < limit)
                suffix.push_back(name_alphabet[b % name_alphabet.size()]);
        }
    }
    return suffix;
}

struct CreatedTemporary {
    std::filesystem::path path;
    std::unique_ptr<WritableFile> file;
};

// Tries random ".tmp" names in the folder until one can be created, and returns the open file with
// its path. A failure of the random source ends the search at once through TRY.
Result<CreatedTemporary> create_temporary(const std::filesystem::path& folder,
                                          const StorageContext& storage) {
    for (std::size_t attempt = 0; attempt < archive_temporary_attempts; ++attempt) {
        std::filesystem::path path = folder / (".tmp" + TRY(temporary_suffix(*storage.random)));
        auto created = storage.files->create_new_file(path);
        if (created.has_value())
            return CreatedTemporary{std::move(path), created.release_value()};
        // Only a taken name is worth another try; any other failure would repeat.
        if (storage.files->path_attributes(path).is_error())
            return created.error();
    }
    return archive_codes::already_exists;
}

Result<void> write_zip(WritableFile& file, const std::vector<ArchiveEntry>& entries) {
    // The writer hands its bytes to the file through this callback, which holds the file by
    // reference, so the file must stay open until `finish` has written the ZIP's closing
    // directory.
    ZipWriter zip([&file](std::span<const std::uint8_t> bytes) { return file.write(bytes); });
    for (const ArchiveEntry& entry : entries)
        TRY(zip.add(entry.name, entry.bytes));
    return zip.finish();
}

// Works in the order write, flush, close, move, and keeps the first error met. The target is
// touched only by the final move, so an earlier failure leaves it as it was.
Result<void> write_atomically(const std::filesystem::path& target,
                              const std::vector<ArchiveEntry>& entries,
                              const StorageContext& storage) {
    // A bare file name has an empty parent path; "." puts the temporary file in the current
    // folder, where the target goes too.
    std::filesystem::path folder = target.parent_path();
    if (folder.empty())
        folder = ".";
    CreatedTemporary temporary = TRY(create_temporary(folder, storage));
    // From here on errors are kept in `written` and not returned through TRY, since an early
    // return would skip the close and the removal of the temporary file.
    Result<void> written = write_zip(*temporary.file, entries);
    if (written.has_value())
        written = temporary.file->flush();
    // Closed before the move or the removal, whatever happened.
    Result<void> closed = temporary.file->close();
    temporary.file.reset();
    // A failed close counts only when everything before it worked, so it cannot hide the error
    // that came first.
    if (written.has_value())
        written = closed;
    if (written.has_value())
        written = storage.files->move_replace(temporary.path, target);
    // Also reached when the move itself failed. The outcome of the removal is ignored, so the
    // caller still gets the error that caused it.
    if (written.is_error())
        storage.files->remove(temporary.path);
    return written;
}

}  // namespace

int archive_entry_priority(std::string_view name) {
    constexpr std::array<std::string_view, 7> order = {
        "incidents.jsonl",   "startup.jsonl", "status.json", "configuration-summary.json",
        "os-incidents.json", "helper.jsonl",  "client.jsonl"};
    auto found = std::find(order.begin(), order.end(), name);
    // The position in the table is the priority: "status.json" gives 2, and a name not found gives
    // the table's size, 7.
    return static_cast<int>(found - order.begin());
}

bool apply_total_budget(std::uint64_t& remaining, nlohmann::json& collection,
                        const ArchiveEntry& entry) {
    // An entry exactly as large as the remainder still fits and leaves 0. With 100 left, a
    // 120-byte entry is dropped, and an 80-byte one after it is kept, leaving 20.
    if (entry.bytes.size() <= remaining) {
        remaining -= entry.bytes.size();
        return true;
    }
    // Replaces all the collection said about this source. The "truncated" status also makes
    // `collection_is_partial` answer true later.
    collection[source_of(entry.name)] = nlohmann::json::object(
        {{"bytes", std::uint64_t{0}}, {"reason", "total_budget"}, {"status", "truncated"}});
    return false;
}

// The returned lines are views into the entries' bytes or into `rewritten`, so both must outlive
// them unchanged. `rewritten` is a deque because adding to it leaves the strings already viewed in
// place, which a growing vector would not.
std::vector<TimelineRecord> merge_timeline_records(const std::vector<ArchiveEntry>& entries,
                                                   std::deque<std::string>& rewritten) {
    // Each extract is normally in time order already, and then needs no sorting of its own.
    std::vector<std::vector<TimelineRecord>> runs;
    std::size_t total = 0;
    for (const ArchiveEntry& entry : entries) {
        // Incidents repeat what the startup journal holds around them.
        if (!ends_with(entry.name, ".jsonl") || entry.name == "incidents.jsonl")
            continue;
        std::vector<TimelineRecord>& run = runs.emplace_back();
        const std::vector<std::string_view> lines = split_journal_lines(entry.bytes);
        // The collection knows the time of each line it kept.
        const bool timed = entry.written && entry.times.size() == lines.size();
        run.reserve(lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::optional<std::uint64_t> t = timed           ? entry.times[i]
                                             : entry.written ? written_line_time(lines[i])
                                                             : written_record_time(lines[i]);
            // A line without a quick time is parsed in full. One that is not valid JSON adds no
            // record, and as `total` counts records and not lines, the merge below still ends
            // correctly.
            if (t) {
                run.push_back({*t, lines[i]});
            } else if (JsonReadResult value = read_json_detailed(lines[i]); value.has_value()) {
                const std::string& text = rewritten.emplace_back(write_json_compact(value.value()));
                run.push_back({timeline_time(value.value()), text});
            }
        }
        auto earlier = [](const TimelineRecord& a, const TimelineRecord& b) {
            return a.time_ms < b.time_ms;
        };
        // The stable sort keeps lines with equal times in their file order, which the merge relies
        // on.
        if (!std::is_sorted(run.begin(), run.end(), earlier))
            std::stable_sort(run.begin(), run.end(), earlier);
        total += run.size();
    }

    // Merge, taking the earliest entry's record on equal times: the order a stable sort of all
    // the records, entry after entry, would give.
    std::vector<TimelineRecord> merged;
    merged.reserve(total);
    std::vector<std::size_t> heads(runs.size(), 0);
    // `total` is the sum of all runs, so while records are missing some run still has a head and
    // `best` is a valid index. The strict comparison lets the earlier run win a tie: runs with
    // times 10, 30 and 10, 20 come out as 10 of the first, 10 of the second, 20, 30.
    while (merged.size() < total) {
        std::size_t best = runs.size();
        for (std::size_t r = 0; r < runs.size(); ++r) {
            if (heads[r] < runs[r].size() &&
                (best == runs.size() ||
                 runs[r][heads[r]].time_ms < runs[best][heads[best]].time_ms))
                best = r;
        }
        merged.push_back(runs[best][heads[best]++]);
    }
    return merged;
}

// Walks back from the newest record and stops at the first line that does not fit, so the result
// is an unbroken tail and no older, shorter line slips in. For lines of 3, 4 and 5 bytes and a cap
// of 11, the sizes 6 and 5 fit, the next 4 do not, and the last two lines give 10 bytes of text.
std::string build_timeline(const std::vector<TimelineRecord>& records, std::uint64_t cap) {
    std::uint64_t total = 0;
    std::size_t first = records.size();
    while (first > 0) {
        total += records[first - 1].line.size() + 1;
        if (total > cap)
            break;
        --first;
    }
    std::string text;
    // When the walk stopped early, `total` includes the line that did not fit, hence the smaller
    // of the two.
    text.reserve(static_cast<std::size_t>(std::min(total, cap)));
    for (std::size_t i = first; i < records.size(); ++i) {
        if (i != first)
            text += '\n';
        text += records[i].line;
    }
    return text;
}

// Any status other than "collected" or "notFound" counts as partial, including words not known
// here. A source that was looked for and is absent does not, and an empty collection is complete.
bool collection_is_partial(const nlohmann::json& collection) {
    for (const auto& [key, member] : collection.items()) {
        if (!member.is_object())
            return true;
        auto status = member.find("status");
        if (status == member.end() || !status->is_string())
            return true;
        const auto& word = status->get_ref<const std::string&>();
        if (word != "collected" && word != "notFound")
            return true;
        auto legacy = member.find("legacy");
        if (legacy != member.end() && *legacy == true)
            return true;
    }
    return false;
}

Result<nlohmann::json> write_diagnostics_archive(CollectedSources&& sources,
                                                 const std::filesystem::path& target,
                                                 const StorageContext& storage) {
    std::vector<ArchiveEntry>& entries = sources.entries;
    // This entry and the configuration summary are added before the sort, so they compete for the
    // budget like the gathered ones.
    entries.push_back({"status.json", write_json_pretty(nlohmann::json::object({
                                          {"observedAtMs", sources.now_ms},
                                          {"scope", status_scope},
                                          {"state", sources.state},
                                      }))});
    auto configuration = nlohmann::json::object();
    for (std::string_view key : configuration_keys) {
        auto found = sources.state.find(key);
        configuration[std::string(key)] =
            found != sources.state.end() ? *found : nlohmann::json(nullptr);
    }
    entries.push_back({"configuration-summary.json", write_json_pretty(configuration)});

    // The order decides who is charged to the budget first. The sort is stable so that names
    // outside the table, which share priority 7, keep the order they were gathered in.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return archive_entry_priority(a.name) < archive_entry_priority(b.name);
    });
    std::uint64_t remaining = archive_entry_budget;
    // The predicate also does the work: it lowers `remaining` and marks the collection. Both are
    // captured by reference, so the amounts carry over from entry to entry.
    std::erase_if(entries, [&](const ArchiveEntry& entry) {
        return !apply_total_budget(remaining, sources.collection, entry);
    });

    std::deque<std::string> rewritten;
    // The merged records are views into `entries`; the text is copied out within this statement,
    // before the next push_back can move those entries.
    std::string timeline = build_timeline(merge_timeline_records(entries, rewritten),
                                          std::min(remaining, archive_timeline_cap));
    entries.push_back({"timeline.jsonl", std::move(timeline)});

    const bool partial = collection_is_partial(sources.collection);
    nlohmann::json manifest = manifest_of(sources, partial);
    entries.push_back({"manifest.json", write_json_pretty(manifest)});
    // The report is the manifest plus the app state, so the manifest is moved only after its own
    // entry has been written out.
    nlohmann::json report = std::move(manifest);
    report["state"] = sources.state;
    entries.push_back({"report.json", write_json_pretty(report)});
    entries.push_back({"summary.txt", summary_of(sources.collection, partial)});

    std::uint64_t total = 0;
    for (const ArchiveEntry& entry : entries)
        total += entry.bytes.size();
    // Counts the sizes before they go into the ZIP. Entries and timeline together stay within the
    // budget, which leaves 131,072 bytes for the manifest, report and summary; a larger set fails
    // here, before any file is created.
    if (total > archive_ceiling)
        return archive_codes::invalid_data;

    TRY(write_atomically(target, entries, storage));
    return nlohmann::json::object({{"status", partial ? "partial" : "saved"}});
}

}  // namespace vpn::diagnostics
