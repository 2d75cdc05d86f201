#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/random.h"
#include "journal/record_rules.h"
#include "journal/runtime_events.h"
#include "platform/files.h"
#include "platform/processes.h"

namespace vpn {

// What the runtime writer reads from outside: the sink (its clocks, counters and slots), the
// random source for ids, the resource sampler, the process id and the folder lister.
struct RuntimeJournalEnvironment {
    RuntimeEventSink& sink;
    RandomSource& random;
    ResourceSampler& sampler;
    std::uint32_t process_id;
    DirectoryLister& lister;
    // Whether a process of this program with the id still runs. An earlier run whose process
    // still runs (the first instance, seen by a second launch) has not ended, so it is not
    // reported as incomplete. Unset, every earlier run counts as ended.
    std::function<bool(std::uint32_t process_id)> is_running = {};
    // The calls the writer's files make; tests fill the disk through them.
    AppendCalls file_calls = {};
};

// One entry a retention pass looked at, in the order the pass weighs them: the current file
// first, then the newest name down.
struct RetentionEntry {
    std::string name;
    bool regular = false;
    std::uint64_t size = 0;
    std::uint64_t time = 0;
    bool current = false;
};

// Retention of one folder after every record, with the outcome of the last full pass kept: while
// the folder's stamp is unchanged (no entry added, removed or renamed) and the rules, weighed
// again with the current file's growth and the time, remove nothing, the folder is not listed.
// Anything else runs the full pass.
class RetainedFolder {
public:
    // What the pass found: no folder at the path, the entries as last seen (nothing listed), or
    // a listing.
    enum class Outcome { missing, unchanged, listed };
    // `current_bytes` is what the writer has written to `current`; `last_written` is the file the
    // writer wrote its last line to, whose time shows the file system's clock.
    Outcome prune(const std::filesystem::path& folder, std::size_t limit,
                  const std::optional<std::filesystem::path>& current, std::uint64_t current_bytes,
                  std::uint64_t now_ms, const AppendFile& last_written, DirectoryLister& lister);
    // After the writer itself changed the folder.
    void forget() { known_ = false; }

private:
    bool known_ = false;
    FolderStamp stamp_;
    std::optional<std::filesystem::path> current_;
    std::uint64_t current_offset_ = 0;
    std::vector<RetentionEntry> entries_;
};

inline constexpr std::size_t runtime_journal_file_limit = 64;
inline constexpr std::size_t incident_file_limit = 5;

// The runtime journal's writer state and steps. The thread loop (run_runtime_journal) feeds it;
// tests drive it directly with fake clocks.
class RuntimeJournalWriter {
public:
    RuntimeJournalWriter(std::filesystem::path folder, RuntimeJournalEnvironment environment,
                         std::function<void()> acknowledge);

    // Start-up: checks the folder, reads earlier runs, opens the first file and queues the
    // run's opening records. A failure means give up: "storageUnavailable" for the folder or
    // the file, or the random source's code.
    Result<void> start();
    // Handles every pending record (the writer's own records come first, before the queue).
    void process_pending();
    // One record from the queue, then whatever it made pending.
    void handle(nlohmann::json record);
    // Records taken from the queue together, each followed by what it made pending. The folders
    // are pruned once, after the last: records written back to back leave nobody a moment to
    // see the folder between them.
    void handle_burst(std::deque<nlohmann::json>& records);
    // Sixty seconds without a record: a heartbeat.
    void handle_idle_timeout();
    void close();

    const std::string& run_id() const { return run_id_; }
    const std::filesystem::path& current_path() const { return current_path_; }
    const std::filesystem::path& incident_folder() const { return incident_folder_; }

private:
    struct StampValues;
    void process(nlohmann::json record);
    // The writer's own pending records, without the pruning that follows them.
    void drain_pending();
    // The retention pass on both folders, when a record was written since the last.
    void retain();
    // Lays the run's bookkeeping over the record's members, as if written into the record;
    // `sampled` adds the resource sample.
    void stamp(bool sampled, std::uint64_t sequence, StampValues& values, RecordMembers& members);
    // What became of a record's line. A lost record is counted with the drops its line carried,
    // so the count reaches the next record that is written.
    enum class LineOutcome { Written, WriteFailed, NoFile };
    LineOutcome write_line(const std::string& line, std::uint64_t sequence, std::uint64_t wall,
                           std::uint64_t carried_drops);
    // False when the incident folder is not plain, which ends the record's handling.
    bool check_incident(const NormalizedRecord& record, std::uint64_t wall);
    std::string fresh_uuid();
    // Queues a "previousRunIncomplete" for each earlier run that neither ended cleanly nor was
    // reported, ordered by run id, ahead of anything else pending.
    void queue_incomplete_runs();

