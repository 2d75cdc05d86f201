#include "journal/host_journal.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/json_writer.h"
#include "base/threads.h"
#include "base/trace_scope.h"
#include "deployment_config.h"
#include "domain/app_folders.h"
#include "journal/journal_files.h"
#include "journal/journal_limits.h"
#include "journal/record_rules.h"
#include "journal/runtime_events.h"
#include "platform/processes.h"

namespace vpn {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t max_json_bytes = 4'095;
constexpr std::uint64_t total_bytes_limit = 10'485'760;
constexpr auto idle_interval = std::chrono::seconds(60);
constexpr auto flush_wait = std::chrono::seconds(2);
// A folder that passed the full check is checked in full again at least this often, even while
// its path leads to the same folder.
constexpr auto folder_recheck_interval = std::chrono::seconds(1);

constexpr std::array<std::string_view, 21> kind_names = {
    "processStarted",    "processStopped",    "operationStarted", "operationFinished",
    "stateChanged",      "routingStarted",    "routingExited",    "routingStopped",
    "routingForcedStop", "routingDiagnostic", "networkCheck",     "routingConfiguration",
    "routingLaunch",     "readinessProbe",    "dnsEnabled",       "healthFailed",
    "recoveryStarted",   "logsDropped",       "heartbeat",        "nativeStage",
    "apiResponse",
};

}  // namespace

std::string_view host_event_name(HostEventKind kind) {
    return kind_names.at(static_cast<std::size_t>(kind));
}

HostJournalWriter::HostJournalWriter(fs::path folder, std::string_view component,
                                     Environment environment)
    : folder_(std::move(folder)),
      component_(component == "client" || component == "service" ? std::string(component)
                                                                 : std::string("unknown")),
      env_(environment) {}

void HostJournalWriter::start() {
    Result<Uuid> session = Uuid::generate_v4(env_.random);
    session_ = session.has_value() ? session.value().to_string() : Uuid{}.to_string();
    started_ = env_.monotonic.now();
    if (ensure_host_log_folder().has_value()) {
        (void)prune_host_journal(env_.wall.unix_millis(), 0, false);
    }
}

void HostJournalWriter::handle_event(const HostEvent& event) {
    std::uint64_t lost = env_.dropped.exchange(0);
    std::uint64_t now = env_.wall.unix_millis();
    if (lost > 0) {
        HostEvent dropped;
        dropped.event = HostEventKind::logs_dropped;
        dropped.timestamp_ms = now;
        dropped.value = static_cast<std::int64_t>(
            std::min<std::uint64_t>(lost, std::numeric_limits<std::int64_t>::max()));
        if (normalize_host_record(dropped, now).is_error()) {
            env_.dropped.fetch_add(lost);
        }
    }
    if (normalize_host_record(event, now).is_error()) {
        env_.dropped.fetch_add(1);
    }
}

void HostJournalWriter::handle_idle() {
    std::uint64_t now = env_.wall.unix_millis();
    if (ensure_host_log_folder().has_value()) {
        (void)prune_host_journal(now, 0, false);
    }
    HostEvent heartbeat;
    heartbeat.event = HostEventKind::heartbeat;
    heartbeat.timestamp_ms = now;
    (void)normalize_host_record(heartbeat, now);
}

void HostJournalWriter::close() {
    current_.close();
}

void HostJournalWriter::handle_burst(std::deque<HostJournalMessage>& messages) {
    in_burst_ = true;
    for (HostJournalMessage& message : messages) {
        if (auto* event = std::get_if<HostEvent>(&message)) {
            handle_event(*event);
        } else if (auto* flush = std::get_if<HostFlushRequest>(&message)) {
            flush->reply->set_value();
        }
    }
    messages.clear();
    in_burst_ = false;
    burst_checked_ = false;
    // A listing the clock has not passed yet was good for this burst only.
    listed_ = listed_ && listed_trusted_;
}

