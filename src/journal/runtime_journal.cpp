#include "journal/runtime_journal.h"

#include <algorithm>
#include <future>
#include <limits>
#include <map>
#include <set>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/random.h"
#include "base/threads.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "deployment_config.h"
#include "journal/journal_files.h"
#include "platform/folders.h"
#include "platform/processes.h"

namespace vpn {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t ring_capacity = 256;
constexpr std::int64_t clock_jump_ms = 5'001;
constexpr auto incident_quiet = std::chrono::seconds(60);
constexpr auto heartbeat_interval = std::chrono::seconds(60);

bool string_is(const json& record, const char* key, std::string_view word) {
    auto found = record.find(key);
    return found != record.end() && found->is_string() &&
           found->get_ref<const std::string&>() == word;
}

// (a - b) - (c - d) on unsigned inputs without overflow, clamped to the signed 64-bit range.
std::int64_t clock_drift(std::uint64_t wall, std::uint64_t last_wall, std::uint64_t elapsed,
                         std::uint64_t last_elapsed) {
    __extension__ using Wide = __int128;
    Wide drift =
        (static_cast<Wide>(wall) - last_wall) - (static_cast<Wide>(elapsed) - last_elapsed);
    constexpr Wide low = std::numeric_limits<std::int64_t>::min();
    constexpr Wide high = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::clamp(drift, low, high));
}

constexpr std::size_t tail_bytes = 16'384;
constexpr std::size_t head_bytes = 32'768;

// A line the folder reader would keep: normalised and within the window before `now_ms`.
std::optional<json> kept_record(std::string_view line, std::uint64_t now_ms) {
    if (line.size() > journal_max_line_bytes) {
        return std::nullopt;
    }
    JsonReadResult parsed = read_json_detailed(line);
    std::optional<json> record =
        parsed.has_value() ? normalize_diagnostic_record(parsed.value()) : std::nullopt;
    if (!record) {
        return std::nullopt;
    }
    std::uint64_t t = (*record)["timestampMs"].get<std::uint64_t>();
    if (t > now_ms || now_ms - t > journal_window_ms) {
        return std::nullopt;
    }
    return record;
}

// The lines of a piece of a file; a piece that starts inside the file drops its first, partial
// line.
std::vector<std::string> piece_lines(const FilePiece& piece, bool from_start) {
    std::string text = replace_invalid_utf8(piece.bytes);
    std::vector<std::string> lines;
    for (std::string_view line : split_journal_lines(text)) {
        lines.emplace_back(line);
    }
    if (!from_start && piece.bytes.size() < piece.file_size && !lines.empty()) {
        lines.erase(lines.begin());
    }
    return lines;
}

// Adds to `reports` the runs the leading records report as incomplete. Returns true when a
// record of another kind ends the leading ones before the lines end; with `to_end` every line is
// read.
bool read_reports(const std::vector<std::string>& lines, std::uint64_t now_ms, bool to_end,
                  std::set<std::string>& reports) {
    for (const std::string& line : lines) {
        std::optional<json> record = kept_record(line, now_ms);
        if (!record) {
            continue;
        }
        const std::string* event = (*record)["event"].get_ptr<const std::string*>();
        if (*event == "previousRunIncomplete") {
            if (auto session = record->find("session"); session != record->end()) {
                reports.insert(session->get<std::string>());
            }
        } else if (*event != "processStarted" && *event != "clockChanged" && !to_end) {
            return true;
        }
    }
    return false;
}

std::optional<json> last_kept_record(const std::vector<std::string>& lines, std::uint64_t now_ms) {
    std::optional<json> last;
    for (auto line = lines.rbegin(); line != lines.rend() && !last; ++line) {
        last = kept_record(*line, now_ms);
    }
    return last;
}

// One journal file of an earlier run, read no further than its questions need: the leading
// piece, the tail, and the whole file only where those do not tell.
class EarlierRunFile {
public:
    // None for a file reached through a link, unreadable or over the size limit.
    static std::optional<EarlierRunFile> open(fs::path path) {
        if (!is_link_free_chain(path)) {
            return std::nullopt;
        }
        Result<FilePiece> head = read_file_piece(path, head_bytes, FileEnd::Start);
        if (head.is_error() || head.value().file_size > journal_max_file_bytes) {
            return std::nullopt;
        }
        return EarlierRunFile(std::move(path), head.release_value());
    }

