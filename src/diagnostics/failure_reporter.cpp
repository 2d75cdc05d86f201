/*
 * Watches the host's state and reports failures, recoveries and a regular daily snapshot through
 * the host's "reportDiagnostics" operation. Each pass fetches a snapshot, brings the journal up to
 * date, saves it, and then tries to send the oldest queued report. The journal holds the account,
 * the last failure, the daily budget and the queue, so these outlast a restart, while the retry
 * delay lives in memory only. Passes run one after another on the reporter's thread, so its fields
 * need no lock.
 */
#include "diagnostics/failure_reporter.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <utility>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/threads.h"
#include "base/uuid.h"
#include "base/verify.h"
#include "domain/api_checks.h"
#include "domain/atomic_file.h"
#include "platform/directory.h"
#include "platform/stored_file.h"

#include "deployment_config.h"

namespace vpn::diagnostics {
namespace {

using nlohmann::json;

// Every kind of malformed journal gives this one code; load_report_journal asks only whether there
// was an error and then starts afresh.
constexpr ErrorCode invalid_journal = codes::storage_unavailable;

std::string new_uuid_text(RandomSource& random) {
    auto id = Uuid::generate_v4(random);
    // Without random bytes no report can be named; that is a broken system, not a bad input.
    VPN_VERIFY(id.has_value());
    return id.value().to_string();
}

// Sets only the installation id and leaves the rest at the type's defaults, so a lost journal also
// means a new id and an empty queue.
ReportJournal fresh_journal(RandomSource& random) {
    ReportJournal journal;
    journal.installation = new_uuid_text(random);
    return journal;
}

// The pointer leads into the given object and holds only while that object lives unchanged. A
// member whose value is JSON null still gives a pointer; nullptr means that the key or the object
// is missing.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A missing member, one of another type and an empty string all look the same to the caller.
std::string string_member(const json& object, const char* key) {
    const json* value = member(object, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// The journal tail of "client" or "helper", cut to its last bytes and marked when cut.
void cut_journal_tail(json& snapshot, const char* key) {
    auto found = snapshot.find(key);
    if (found == snapshot.end() || !found->is_object()) {
        return;
    }
    auto jsonl = found->find("jsonl");
    if (jsonl == found->end() || !jsonl->is_string()) {
        return;
    }
    // The tail is a view into this very string, so it is copied into a new string before the
    // member is overwritten.
    const auto& text = jsonl->get_ref<const std::string&>();
    if (text.size() <= max_journal_tail_bytes) {
        return;
    }
    *jsonl = std::string(utf8_tail(text, max_journal_tail_bytes));
    (*found)["truncated"] = true;
}

}  // namespace

Result<PendingReport> read_pending_report(const json& value) {
    auto object = TRY(ObjectReader::open(value, UnknownKeys::Skip, invalid_journal));
    PendingReport pending;
    pending.created = TRY(object.required_u64("created"));
    const json* action = TRY(object.required_value("action"));
    // The action goes to the host later just as it was stored, so nothing beyond its being an
    // object is checked here.
    if (!action->is_object()) {
        return invalid_journal;
    }
    pending.action = *action;
    TRY(object.finish());
    return pending;
}

Result<ReportJournal> read_report_journal(std::string_view text) {
    auto value = TRY(read_json(text, invalid_journal));
    auto object = TRY(ObjectReader::open(value, UnknownKeys::Skip, invalid_journal));
    ReportJournal journal;
    journal.installation = TRY(object.required_string("installation"));
    journal.subject = TRY(object.required_string("subject"));
    journal.daily = TRY(object.required_u64("daily"));
    journal.budget_day = TRY(object.required_u64("budget_day"));
    auto count = TRY(object.required_u64("count"));
    // Checked before narrowing: 4,294,967,296 would otherwise turn into 0 and open a fresh budget.
    if (count > std::numeric_limits<std::uint32_t>::max()) {
        return invalid_journal;
    }
    journal.count = static_cast<std::uint32_t>(count);
    journal.failure = TRY(object.required_string("failure"));
    const json* queue = TRY(object.required_array("queue"));
    // One bad entry rejects the whole journal, not just that report.
    for (const auto& entry : *queue) {
        journal.queue.push_back(TRY(read_pending_report(entry)));
    }
    TRY(object.finish());
    return journal;
}

// The keys and types have to match read_report_journal, which requires every one of them. A new
// required key would make journals already on disk unreadable and so replace them with fresh ones.
std::string write_report_journal(const ReportJournal& journal) {
    JsonWriter writer;
    writer.begin_object();
    writer.string_field("installation", journal.installation);
    writer.string_field("subject", journal.subject);
    writer.u64_field("daily", journal.daily);
    writer.u64_field("budget_day", journal.budget_day);
    writer.u64_field("count", journal.count);
    writer.string_field("failure", journal.failure);
    writer.begin_array_field("queue");
    for (const auto& pending : journal.queue) {
        writer.begin_object();
        writer.u64_field("created", pending.created);
        writer.value_field("action", pending.action);
        writer.end_object();
    }
    writer.end_array();
    writer.end_object();
    return writer.take();
}

Result<void> save_report_journal(const ReportJournal& journal, const std::filesystem::path& path,
                                 const StorageContext& storage) {
    // The folder may not exist yet when the first journal is saved.
    TRY(create_directory_chain(path.parent_path()));
    return write_file_atomically(path, write_report_journal(journal), storage);
}

ReportJournal load_report_journal(const std::filesystem::path& path, RandomSource& random) {
    auto stored = read_stored_file(path, max_report_journal_bytes - 1);
    // A read error, a missing file and, below, unreadable content all end in a fresh journal, so
    // the constructor gets one in every case.
    if (stored.is_error() || !stored.value().has_value()) {
        return fresh_journal(random);
    }
    const auto& bytes = *stored.value();
    auto journal = read_report_journal(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (journal.is_error()) {
        return fresh_journal(random);
    }
    return journal.release_value();
}

// Gives an empty string for a healthy state, else error, setup and phase joined by colons. With
// error "none", setup "unreachable" and phase "idle" it is :unreachable:"idle", the phase keeping
// its JSON quotes. A phase change during the same error therefore counts as a new failure.
std::string failure_signature(const json& state) {
    std::string error = string_member(state, "error");
    if (error == "none") {
        error.clear();
    }
    std::string setup = string_member(state, "setupState");
    const json* phase = member(state, "phase");
    std::string phase_text = phase != nullptr ? write_json_compact(*phase) : "null";
    // Phase words never include "failed" today; the test stays so a future word is covered.
    bool failing = !error.empty() || setup == "unreachable" || setup == "rebootRequired" ||
                   setup == "approvalRequired" || phase_text == "\"failed\"";
    if (!failing) {
        return {};
    }
    return error + ":" + setup + ":" + phase_text;
}

// Moves the cut forward past continuation bytes, those of the form 10xxxxxx, so that no character
// is split. With "éb", three bytes, and a limit of 2, the cut falls inside "é" and moves on to
// give "b"; the result may be shorter than the limit but never longer.
std::string_view utf8_tail(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    std::size_t start = text.size() - limit;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        ++start;
    }
    return text.substr(start);
}

Result<std::filesystem::path> report_journal_path(KnownFolders& folders) {
    auto roaming = TRY(folders.path(KnownFolder::RoamingAppData));
    // An empty folder would make the path relative, and the journal would land in the current
    // directory.
    if (roaming.empty()) {
        return codes::storage_unavailable;
    }
    return std::filesystem::path(roaming) / "com.talvovpn.desktop" / "diagnostic-reports.json";
}

FailureReporter::FailureReporter(std::filesystem::path journal_path, ReporterContext context,
                                 std::stop_token stop)
    : path_(std::move(journal_path)), context_(std::move(context)), stop_(std::move(stop)) {
    journal_ = load_report_journal(path_, *context_.random);
}

void FailureReporter::run_pass() {
    // Taken once before the host call, so that ages, the budget day and the retry time of this
    // pass all rest on the same moment.
    const std::uint64_t now = get_unix_seconds(*context_.clock);
    auto snapshot = call_host_with_limit(context_.host, json{{"operation", "diagnostics"}},
                                         context_.diagnostics_limit, stop_);
    // Without a snapshot the pass changes nothing and sends nothing, not even a report already
    // queued.
    if (snapshot.is_error()) {
        return;
    }
    // Static because state below is a reference and needs an object to bind to when the snapshot
    // has none.
    static const json no_state = json::object();
    const json* state_member = member(snapshot.value(), "state");
    const json& state =
        state_member != nullptr && state_member->is_object() ? *state_member : no_state;
    const std::string subject = string_member(state, "subject");

    // A state without a subject reads as an empty one, which also counts as a change and drops the
    // queue.
    if (subject != journal_.subject) {
        // The journal belongs to one account; the daily budget spans accounts.
        journal_.queue.clear();
        journal_.subject = subject;
        // Zero makes a daily report due at once for the new account. Clearing the failure as well
        // keeps the old account's trouble from being told as the new one's recovery.
        journal_.daily = 0;
        journal_.failure.clear();
    } else {
        std::erase_if(journal_.queue, [now](const PendingReport& pending) {
            // A clock set back gives age 0; the plain unsigned difference would wrap to a huge age
            // and drop the report.
            std::uint64_t age = now > pending.created ? now - pending.created : 0;
            return age >= seconds_per_day;
        });
    }
    const json* phase = member(state, "phase");
    if (!subject.empty() && phase != nullptr && phase->is_string()) {
        analyse(now, snapshot.value(), state);
    }

    // Nothing is sent until the journal is on disk, so a restart in the middle of sending finds
    // the report and its budget count again.
    if (save_report_journal(journal_, path_, context_.storage).is_error()) {
        return;
    }
    if (now >= next_attempt_at_ && !journal_.queue.empty()) {
        send_head(now);
    }
}

void FailureReporter::analyse(std::uint64_t now, const json& snapshot, const json& state) {
    std::uint64_t day = now / seconds_per_day;
    // Days are counted from the Unix epoch, so the budget renews at midnight UTC and not 24 hours
    // after the first report. A clock set back to another day renews it too.
    if (day != journal_.budget_day) {
        journal_.budget_day = day;
        journal_.count = 0;
    }
    std::string signature = failure_signature(state);
    std::string_view reason;
    // A failure that differs from the remembered one is reported at once; the same one again falls
    // through to the daily test.
    if (!signature.empty() && signature != journal_.failure) {
        reason = "failure";
    } else if (signature.empty() && !journal_.failure.empty()) {
        reason = "recovery";
    } else if (journal_.daily == 0 ||
               (now > journal_.daily ? now - journal_.daily : 0) >= seconds_per_day) {
        // Reached by healthy states and lasting failures alike. The time runs from the last queued
        // report of whatever reason: one queued at 1,000 makes the next due at 87,400.
        reason = "daily";
    }
    // Remembered even when no report follows, so an oversized or over-budget failure is not
    // retried before its daily time.
    journal_.failure = std::move(signature);
    if (reason.empty() || journal_.count >= max_reports_per_day) {
        return;
    }
    // A report that is too large uses up neither the budget nor the daily time, since both are set
    // only after queueing.
    auto action = build_report(now, snapshot, reason);
    if (!action) {
        return;
    }
    journal_.queue.push_back(PendingReport{now, std::move(*action)});
    // The oldest reports give way to the newest, and a dropped one still counts against the day's
    // budget.
    while (journal_.queue.size() > max_queued_reports) {
        journal_.queue.erase(journal_.queue.begin());
    }
    journal_.count += 1;
    journal_.daily = now;
}

std::optional<json> FailureReporter::build_report(std::uint64_t now, json snapshot,
                                                  std::string_view reason) {
    // Needs "state" to be an object, which holds because analyse runs only after a phase was found
    // in it. The snapshot is a copy of its own, so the caller's stays unchanged.
    snapshot["state"]["osVersion"] = context_.system->os_version();
    // Cut before the size check, which refuses a report that is too large instead of shortening
    // it.
    cut_journal_tail(snapshot, "client");
    cut_journal_tail(snapshot, "helper");
    json report = {
        {"appVersion", std::string(deployment::app_version)},
        {"architecture", "aarch64"},
        {"generatedAtUnix", now},
        {"platform", "windows"},
        {"schemaVersion", 1},
        {"snapshot", std::move(snapshot)},
    };
    std::string payload = write_json_compact(report);
    if (payload.size() > max_payload_bytes) {
        return std::nullopt;
    }
    // The report id is made once and stored with the queued action, so every retry sends the same
    // id.
    json request = {
        {"installationID", journal_.installation},
        {"operation", "reportDiagnostics"},
        {"payload", std::move(payload)},
        {"reason", std::string(reason)},
        {"reportID", new_uuid_text(*context_.random)},
        {"subject", journal_.subject},
    };
    // The payload is JSON text inside JSON, so its quotes and backslashes are escaped again: the 7
    // bytes of {"a":1} take 9 here. A payload within its own limit can thus still make the request
    // too large.
    if (write_json_compact(request).size() > max_request_bytes) {
        return std::nullopt;
    }
    return request;
}

void FailureReporter::send_head(std::uint64_t now) {
    // The queue must not be empty, which run_pass checks. Only one report goes out per pass, and
    // the later ones wait behind it.
    auto answer = call_host_with_limit(context_.host, journal_.queue.front().action,
                                       context_.report_limit, stop_);
    const json* accepted = answer.has_value() ? member(answer.value(), "accepted") : nullptr;
    // Only a boolean true counts as accepted; an error, a timeout or any other answer keeps the
    // report for a retry.
    if (accepted != nullptr && accepted->is_boolean() && accepted->get<bool>()) {
        journal_.queue.erase(journal_.queue.begin());
        next_attempt_at_ = 0;
        retry_delay_ = first_retry_delay;
        // A failed save here only means the report may be sent twice.
        (void)save_report_journal(journal_, path_, context_.storage);
        return;
    }
    // The wait doubles with each failure in a row, d, 2d, 4d, up to the maximum. It is only tested
    // when a pass runs, so the real gap can be longer.
    next_attempt_at_ = now + retry_delay_;
    retry_delay_ = std::min(retry_delay_ * 2, max_retry_delay);
}

void run_diagnostic_reporter(std::stop_token stop, ReporterContext context) {
    auto path = report_journal_path(*context.storage.known_folders);
    if (path.is_error()) {
        return;
    }
    // Copied out before the context is moved into the reporter, after which its fields should no
    // longer be read.
    const auto first_pass_delay = context.first_pass_delay;
    const auto pass_interval = context.pass_interval;
    FailureReporter reporter(path.release_value(), std::move(context), stop);
    if (!sleep_until_stopped(first_pass_delay, stop)) {
        return;
    }
    // A stop request ends the loop during the sleep between passes; within a pass it reaches the
    // host calls through the reporter's own token.
    do {
        reporter.run_pass();
    } while (sleep_until_stopped(pass_interval, stop));
}

// The caller has to keep the returned thread, since the destructor of std::jthread requests a stop
// and then joins.
std::jthread start_diagnostic_reporter(ReporterContext context) {
    // Started once by the setup step, which has no way to go on without it.
    return start_stoppable_thread(
        "diag-reporter",
        [context = std::move(context)](std::stop_token stop) mutable {
            run_diagnostic_reporter(stop, std::move(context));
        },
        IfNoThread::EndProcess);
}

}  // namespace vpn::diagnostics