namespace {

void append_text_field(std::string& out, std::string_view name,
                       const std::optional<std::string>& text) {
    out += name;
    if (text) {
        append_json_string(out, *text);
    } else {
        out += "null";
    }
}

void append_uuid_field(std::string& out, std::string_view name, const std::optional<Uuid>& id) {
    out += name;
    if (id) {
        out += '"';
        out += id->to_string();
        out += '"';
    } else {
        out += "null";
    }
}

template <typename Integer>
void append_integer_field(std::string& out, std::string_view name, Integer number) {
    char digits[24];
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, number);
    (void)error;  // 24 places hold any 64-bit integer
    out += name;
    out.append(digits, end);
}

template <typename Integer>
void append_integer_field(std::string& out, std::string_view name,
                          const std::optional<Integer>& number) {
    if (number) {
        append_integer_field(out, name, *number);
    } else {
        out += name;
        out += "null";
    }
}

}  // namespace

Result<void> HostJournalWriter::normalize_host_record(const HostEvent& event,
                                                      std::uint64_t now_ms) {
    // The host journal keeps less than seven days: a record exactly that old is out.
    if (now_ms < event.timestamp_ms || now_ms - event.timestamp_ms >= journal_window_ms) {
        return codes::invalid_request;
    }
    TRY(ensure_host_log_folder());
    std::uint64_t sequence = ++event_count_;

    // The envelope and its record, members in byte order as the one JSON writer orders them.
    auto now_mono = env_.monotonic.now();
    std::uint64_t elapsed_ms =
        now_mono < started_
            ? 0
            : static_cast<std::uint64_t>((now_mono - started_) / std::chrono::milliseconds(1));
    std::string& line = line_;
    line.clear();
    line += "{\"component\":";
    append_json_string(line, component_);
    append_integer_field(line, ",\"elapsedMs\":", elapsed_ms);
    append_integer_field(line, ",\"processID\":", env_.process_id);
    append_text_field(line, ",\"record\":{\"action\":", event.action);
    append_text_field(line, ",\"code\":", event.code);
    append_integer_field(line, ",\"durationMs\":", event.duration_ms);
    line += ",\"event\":";
    append_json_string(line, host_event_name(event.event));
    append_uuid_field(line, ",\"operationId\":", event.operation_id);
    append_text_field(line, ",\"phase\":", event.phase);
    append_integer_field(line, ",\"schemaVersion\":", unsigned{event.schema_version});
    append_text_field(line, ",\"stage\":", event.stage);
    append_integer_field(line, ",\"timestampMs\":", event.timestamp_ms);
    append_uuid_field(line, ",\"traceId\":", event.trace_id);
    append_integer_field(line, ",\"value\":", event.value);
    append_integer_field(line, "},\"sequence\":", sequence);
    line += ",\"session\":";
    append_json_string(line, session_);
    line += ",\"version\":";
    append_json_string(line, deployment::app_version);
    line += '}';
    if (line.size() > max_json_bytes) {
        return codes::invalid_request;
    }
    line += '\n';
    const std::uint64_t n = line.size();

    if (current_.is_open()) {
        bool keep = current_bytes_ + n <= journal_rotation_bytes && now_ms >= current_opened_ms_ &&
                    now_ms - current_opened_ms_ < journal_rotation_age_ms &&
                    current_file_exists(line_stamp_);
        if (!keep) {
            current_.close();
        }
    }
    // Files that would go only to make room for this line go once it is written: a disk that
    // refuses the line must not cost the history it already holds.
    std::vector<fs::path> make_room;
    TRY(prune_with_stamp(line_stamp_, now_ms, n, true, &make_room));
    if (!current_.is_open()) {
        Result<Uuid> id = Uuid::generate_v4(env_.random);
        if (id.is_error()) {
            return id.error();
        }
        fs::path path = folder_ / ("vpnlog-" + std::to_string(event.timestamp_ms) + "-" +
                                   id.value().to_string() + ".jsonl");
        current_ = TRY(AppendFile::create_new(path, env_.file_calls));
        current_path_ = std::move(path);
        current_opened_ms_ = event.timestamp_ms;
        current_bytes_ = 0;
        // The listing lacks the new file.
        listed_ = false;
    }
    if (append_journal_line(current_, line).is_error()) {
        if (current_bytes_ == 0) {
            // Opened for this line and holding none: left behind, every refused event would add
            // an empty file, and retention would count them in place of files with records.
            (void)remove_host_journal_file(current_path_);
        }
        current_.close();
        listed_ = false;
        return codes::storage_unavailable;
    }
    current_bytes_ += n;
    if (!make_room.empty()) {
        // The line is written whatever becomes of these; a file that cannot be removed now is
        // planned again for the next line.
        for (const fs::path& path : make_room) {
            (void)remove_host_journal_file(path);
        }
        listed_ = false;
    }
    burst_checked_ = in_burst_;
    return ok();
}