    // Reports of earlier runs are written right after a run's first record; the leading records
    // tell them all, unless the piece ends before they do.
    std::set<std::string> reports(std::uint64_t now_ms) {
        std::set<std::string> reports;
        if (!read_reports(piece_lines(head_, true), now_ms, whole(), reports) && !whole()) {
            if (const FilePiece* bytes = full()) {
                reports.clear();
                (void)read_reports(piece_lines(*bytes, true), now_ms, true, reports);
            }
        }
        return reports;
    }

    // The last record: from the tail, or the whole file when the tail holds none.
    std::optional<json> last_record(std::uint64_t now_ms) {
        if (whole()) {
            return last_kept_record(piece_lines(head_, true), now_ms);
        }
        std::optional<json> last;
        Result<FilePiece> tail = read_file_piece(path_, tail_bytes, FileEnd::End);
        if (tail.has_value()) {
            last = last_kept_record(piece_lines(tail.value(), false), now_ms);
        }
        if (!last) {
            if (const FilePiece* bytes = full()) {
                last = last_kept_record(piece_lines(*bytes, true), now_ms);
            }
        }
        return last;
    }

private:
    EarlierRunFile(fs::path path, FilePiece head)
        : path_(std::move(path)), head_(std::move(head)) {}

    bool whole() const { return head_.bytes.size() == head_.file_size; }

    // The whole file, read once; none when it cannot be read.
    const FilePiece* full() {
        if (!full_) {
            Result<FilePiece> bytes =
                read_file_piece(path_, journal_max_file_bytes, FileEnd::Start);
            if (bytes.is_error()) {
                return nullptr;
            }
            full_ = bytes.release_value();
        }
        return &*full_;
    }

    fs::path path_;
    FilePiece head_;
    std::optional<FilePiece> full_;
};

// Whether the run of `last` stopped cleanly and in which process, unless a newer file told.
void note_run_end(EarlierRuns& runs, const json& last) {
    auto run_id = last.find("runID");
    if (run_id == last.end()) {
        return;
    }
    const std::string& id = run_id->get_ref<const std::string&>();
    if (runs.stopped_by_run.contains(id)) {
        return;
    }
    runs.stopped_by_run[id] = string_is(last, "event", "processStopped");
    auto process = last.find("processID");
    if (process != last.end() && process->is_number_unsigned() &&
        process->get<std::uint64_t>() <= UINT32_MAX) {
        runs.process_by_run[id] = static_cast<std::uint32_t>(process->get<std::uint64_t>());
    }
}

}  // namespace

EarlierRuns read_earlier_runs(const fs::path& folder, std::uint64_t now_ms, DirectoryLister& lister,
                              std::string_view own_run_id) {
    EarlierRuns runs;
    Result<std::vector<std::string>> listing = lister.list(
        folder,
        [own_run_id](std::string_view name) {
            return parse_journal_file_name(name).has_value() &&
                   (own_run_id.empty() || name.find(own_run_id) == std::string_view::npos);
        },
        journal_max_listed_names);
    if (listing.is_error()) {
        return runs;
    }
    std::vector<std::string> names = std::move(listing.value());
    std::sort(names.begin(), names.end());
    std::size_t visited = 0;
    // Newest first: a run's newest file that still holds a record tells how it ended.
    for (auto name = names.rbegin(); name != names.rend() && visited < journal_max_files;
         ++name, ++visited) {
        std::optional<EarlierRunFile> file = EarlierRunFile::open(folder / *name);
        if (!file) {
            continue;
        }
        runs.reported.merge(file->reports(now_ms));
        if (std::optional<json> last = file->last_record(now_ms)) {
            note_run_end(runs, *last);
        }
    }
    return runs;
}

RuntimeJournalWriter::RuntimeJournalWriter(fs::path folder, RuntimeJournalEnvironment environment,
                                           std::function<void()> acknowledge)
    : folder_(std::move(folder)),
      env_(environment),
      acknowledge_(std::move(acknowledge)),
      version_value_(std::string(deployment::app_version)),
      ring_(ring_capacity),
      incident_folder_(folder_ / "incidents") {}

std::string RuntimeJournalWriter::fresh_uuid() {
    Result<Uuid> id = Uuid::generate_v4(env_.random);
    // Without random bytes the name would collide with nothing useful; a nil id still makes a
    // valid, distinct-enough name because files are always created new.
    return id.has_value() ? id.value().to_string() : Uuid{}.to_string();
}

