#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/random.h"
#include "base/result.h"
#include "domain/storage_context.h"
#include "host/host_entry.h"
#include "platform/system.h"

namespace vpn::diagnostics {

// One host request, answered with the host's JSON answer or an error code. The reporter bounds
// each call in time itself.
using HostCall = std::function<Result<nlohmann::json>(const nlohmann::json& request)>;

// A queued report: the host request exactly as it will be sent, and when it was queued.
struct PendingReport {
    std::uint64_t created = 0;
    nlohmann::json action;
};

// The reporter's file, diagnostic-reports.json.
struct ReportJournal {
    std::string installation;
    // The signed-in user id as decimal text; "" when nobody is signed in.
    std::string subject;
    // Unix seconds when the last report was queued; 0 = never.
    std::uint64_t daily = 0;
    // The UTC day (Unix seconds / 86,400) that `count` belongs to.
    std::uint64_t budget_day = 0;
    std::uint32_t count = 0;
    // The failure signature of the last analysis; "" when there was none.
    std::string failure;
    std::vector<PendingReport> queue;
};

inline constexpr std::uint64_t seconds_per_day = 86'400;
inline constexpr std::uint32_t max_reports_per_day = 12;
inline constexpr std::size_t max_queued_reports = 8;
inline constexpr std::size_t max_journal_tail_bytes = 8'000;
inline constexpr std::size_t max_payload_bytes = 32'000;
inline constexpr std::size_t max_request_bytes = 60'000;
// A file this large is not read; a sound journal stays far below it.
inline constexpr std::size_t max_report_journal_bytes = 600'000;
inline constexpr std::uint64_t first_retry_delay = 60;
inline constexpr std::uint64_t max_retry_delay = 3'600;

// Both keys required; the action must be an object. Unknown keys are skipped.
Result<PendingReport> read_pending_report(const nlohmann::json& value);
Result<ReportJournal> read_report_journal(std::string_view text);
// Compact, fields in declared order, each action's keys sorted.
std::string write_report_journal(const ReportJournal& journal);
// Creates the folder, then replaces the file atomically.
Result<void> save_report_journal(const ReportJournal& journal, const std::filesystem::path& path,
                                 const StorageContext& storage = {});
// The stored journal, or a fresh one with a new installation id when there is none, it is too
// large, unreadable or invalid.
ReportJournal load_report_journal(const std::filesystem::path& path, RandomSource& random);

// "error:setupState:<phase as JSON>", or "" when the state shows no failure.
std::string failure_signature(const nlohmann::json& state);
// The last `limit` bytes of UTF-8 text, the cut moved forward to a character start.
std::string_view utf8_tail(std::string_view text, std::size_t limit);

// Where the journal lives: the roaming application folder of the app.
Result<std::filesystem::path> report_journal_path(KnownFolders& folders);

struct ReporterContext {
    // The host's internal entry, the one road that answers "diagnostics" and "reportDiagnostics".
    HostCall host = [](const nlohmann::json& request) {
        return run_internal_host_operation(request);
    };
    WallClock* clock = &system_wall_clock();
    RandomSource* random = &system_random();
    SystemInfo* system = &system_info();
    // Folders and file steps for the journal; its random source names temporary files.
    StorageContext storage;
    std::chrono::milliseconds first_pass_delay = std::chrono::seconds(15);
    std::chrono::milliseconds pass_interval = std::chrono::seconds(60);
    std::chrono::milliseconds diagnostics_limit = std::chrono::seconds(10);
    std::chrono::milliseconds report_limit = std::chrono::seconds(30);
};

// The reporter's state and one pass of its loop. Owned by the one reporter thread.
class FailureReporter {
public:
    // Loads the journal from `journal_path`.
    FailureReporter(std::filesystem::path journal_path, ReporterContext context,
                    std::stop_token stop = {});

    // Reads the host's diagnostics, decides whether a report is due, queues it, saves the journal
    // and sends the oldest waiting report when the back-off allows.
    void run_pass();

    const ReportJournal& journal() const { return journal_; }
    // Unix seconds before which the queue is not sent; kept in memory only.
    std::uint64_t next_attempt_at() const { return next_attempt_at_; }
    std::uint64_t retry_delay() const { return retry_delay_; }

private:
    void analyse(std::uint64_t now, const nlohmann::json& snapshot, const nlohmann::json& state);
    std::optional<nlohmann::json> build_report(std::uint64_t now, nlohmann::json snapshot,
                                               std::string_view reason);
    void send_head(std::uint64_t now);

    std::filesystem::path path_;
    ReporterContext context_;
    std::stop_token stop_;
    ReportJournal journal_;
    std::uint64_t next_attempt_at_ = 0;
    std::uint64_t retry_delay_ = first_retry_delay;
};

// The reporter loop: resolves and loads the journal, waits for the first pass, then runs a pass
// every interval until stopped. Without a roaming folder it returns at once.
void run_diagnostic_reporter(std::stop_token stop, ReporterContext context);
// Starts the loop on its own thread; destroying the thread stops it promptly.
std::jthread start_diagnostic_reporter(ReporterContext context);

}  // namespace vpn::diagnostics