bool HostJournalWriter::current_file_exists(const std::optional<FolderStamp>& stamp) const {
    // Removing or renaming the file would have moved the folder's stamp.
    if (burst_checked_ || (listed_ && listed_current_ && stamp && *stamp == listed_stamp_)) {
        return true;
    }
    return stat_no_follow(current_path_).has_value();
}

Result<void> HostJournalWriter::ensure_host_log_folder() {
    if (burst_checked_) {
        return ok();
    }
    line_stamp_ = folder_stamp(folder_);
    auto now = env_.monotonic.now();
    if (verified_ && line_stamp_ && line_stamp_->device == verified_stamp_.device &&
        line_stamp_->inode == verified_stamp_.inode && now >= verified_at_ &&
        now - verified_at_ < folder_recheck_interval) {
        // The path still leads to the folder checked in full a moment ago.
        return ok();
    }
    verified_ = false;
    // The service's folder would need its own access list; this executable only writes as the
    // client, whose folder inherits the per-user folder's list.
    if (component_ == "service") {
        return codes::permission_denied;
    }
    // An existing plain folder under plain ancestors needs nothing more; otherwise the parent is
    // checked and the folder created.
    if (!line_stamp_ || !is_plain_directory_chain(folder_)) {
        if (!is_plain_directory_chain(folder_.parent_path())) {
            return codes::permission_denied;
        }
        if (!line_stamp_) {
            std::error_code error;
            fs::create_directory(folder_, error);
            if (error) {
                return codes::storage_unavailable;
            }
            line_stamp_ = folder_stamp(folder_);
        }
        if (!line_stamp_ || !is_plain_directory_chain(folder_)) {
            return codes::permission_denied;
        }
    }
    verified_ = true;
    verified_stamp_ = *line_stamp_;
    verified_at_ = now;
    return ok();
}

Result<std::vector<HostJournalFile>> list_host_journal_files(const fs::path& folder) {
    // Every entry is listed: retention must see all of the journal's own files.
    std::vector<std::string> names = TRY(system_directory_lister().list(
        folder, [](std::string_view) { return true; }, std::numeric_limits<std::size_t>::max()));
    std::vector<HostJournalFile> files;
    for (const std::string& name : names) {
        if (name.size() != 63 || !name.starts_with("vpnlog-") || !name.ends_with(".jsonl") ||
            name[20] != '-' || !Uuid::parse(std::string_view(name).substr(21, 36))) {
            continue;
        }
        std::string_view digits = std::string_view(name).substr(7, 13);
        if (!std::all_of(digits.begin(), digits.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        fs::path path = folder / name;
        std::error_code error;
        fs::file_status status = fs::symlink_status(path, error);
        if (error) {
            return codes::storage_unavailable;
        }
        if (status.type() != fs::file_type::regular) {
            continue;
        }
        std::uint64_t size = fs::file_size(path, error);
        if (error) {
            return codes::storage_unavailable;
        }
        files.push_back(HostJournalFile{path, std::stoull(std::string(digits)), size});
    }
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        return a.ms != b.ms ? a.ms < b.ms : a.path < b.path;
    });
    return files;
}

Result<void> HostJournalWriter::remove_host_journal_file(const fs::path& path) {
    if (current_.is_open() && path == current_path_) {
        current_.close();
    }
    std::error_code error;
    fs::remove(path, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        return codes::storage_unavailable;
    }
    return ok();
}