Result<void> RuntimeJournalWriter::start() {
    if (!existing_components_are_link_free(folder_)) {
        return codes::storage_unavailable;
    }
    std::error_code ignored;
    fs::create_directories(folder_, ignored);
    if (!is_plain_directory_chain(folder_)) {
        return codes::storage_unavailable;
    }
    run_id_ = TRY(Uuid::generate_v4(env_.random)).to_string();
    run_id_value_ = run_id_;
    WallClock& wall = env_.sink.wall_clock();
    run_start_ms_ = wall.unix_millis();

    current_path_ = folder_ / ("run-" + std::to_string(run_start_ms_) + "-" + run_id_ + ".jsonl");
    current_ = TRY(AppendFile::create_new(current_path_, env_.file_calls));
    current_bytes_ = 0;
    current_opened_ms_ = run_start_ms_;

    last_incident_instant_ = env_.sink.monotonic_clock().now() - incident_quiet;
    last_incident_key_.reset();
    record_count_ = 0;
    last_wall_ms_ = run_start_ms_;
    last_elapsed_ms_ = 0;

    json started = json::object();
    started["schemaVersion"] = 2;
    started["timestampMs"] = run_start_ms_;
    started["event"] = "processStarted";
    started["stage"] = "earlyEntry";
    pending_.push_back(std::move(started));
    earlier_runs_read_ = false;
    return ok();
}

void RuntimeJournalWriter::process_pending() {
    drain_pending();
    retain();
}

void RuntimeJournalWriter::drain_pending() {
    while (!pending_.empty()) {
        json next = std::move(pending_.front());
        pending_.pop_front();
        process(std::move(next));
        // Earlier runs are read only once the first record is on disk and acknowledged; what
        // they yield follows it at once.
        if (!earlier_runs_read_) {
            earlier_runs_read_ = true;
            queue_incomplete_runs();
        }
    }
}

void RuntimeJournalWriter::queue_incomplete_runs() {
    EarlierRuns earlier = read_earlier_runs(folder_, run_start_ms_, env_.lister, run_id_);
    std::deque<json> incomplete_runs;
    for (const auto& [run_id, stopped] : earlier.stopped_by_run) {
        if (stopped || earlier.reported.contains(run_id)) {
            continue;
        }
        auto process = earlier.process_by_run.find(run_id);
        if (process != earlier.process_by_run.end() && env_.is_running &&
            env_.is_running(process->second)) {
            continue;
        }
        json incomplete = json::object();
        incomplete["schemaVersion"] = 2;
        incomplete["timestampMs"] = run_start_ms_;
        incomplete["event"] = "previousRunIncomplete";
        incomplete["stage"] = "priorRunWithoutCleanMarker";
        incomplete["session"] = run_id;
        incomplete_runs.push_back(std::move(incomplete));
    }
    pending_.insert(pending_.begin(), std::make_move_iterator(incomplete_runs.begin()),
                    std::make_move_iterator(incomplete_runs.end()));
}

void RuntimeJournalWriter::handle(json record) {
    process(std::move(record));
    process_pending();
}

void RuntimeJournalWriter::handle_burst(std::deque<json>& records) {
    for (json& record : records) {
        process(std::move(record));
        drain_pending();
    }
    records.clear();
    retain();
}

void RuntimeJournalWriter::retain() {
    if (!retention_due_) {
        return;
    }
    retention_due_ = false;
    RetainedFolder::Outcome journal =
        journal_retention_.prune(folder_, runtime_journal_file_limit, current_path_, current_bytes_,
                                 last_wall_ms_, current_, env_.lister);
    // The incident folder is an entry of the journal folder: while that folder's entries are as
    // last seen, an incident folder that was missing still is.
    if (journal == RetainedFolder::Outcome::unchanged && incidents_missing_) {
        return;
    }
    incidents_missing_ = incident_retention_.prune(incident_folder_, incident_file_limit,
                                                   std::nullopt, 0, last_wall_ms_, current_,
                                                   env_.lister) == RetainedFolder::Outcome::missing;
}

void RuntimeJournalWriter::handle_idle_timeout() {
    json heartbeat = json::object();
    heartbeat["schemaVersion"] = 2;
    heartbeat["timestampMs"] = env_.sink.wall_clock().unix_millis();
    heartbeat["event"] = "heartbeat";
    handle(std::move(heartbeat));
}

