#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/random.h"
#include "base/result.h"
#include "base/uuid.h"
#include "journal/bounded_queue.h"
#include "platform/files.h"

namespace vpn {

enum class HostEventKind : std::uint8_t {
    process_started,
    process_stopped,
    operation_started,
    operation_finished,
    state_changed,
    routing_started,
    routing_exited,
    routing_stopped,
    routing_forced_stop,
    routing_diagnostic,
    network_check,
    routing_configuration,
    routing_launch,
    readiness_probe,
    dns_enabled,
    health_failed,
    recovery_started,
    logs_dropped,
    heartbeat,
    native_stage,
    api_response,
};
std::string_view host_event_name(HostEventKind kind);

struct HostEvent {
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::int64_t> value;
    std::uint64_t timestamp_ms = 0;
    std::optional<std::string> action;
    std::optional<std::string> phase;
    std::optional<std::string> code;
    std::optional<std::string> stage;
    std::optional<Uuid> trace_id;
    std::optional<Uuid> operation_id;
    HostEventKind event = HostEventKind::heartbeat;
    std::uint8_t schema_version = 1;
};

struct HostFlushRequest {
    std::shared_ptr<std::promise<void>> reply;
};
using HostJournalMessage = std::variant<HostEvent, HostFlushRequest>;
using HostJournalQueue = BoundedQueue<HostJournalMessage>;

// The full thread name; Linux keeps only its first 15 bytes.
inline constexpr std::string_view host_journal_thread_name = "local-diagnostics";

struct HostJournalFile {
    std::filesystem::path path;
    std::uint64_t ms = 0;
    std::uint64_t size = 0;
};
// The host journal's writer state and steps; the thread loop feeds it, tests drive it directly.
class HostJournalWriter {
public:
    struct Environment {
        WallClock& wall;
        MonotonicClock& monotonic;
        RandomSource& random;
        std::uint32_t process_id;
        // The host dropped-event counter the writer swaps and refills.
        std::atomic<std::uint64_t>& dropped;
        // The calls the writer's files make; tests fill the disk through them.
        AppendCalls file_calls = {};
    };

    HostJournalWriter(std::filesystem::path folder, std::string_view component,
                      Environment environment);

    void start();
    // One event from the queue: first a "logsDropped" for what was lost, then the event.
    void handle_event(const HostEvent& event);
    // Messages taken from the queue together. The folder is checked and its listing read for
    // the first event; the rest of the burst, written back to back, reuses both, short of the
    // writer's own changes to the folder.
    void handle_burst(std::deque<HostJournalMessage>& messages);
    // Sixty seconds without a message.
    void handle_idle();
    void close();

    // Writes one event as a line; the algorithm's line writer.
    Result<void> normalize_host_record(const HostEvent& event, std::uint64_t now_ms);
    Result<void> ensure_host_log_folder();
    Result<void> prune_host_journal(std::uint64_t now_ms, std::uint64_t incoming, bool new_line);
    Result<void> remove_host_journal_file(const std::filesystem::path& path);

    const std::string& component() const { return component_; }
    const std::filesystem::path& current_path() const { return current_path_; }

private:
    // Retention with the folder's stamp as read for this line; none reads it again. With
    // `make_room`, the files removed only to make room for the line (all but the open one) are
    // handed back there instead, for the caller to remove once the line is written.
    Result<void> prune_with_stamp(std::optional<FolderStamp> stamp, std::uint64_t now_ms,
                                  std::uint64_t incoming, bool new_line,
                                  std::vector<std::filesystem::path>* make_room = nullptr);
    bool current_file_exists(const std::optional<FolderStamp>& stamp) const;

    std::filesystem::path folder_;
    std::string component_;
    Environment env_;
    std::string session_;
    std::chrono::nanoseconds started_{0};
    AppendFile current_;
    std::filesystem::path current_path_;
    std::uint64_t current_opened_ms_ = 0;
    std::uint64_t current_bytes_ = 0;
    std::uint64_t event_count_ = 0;
    // The folder as last listed, kept while its stamp says no entry changed.
    bool listed_ = false;
    FolderStamp listed_stamp_;
    std::vector<HostJournalFile> listed_files_;
    std::uint64_t current_offset_ = 0;
    // Of the listing: the current file's place, the other files' bytes, and the oldest and
    // newest names' times.
    std::optional<std::size_t> listed_current_;
    std::uint64_t listed_others_bytes_ = 0;
    std::uint64_t listed_oldest_ms_ = 0;
    std::uint64_t listed_newest_ms_ = 0;
    // The folder that last passed the full check, by identity; it is checked in full again when
    // the path leads elsewhere or the check has aged.
    bool verified_ = false;
    FolderStamp verified_stamp_;
    std::chrono::nanoseconds verified_at_{0};
    // The folder's stamp as read for the line being written.
    std::optional<FolderStamp> line_stamp_;
    // Set once the first event of a burst has passed the folder check and retention.
    bool in_burst_ = false;
    bool burst_checked_ = false;
    bool listed_trusted_ = false;
    std::string line_;
};

// The folder's host journal files, oldest first; fails when the folder or an entry's metadata
// cannot be read.
Result<std::vector<HostJournalFile>> list_host_journal_files(const std::filesystem::path& folder);

void run_host_journal(std::shared_ptr<HostJournalQueue> queue, std::filesystem::path folder,
                      std::string component, HostJournalWriter::Environment environment);

// The process-wide entry into the host journal: the queue slot and the dropped-event counter.
// One instance serves the process (host_journal()); tests build their own.
class HostJournal {
public:
    HostJournal(WallClock& wall, MonotonicClock& monotonic, RandomSource& random);

    // Starts the writer thread once, on <app data>/logs as "client"; a failed resolution leaves
    // the next call to try again.
    void start(const std::function<Result<std::filesystem::path>()>& resolve_app_data);
    // `trace_id` is the current trace scope's id, if any. Only the first writer is started.
    void spawn_writer(const std::filesystem::path& folder, std::string_view component,
                      std::optional<Uuid> trace_id = std::nullopt);
    void record(HostEvent event);
    // Waits at most 2 s until everything queued before has been written or dropped.
    void flush();

    std::atomic<std::uint64_t>& dropped() { return dropped_; }
    bool started() const { return slot_.is_set(); }

private:
    void spawn_writer_locked(const std::filesystem::path& folder, std::string_view component,
                             std::optional<Uuid> trace_id);

    WallClock& wall_;
    MonotonicClock& monotonic_;
    RandomSource& random_;
    std::mutex start_mutex_;
    QueueSlot<HostJournalMessage> slot_;
    std::atomic<std::uint64_t> dropped_{0};
};

HostJournal& host_journal();
void start_host_journal(const std::function<Result<std::filesystem::path>()>& resolve_app_data);
// On the per-user folder from resolve_app_data_dir.
void start_host_journal();
void record_host_event(HostEvent event);
void flush_host_journal();

}  // namespace vpn