namespace {

// What the retention rules remove from `files` (oldest first): everything outside the window,
// then the oldest until the total with `incoming` bytes and the count fit. `fits` is false when
// even removing every file would not make room.
struct HostPrunePlan {
    std::vector<fs::path> remove;
    // The part of `remove` that goes only to make room, after what is out of the window.
    std::size_t first_for_room = 0;
    bool fits = true;
};

HostPrunePlan plan_host_pruning(const std::vector<HostJournalFile>& files, std::uint64_t now_ms,
                                std::uint64_t incoming, bool new_line) {
    HostPrunePlan plan;
    std::vector<const HostJournalFile*> kept;
    for (const HostJournalFile& file : files) {
        if (file.ms > now_ms || now_ms - file.ms >= journal_window_ms) {
            plan.remove.push_back(file.path);
        } else {
            kept.push_back(&file);
        }
    }
    std::uint64_t total = 0;
    for (const HostJournalFile* file : kept) {
        total += file->size;
    }
    plan.first_for_room = plan.remove.size();
    const std::size_t limit = new_line ? 63 : 64;
    std::size_t oldest = 0;
    while (total + incoming > total_bytes_limit || kept.size() - oldest > limit) {
        if (oldest == kept.size()) {
            plan.fits = false;
            break;
        }
        plan.remove.push_back(kept[oldest]->path);
        total -= kept[oldest]->size;
        ++oldest;
    }
    return plan;
}

}  // namespace

Result<void> HostJournalWriter::prune_host_journal(std::uint64_t now_ms, std::uint64_t incoming,
                                                   bool new_line) {
    return prune_with_stamp(folder_stamp(folder_), now_ms, incoming, new_line);
}

Result<void> HostJournalWriter::prune_with_stamp(std::optional<FolderStamp> stamp,
                                                 std::uint64_t now_ms, std::uint64_t incoming,
                                                 bool new_line, std::vector<fs::path>* make_room) {
    if (listed_ && (burst_checked_ || (listed_trusted_ && stamp && *stamp == listed_stamp_))) {
        // No entry added, removed or renamed since the last listing: only the current file grew.
        // The rules remove nothing while every name is inside the window and the count and the
        // total fit, which the listing's sums tell without walking it.
        std::uint64_t current_size =
            listed_current_ ? current_bytes_ + current_offset_ : std::uint64_t{0};
        std::uint64_t total = listed_others_bytes_ + current_size;
        const std::size_t limit = new_line ? 63 : 64;
        bool inside_window =
            listed_files_.empty() ||
            (listed_newest_ms_ <= now_ms && now_ms - listed_oldest_ms_ < journal_window_ms);
        if (inside_window && listed_files_.size() <= limit &&
            total + incoming <= total_bytes_limit) {
            return ok();
        }
    }
    listed_ = false;
    if (burst_checked_) {
        // The stamp read for the burst's first line may be stale by now.
        stamp = folder_stamp(folder_);
    }
    std::vector<HostJournalFile> files = TRY(list_host_journal_files(folder_));
    HostPrunePlan plan = plan_host_pruning(files, now_ms, incoming, new_line);
    for (std::size_t index = 0; index < plan.remove.size(); ++index) {
        const fs::path& path = plan.remove[index];
        if (make_room != nullptr && index >= plan.first_for_room &&
            !(current_.is_open() && path == current_path_)) {
            make_room->push_back(path);
            continue;
        }
        TRY(remove_host_journal_file(path));
    }
    if (!plan.fits) {
        return codes::storage_unavailable;
    }
    if (!plan.remove.empty() || !stamp) {
        return ok();
    }
    listed_ = true;
    listed_stamp_ = *stamp;
    // Trusted beyond this burst only once the file system's clock, read from the line last
    // written, has passed the stamp: a change in the same clock tick would not move it.
    std::optional<std::int64_t> clock_ns = current_.modified_ns();
    listed_trusted_ = clock_ns && stamp->modified_ns < *clock_ns && stamp->changed_ns < *clock_ns;
    listed_files_ = std::move(files);
    current_offset_ = 0;
    listed_current_.reset();
    listed_others_bytes_ = 0;
    listed_oldest_ms_ = std::numeric_limits<std::uint64_t>::max();
    listed_newest_ms_ = 0;
    for (std::size_t index = 0; index < listed_files_.size(); ++index) {
        const HostJournalFile& file = listed_files_[index];
        listed_oldest_ms_ = std::min(listed_oldest_ms_, file.ms);
        listed_newest_ms_ = std::max(listed_newest_ms_, file.ms);
        if (current_.is_open() && file.path == current_path_) {
            listed_current_ = index;
            // A failed write may have left part of a line the writer does not count.
            current_offset_ = file.size - std::min(file.size, current_bytes_);
        } else {
            listed_others_bytes_ += file.size;
        }
    }
    return ok();
}