    std::filesystem::path folder_;
    RuntimeJournalEnvironment env_;
    std::function<void()> acknowledge_;
    std::string run_id_;
    std::uint64_t run_start_ms_ = 0;
    AppendFile current_;
    std::filesystem::path current_path_;
    std::uint64_t current_opened_ms_ = 0;
    std::uint64_t current_bytes_ = 0;
    std::uint64_t record_count_ = 0;
    std::uint64_t last_wall_ms_ = 0;
    std::uint64_t last_elapsed_ms_ = 0;
    std::deque<nlohmann::json> pending_;
    bool earlier_runs_read_ = true;
    // The stamp's fixed values, built once.
    const nlohmann::json shell_component_ = "shell";
    nlohmann::json version_value_;
    nlohmann::json run_id_value_;
    // The line being written; its buffer is kept from record to record.
    std::string line_;
    // The last lines written, oldest at ring_next_ - ring_size_, their buffers reused.
    std::vector<std::string> ring_;
    std::size_t ring_next_ = 0;
    std::size_t ring_size_ = 0;
    std::optional<std::string> last_incident_key_;
    std::chrono::nanoseconds last_incident_instant_{0};
    bool retention_due_ = false;
    // The incident folder was missing at the last pass.
    bool incidents_missing_ = false;
    std::filesystem::path incident_folder_;
    RetainedFolder journal_retention_;
    RetainedFolder incident_retention_;
};

// What earlier runs left in the folder: whether each run's last record is its clean exit, and the
// runs an earlier start already reported as incomplete. Reads the newest files' leading records
// and last lines, not the whole files; files named with `own_run_id` (the run reading) are passed
// over.
struct EarlierRuns {
    std::map<std::string, bool> stopped_by_run;
    // The process id its last record names, where it names one.
    std::map<std::string, std::uint32_t> process_by_run;
    std::set<std::string> reported;
};
EarlierRuns read_earlier_runs(const std::filesystem::path& folder, std::uint64_t now_ms,
                              DirectoryLister& lister, std::string_view own_run_id);

// Retention: keeps at most `limit` journal files (the current one counted), at most 5 MiB, and
// nothing older than seven days by `now_ms`.
void prune_runtime_journal(const std::filesystem::path& folder, std::size_t limit,
                           const std::optional<std::filesystem::path>& current,
                           std::uint64_t now_ms, DirectoryLister& lister);

// The writer thread's body: returns when start-up gives up (releasing the queue's reading end and
// the acknowledgement) or the queue's sending side closes.
void run_runtime_journal(std::shared_ptr<RuntimeRecordQueue> queue,
                         std::function<void()> acknowledge, std::filesystem::path folder,
                         RuntimeJournalEnvironment environment);

// Start-up of the process's runtime journal on `runtime_folder`: sets the start instant and the
// queue, starts the writer thread, waits at most 250 ms for its first record and installs the
// panic hook.
void start_runtime_journal(const std::filesystem::path& runtime_folder);
// The same on a given sink, for tests, which may wait longer than 250 ms so that a busy machine
// does not pass for a writer that never answered. "storageUnavailable" when the writer gave up,
// "unavailable" when it could not be started or did not acknowledge in time.
Result<void> start_runtime_journal(
    const std::filesystem::path& runtime_folder, RuntimeJournalEnvironment environment,
    std::chrono::milliseconds acknowledgement_wait = std::chrono::milliseconds(250));

// <root>/TalvoVPN/logs for the process: LOCALAPPDATA when set, otherwise the LocalAppData folder.
std::optional<std::filesystem::path> journal_logs_folder();

}  // namespace vpn