void RuntimeJournalWriter::close() {
    current_.close();
}

// The writer's own keys, laid over a record's members without copying the record.
struct RuntimeJournalWriter::StampValues {
    json process_id;
    json sequence;
    json elapsed;
    std::array<json, 3> ages;
    std::uint64_t dropped_count = 0;
    json dropped;
    json rss;
    json peak_rss;
    json handles;
};

void RuntimeJournalWriter::stamp(bool sampled, std::uint64_t sequence, StampValues& values,
                                 RecordMembers& members) {
    std::uint64_t elapsed = env_.sink.elapsed_ms();
    std::uint64_t wall = env_.sink.wall_clock().unix_millis();
    std::int64_t drift = clock_drift(wall, last_wall_ms_, elapsed, last_elapsed_ms_);
    if (sequence >= 2 && (drift >= clock_jump_ms || drift <= -clock_jump_ms)) {
        json changed = json::object();
        changed["schemaVersion"] = 2;
        changed["timestampMs"] = wall;
        changed["event"] = "clockChanged";
        changed["value"] = drift;
        pending_.push_back(std::move(changed));
    }
    last_wall_ms_ = wall;

    members.set(RecordKey::component, &shell_component_);
    members.set(RecordKey::run_id, &run_id_value_);
    values.process_id = env_.process_id;
    members.set(RecordKey::process_id, &values.process_id);
    members.set(RecordKey::version, &version_value_);
    values.sequence = sequence;
    members.set(RecordKey::sequence, &values.sequence);
    values.elapsed = elapsed;
    members.set(RecordKey::elapsed_ms, &values.elapsed);
    static constexpr RecordKey age_keys[] = {RecordKey::main_response_age_ms,
                                             RecordKey::settings_response_age_ms,
                                             RecordKey::welcome_response_age_ms};
    for (std::size_t slot = 0; slot < 3; ++slot) {
        std::uint64_t reported = env_.sink.ui_slot(slot);
        if (reported != 0) {
            std::uint64_t at = reported - 1;
            values.ages[slot] = elapsed >= at ? elapsed - at : 0;
            members.set(age_keys[slot], &values.ages[slot]);
        }
    }
    values.dropped_count = env_.sink.take_dropped_records();
    values.dropped = values.dropped_count;
    members.set(RecordKey::dropped_records, &values.dropped);
    if (sampled) {
        ResourceSample sample = env_.sampler.sample();
        if (sample.rss_bytes && sample.peak_rss_bytes) {
            values.rss = *sample.rss_bytes;
            values.peak_rss = *sample.peak_rss_bytes;
            members.set(RecordKey::rss_bytes, &values.rss);
            members.set(RecordKey::peak_rss_bytes, &values.peak_rss);
        }
        if (sample.handle_count) {
            values.handles = *sample.handle_count;
            members.set(RecordKey::handle_count, &values.handles);
        }
    }
    last_elapsed_ms_ = elapsed;
}

void RuntimeJournalWriter::process(json record) {
    RecordMembers members(record);
    const json* event = members.find(RecordKey::event);
    auto event_is = [event](std::string_view word) {
        return event != nullptr && event->is_string() &&
               event->get_ref<const std::string&>() == word;
    };
    if (event_is("flush")) {
        (void)current_.sync();
        const json* value = members.find(RecordKey::value);
        env_.sink.set_flushed_up_to(value != nullptr ? json_u64(*value).value_or(0) : 0);
        return;
    }
    std::uint64_t sequence = ++record_count_;
    if (!record.is_object()) {
        return;
    }
    StampValues values;
    stamp(event_is("processStarted") || event_is("heartbeat"), sequence, values, members);
    std::optional<NormalizedRecord> normalised = normalize_record(members);
    if (!normalised) {
        // The record goes uncounted, but the drops it would have reported must still reach the
        // next record written.
        env_.sink.add_dropped_records(values.dropped_count);
        return;
    }
    line_.clear();
    append_normalized_record(line_, *normalised);
    line_ += '\n';
    std::uint64_t wall = last_wall_ms_;
    // A record no file could be opened for skips the ring and the incident check; the clean-exit
    // flush and the pruning still run.
    LineOutcome outcome = write_line(line_, sequence, wall, values.dropped_count);
    if (outcome == LineOutcome::Written) {
        // The ring holds only lines the journal holds, so an incident file's drop counts add up
        // to the gaps in its sequence numbers, as the run file's do.
        std::string& kept = ring_[ring_next_];
        kept.assign(line_.data(), line_.size() - 1);
        ring_next_ = (ring_next_ + 1) % ring_.size();
        ring_size_ = std::min(ring_size_ + 1, ring_.size());
    }
    if (outcome != LineOutcome::NoFile && !check_incident(*normalised, wall)) {
        return;
    }
    if (normalised->event == "processStopped") {
        (void)current_.sync();
    }
    retention_due_ = true;
}