void run_host_journal(std::shared_ptr<HostJournalQueue> queue, fs::path folder,
                      std::string component, HostJournalWriter::Environment environment) {
    HostJournalWriter writer(std::move(folder), component, environment);
    writer.start();
    std::deque<HostJournalMessage> burst;
    while (true) {
        auto deadline = std::chrono::steady_clock::now() + idle_interval;
        switch (queue->pop_all_until(deadline, burst)) {
            case HostJournalQueue::PopStatus::item:
                writer.handle_burst(burst);
                break;
            case HostJournalQueue::PopStatus::timeout:
                writer.handle_idle();
                break;
            case HostJournalQueue::PopStatus::closed:
                writer.close();
                return;
        }
    }
}

HostJournal::HostJournal(WallClock& wall, MonotonicClock& monotonic, RandomSource& random)
    : wall_(wall), monotonic_(monotonic), random_(random) {}

void HostJournal::start(const std::function<Result<fs::path>()>& resolve_app_data) {
    std::lock_guard lock(start_mutex_);
    if (slot_.is_set()) {
        return;
    }
    Result<fs::path> root = resolve_app_data();
    if (root.is_error()) {
        return;
    }
    // The start record carries the trace of the operation that started the host, if any.
    spawn_writer_locked(root.value() / "logs", "client", TraceScope::current());
}

void HostJournal::spawn_writer(const fs::path& folder, std::string_view component,
                               std::optional<Uuid> trace_id) {
    std::lock_guard lock(start_mutex_);
    spawn_writer_locked(folder, component, trace_id);
}

void HostJournal::spawn_writer_locked(const fs::path& folder, std::string_view component,
                                      std::optional<Uuid> trace_id) {
    // The slot is set once: a second writer would leave producers on a queue that only its
    // thread keeps alive, and two writers would share one folder.
    if (slot_.is_set()) {
        return;
    }
    auto queue = std::make_shared<HostJournalQueue>(journal_queue_capacity);
    HostJournalWriter::Environment environment{wall_, monotonic_, random_, current_process_id(),
                                               dropped_};
    // Never joined: the writer lives as long as the process, which ends it. Without a thread the
    // queue refuses every record, so producers never wait on it.
    const bool writing = spawn_detached(
        host_journal_thread_name,
        [queue, folder, component = std::string(component), environment] {
            run_host_journal(queue, folder, component, environment);
        },
        IfNoThread::Report);
    if (!writing) {
        queue->close_reader();
    }
    HostEvent started;
    started.event = HostEventKind::process_started;
    started.timestamp_ms = wall_.unix_millis();
    started.trace_id = trace_id;
    started.operation_id = trace_id;
    (void)queue->try_push(std::move(started));
    slot_.set(std::move(queue));
}

void HostJournal::record(HostEvent event) {
    HostJournalQueue* queue = slot_.get();
    if (queue == nullptr) {
        return;
    }
    if (!queue->try_push(std::move(event))) {
        dropped_.fetch_add(1);
    }
}

void HostJournal::flush() {
    HostJournalQueue* queue = slot_.get();
    if (queue == nullptr) {
        return;
    }
    auto reply = std::make_shared<std::promise<void>>();
    std::future<void> answered = reply->get_future();
    if (!queue->try_push(HostFlushRequest{reply})) {
        return;
    }
    reply.reset();
    (void)answered.wait_for(flush_wait);
}

HostJournal& host_journal() {
    // Leaked on purpose: the writer thread and late producers may outlive static destruction.
    static HostJournal* journal =
        new HostJournal(system_wall_clock(), system_monotonic_clock(), system_random());
    return *journal;
}

void start_host_journal(const std::function<Result<fs::path>()>& resolve_app_data) {
    host_journal().start(resolve_app_data);
}

void start_host_journal() {
    host_journal().start([] { return resolve_app_data_dir(); });
}

void record_host_event(HostEvent event) {
    host_journal().record(std::move(event));
}

void flush_host_journal() {
    host_journal().flush();
}

}  // namespace vpn
