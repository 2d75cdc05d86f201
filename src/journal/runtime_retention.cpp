#include "journal/runtime_journal.h"

#include <algorithm>

#include "journal/journal_files.h"

// Retention of the runtime journal's folders: the run files and the incident files.

namespace vpn {

namespace fs = std::filesystem;

namespace {

// The most a runtime folder keeps, counted newest first.
constexpr std::uint64_t prune_total_bytes = 5'242'880;

// Which entries the retention rules remove: past the count limit (every listed name takes a
// slot), past 5 MiB counted newest first, or older than seven days. The current file is counted
// but never removed.
std::vector<std::size_t> entries_due(const std::vector<RetentionEntry>& entries, std::size_t limit,
                                     std::uint64_t now_ms) {
    std::vector<std::size_t> due;
    std::uint64_t total = 0;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const RetentionEntry& entry = entries[index];
        if (!entry.regular) {
            continue;
        }
        total += entry.size;
        if (entry.current) {
            continue;
        }
        bool too_old = now_ms > entry.time && now_ms - entry.time > journal_window_ms;
        if (index >= limit || total > prune_total_bytes || too_old) {
            due.push_back(index);
        }
    }
    return due;
}

struct RetentionPass {
    std::vector<RetentionEntry> entries;
    bool removed = false;
};

// One full pass: lists the folder, reads each entry and removes what is due. None when the
// folder is refused or cannot be listed.
std::optional<RetentionPass> retention_pass(const fs::path& folder, std::size_t limit,
                                            const std::optional<fs::path>& current,
                                            std::uint64_t now_ms, DirectoryLister& lister) {
    if (!is_plain_directory_chain(folder)) {
        return std::nullopt;
    }
    Result<std::vector<std::string>> listing = lister.list(
        folder,
        [](std::string_view name) {
            return !name.starts_with("vpnlog-") && parse_journal_file_name(name).has_value();
        },
        journal_max_listed_names);
    if (listing.is_error()) {
        return std::nullopt;
    }
    std::vector<std::string> names = std::move(listing.value());
    auto is_current = [&](const std::string& name) { return current && folder / name == *current; };
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        bool a_current = is_current(a);
        bool b_current = is_current(b);
        if (a_current != b_current) {
            return b_current;
        }
        return a < b;
    });
    RetentionPass pass;
    pass.entries.reserve(names.size());
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        RetentionEntry entry;
        entry.current = is_current(*name);
        if (std::optional<EntryInfo> info = stat_no_follow(folder / *name)) {
            entry.regular = info->is_regular;
            entry.size = info->size;
        }
        entry.time = parse_journal_file_name(*name).value_or(now_ms);
        entry.name = std::move(*name);
        pass.entries.push_back(std::move(entry));
    }
    for (std::size_t index : entries_due(pass.entries, limit, now_ms)) {
        std::error_code ignored;
        fs::remove(folder / pass.entries[index].name, ignored);
        pass.removed = true;
    }
    return pass;
}

}  // namespace

void prune_runtime_journal(const fs::path& folder, std::size_t limit,
                           const std::optional<fs::path>& current, std::uint64_t now_ms,
                           DirectoryLister& lister) {
    (void)retention_pass(folder, limit, current, now_ms, lister);
}

RetainedFolder::Outcome RetainedFolder::prune(const fs::path& folder, std::size_t limit,
                                              const std::optional<fs::path>& current,
                                              std::uint64_t current_bytes, std::uint64_t now_ms,
                                              const AppendFile& last_written,
                                              DirectoryLister& lister) {
    std::optional<FolderStamp> before = folder_stamp(folder);
    if (!before) {
        // Missing, a link or not a folder: the full pass would refuse it too.
        known_ = false;
        return Outcome::missing;
    }
    if (known_ && current == current_) {
        // The entries are as last seen; only the current file's growth and the clock move.
        if (*before == stamp_) {
            for (RetentionEntry& entry : entries_) {
                if (entry.current) {
                    entry.size = current_bytes + current_offset_;
                }
            }
            if (entries_due(entries_, limit, now_ms).empty()) {
                return Outcome::unchanged;
            }
        }
    }
    known_ = false;
    std::optional<RetentionPass> pass = retention_pass(folder, limit, current, now_ms, lister);
    if (!pass || pass->removed) {
        return Outcome::listed;
    }
    // A stamp in the clock tick that is still running could hide a change made right after it;
    // the file system's own clock, read from the line just written, tells.
    std::optional<std::int64_t> clock_ns = last_written.modified_ns();
    if (!clock_ns || before->modified_ns >= *clock_ns || before->changed_ns >= *clock_ns) {
        return Outcome::listed;
    }
    known_ = true;
    stamp_ = *before;
    current_ = current;
    current_offset_ = 0;
    for (const RetentionEntry& entry : pass->entries) {
        if (entry.current) {
            // A failed write may have left part of a line the writer does not count.
            current_offset_ = entry.size - std::min(entry.size, current_bytes);
        }
    }
    entries_ = std::move(pass->entries);
    return Outcome::listed;
}

}  // namespace vpn