RuntimeJournalWriter::LineOutcome RuntimeJournalWriter::write_line(const std::string& line,
                                                                   std::uint64_t sequence,
                                                                   std::uint64_t wall,
                                                                   std::uint64_t carried_drops) {
    const std::uint64_t n = line.size();
    bool fits = current_bytes_ + n <= journal_rotation_bytes && wall >= current_opened_ms_ &&
                wall - current_opened_ms_ < journal_rotation_age_ms;
    if (!fits) {
        fs::path next = folder_ / ("run-" + std::to_string(wall) + "-" + run_id_ + "-" +
                                   fresh_uuid() + ".jsonl");
        Result<AppendFile> opened = AppendFile::create_new(next, env_.file_calls);
        if (opened.is_error()) {
            env_.sink.add_dropped_records(carried_drops + 1);
            return LineOutcome::NoFile;
        }
        current_ = std::move(opened.value());
        current_path_ = std::move(next);
        journal_retention_.forget();
        current_bytes_ = 0;
        current_opened_ms_ = wall;
    }
    if (append_journal_line(current_, line).is_error()) {
        // The current file stays: the next record tries it again rather than leaving an empty
        // file behind for every record the disk refuses.
        env_.sink.add_dropped_records(carried_drops + 1);
        journal_retention_.forget();
        return LineOutcome::WriteFailed;
    }
    current_bytes_ += n;
    if (sequence == 1) {
        (void)current_.sync();
        if (acknowledge_) {
            acknowledge_();
            acknowledge_ = nullptr;
        }
    }
    return LineOutcome::Written;
}

bool RuntimeJournalWriter::check_incident(const NormalizedRecord& record, std::uint64_t wall) {
    using R = NormalizedRecord;
    const bool state_changed = record.event == "stateChanged";
    if (state_changed && record.word_is(RecordKey::code, "none")) {
        last_incident_key_.reset();
    }
    bool incident =
        (record.event == "ipcFinished" && record.word_is(RecordKey::outcome, "failed")) ||
        (state_changed && !record.word_is(RecordKey::code, "none")) ||
        record.event == "previousRunIncomplete" || record.event == "panic" ||
        (record.event == "uiEvent" && (record.word_is(RecordKey::stage, "uiContentTerminated") ||
                                       record.word_is(RecordKey::stage, "unhandledRejection") ||
                                       record.word_is(RecordKey::stage, "jsError")));
    if (!incident) {
        return true;
    }
    // Each part as it is written in the line, "null" when the line has no such key.
    std::string key;
    auto part = [&key](const std::optional<std::string_view>& text) {
        if (text) {
            append_json_string(key, *text);
        } else {
            key += "null";
        }
    };
    part(record.event);
    key += ':';
    part(record.word(RecordKey::stage));
    key += ':';
    part(record.word(RecordKey::action));
    key += ':';
    part(record.word(RecordKey::code));
    key += ':';
    const std::optional<Uuid>& session = record.ids[R::session];
    const std::string session_text = session ? session->to_string() : std::string();
    part(session ? std::optional<std::string_view>(session_text) : std::nullopt);
    if (last_incident_key_ == key) {
        return true;
    }
    auto now = env_.sink.monotonic_clock().now();
    if (now - last_incident_instant_ < incident_quiet) {
        return true;
    }
    fs::path folder = incident_folder();
    std::error_code ignored;
    fs::create_directory(folder, ignored);
    if (!is_plain_directory_chain(folder)) {
        return false;
    }
    const fs::path incident_path =
        folder / ("incident-" + std::to_string(wall) + "-" + fresh_uuid() + ".jsonl");
    Result<AppendFile> file = AppendFile::create_new(incident_path, env_.file_calls);
    if (file.has_value()) {
        std::string text;
        for (std::size_t index = 0; index < ring_size_; ++index) {
            text += ring_[(ring_next_ + ring_.size() - ring_size_ + index) % ring_.size()];
            text += '\n';
        }
        const bool written = file.value().write_all(text).has_value();
        file.value().close();
        if (!written) {
            // A copy the disk refused holds nothing the run files lack; left behind, it would
            // take one of the few incident slots from a whole one.
            std::error_code gone;
            fs::remove(incident_path, gone);
        }
        incident_retention_.forget();
        prune_runtime_journal(folder, incident_file_limit, std::nullopt, wall, env_.lister);
    }
    last_incident_key_ = std::move(key);
    last_incident_instant_ = now;
    return true;
}

void run_runtime_journal(std::shared_ptr<RuntimeRecordQueue> queue,
                         std::function<void()> acknowledge, fs::path folder,
                         RuntimeJournalEnvironment environment) {
    RuntimeJournalWriter writer(std::move(folder), environment, std::move(acknowledge));
    if (writer.start().is_error()) {
        queue->close_reader();
        return;
    }
    std::deque<json> burst;
    while (true) {
        writer.process_pending();
        auto deadline = std::chrono::steady_clock::now() + heartbeat_interval;
        switch (queue->pop_all_until(deadline, burst)) {
            case RuntimeRecordQueue::PopStatus::item:
                writer.handle_burst(burst);
                break;
            case RuntimeRecordQueue::PopStatus::timeout:
                writer.handle_idle_timeout();
                break;
            case RuntimeRecordQueue::PopStatus::closed:
                writer.close();
                return;
        }
    }
}

Result<void> start_runtime_journal(const fs::path& runtime_folder,
                                   RuntimeJournalEnvironment environment,
                                   std::chrono::milliseconds acknowledgement_wait) {
    environment.sink.set_start_instant();
    auto queue = std::make_shared<RuntimeRecordQueue>(journal_queue_capacity);
    environment.sink.set_queue(queue);
    // The promise lives with the writer: when the writer gives up it is destroyed, which ends the
    // wait below at once.
    auto promise = std::make_shared<std::promise<void>>();
    std::future<void> acknowledged = promise->get_future();
    auto acknowledge = [promise]() mutable {
        if (promise) {
            promise->set_value();
            promise.reset();
        }
    };
    const bool started = spawn_detached(
        "runtime-journal",
        [queue, acknowledge = std::move(acknowledge), runtime_folder, environment]() mutable {
            run_runtime_journal(queue, std::move(acknowledge), runtime_folder, environment);
        },
        IfNoThread::Report);
    if (!started) {
        queue->close_reader();
        return codes::unavailable;
    }
    promise.reset();
    if (acknowledged.wait_for(acknowledgement_wait) != std::future_status::ready) {
        return codes::unavailable;
    }
    try {
        acknowledged.get();
    } catch (const std::future_error&) {
        // The writer gave up before its first record.
        return codes::storage_unavailable;
    }
    return ok();
}

namespace {

// The process with `process_id` runs the same program file as this one. One snapshot gives both
// names; when none can be taken, the earlier run's process counts as gone.
bool is_this_program_running(std::uint32_t process_id) {
    auto walk = system_process_snapshot().take();
    if (walk.is_error()) {
        return false;
    }
    const std::uint32_t own_id = current_process_id();
    std::optional<ProcessEntry> own;
    std::optional<ProcessEntry> other;
    while (auto entry = walk.value()->next()) {
        if (entry->pid == own_id) {
            own = entry;
        } else if (entry->pid == process_id) {
            other = entry;
        }
    }
    return own && other && own->exe == other->exe;
}

}  // namespace

void start_runtime_journal(const fs::path& runtime_folder) {
    RuntimeJournalEnvironment environment{runtime_event_sink(),      system_random(),
                                          system_resource_sampler(), current_process_id(),
                                          system_directory_lister(), &is_this_program_running};
    (void)start_runtime_journal(runtime_folder, environment);
    install_panic_hook();
}

std::optional<fs::path> journal_logs_folder() {
    // The variable first, so both journals share one root.
    std::optional<fs::path> root = local_app_data_root();
    if (!root) {
        return std::nullopt;
    }
    return *root / "TalvoVPN" / "logs";
}

}  // namespace vpn
