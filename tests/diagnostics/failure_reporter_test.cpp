/*
 * Runs the failure reporter one pass at a time against a scripted host, a settable clock and a
 * temporary folder, then compares what reached the host with what the journal holds. A test sets a
 * snapshot, moves the clock and calls run_pass, which asks the host for diagnostics, may queue a
 * report, saves the journal and may send. The host's lists and flags are shared with the
 * reporter's threads, so the helpers take its mutex. Later tests cover the journal's bytes on disk
 * and the loop that repeats passes until stopped.
 */
#include "diagnostics/failure_reporter.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/uuid.h"
#include "domain/api_checks.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/fake_platform.h"
#include "support/fake_random.h"
#include "support/fake_system.h"
#include "support/temp_dir.h"

namespace vpn::diagnostics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

// 2023-11-14 22:13:20 UTC; the next UTC day starts 6,400 s later.
constexpr std::uint64_t start_time = 1'700'000'000;
// 19,676 × 86,400 gives this value, so dividing by 86,400 yields day 19,676, while start_time
// still falls in day 19,675.
constexpr std::uint64_t next_midnight = 1'700'006'400;

// The host as the reporter sees it: a scripted "diagnostics" snapshot and scripted answers to
// "reportDiagnostics", recording every report. Shared with the reporter's call threads.
struct FakeHost {
    std::mutex mutex;
    std::condition_variable released_cv;
    Result<json> snapshot = json::object();
    // Answers are used from the front, one per report; once they run out, reports are accepted.
    std::deque<Result<json>> report_answers;
    std::vector<json> reports;
    int diagnostics_calls = 0;
    // While true, a "diagnostics" call blocks inside call() until release() clears it.
    bool hold_diagnostics = false;

    Result<json> call(const json& request) {
        std::unique_lock lock(mutex);
        if (request.at("operation") == "diagnostics") {
            ++diagnostics_calls;
            // The wait gives up the mutex, so a test can still read the counters and call
            // release() while a call is held. The call was counted before the wait, and the
            // snapshot is copied after it, so it is the one current at release.
            released_cv.wait(lock, [&] { return !hold_diagnostics; });
            return snapshot;
        }
        // Any operation other than "diagnostics" lands here and is recorded before its answer is
        // chosen. A refused report therefore counts in reports just like an accepted one.
        reports.push_back(request);
        if (report_answers.empty()) {
            return json{{"accepted", true}};
        }
        auto answer = report_answers.front();
        report_answers.pop_front();
        return answer;
    }
    // Clears the flag under the mutex that the waiting call checks it with, so the wake-up cannot
    // slip in between its check and its sleep.
    void release() {
        std::lock_guard lock(mutex);
        hold_diagnostics = false;
        released_cv.notify_all();
    }
};

// Builds a healthy, connected snapshot by default. An empty subject leaves the key out altogether,
// which is how these tests describe a signed-out host; phase is raw JSON so that a test can also
// pass something that is not text.
json host_snapshot(std::string subject, std::string error = "none",
                   std::string setup_state = "ready", json phase = "connected") {
    json state = {{"error", error},
                  {"setupState", setup_state},
                  {"phase", phase},
                  {"username", "anna"},
                  {"deviceID", "5f0c8e1a-3b2d-4c6e-9f10-2a3b4c5d6e7f"}};
    if (!subject.empty()) {
        state["subject"] = subject;
    }
    return {{"state", state},
            {"client", {{"available", true}, {"truncated", false}, {"jsonl", "{\"a\":1}\n"}}},
            {"helper", {{"available", true}, {"truncated", false}, {"jsonl", ""}}}};
}

// Sends the roaming folder to a temporary directory, so the journal path is real but private to
// each test. Reporters are locals of the test bodies and so are destroyed before the fakes whose
// addresses they are given.
class FailureReporterTest : public ::testing::Test {
protected:
    FailureReporterTest() {
        folders.set(KnownFolder::RoamingAppData, roaming.path().string());
        clock.set_unix_seconds(start_time);
        host->snapshot = host_snapshot("42");
    }

    fs::path journal_path() { return report_journal_path(folders).value(); }

    ReporterContext context() {
        ReporterContext out;
        // The callback holds its own shared_ptr, so a call that is still running keeps the host
        // alive even if the test has moved on.
        out.host = [host = host](const json& request) { return host->call(request); };
        out.clock = &clock;
        out.random = &random;
        out.system = &system;
        // Storage shares the reporter's random source and takes the fault-injecting file system,
        // which lets a test make a journal save fail at a chosen step.
        out.storage = StorageContext{.known_folders = &folders, .files = &files, .random = &random};
        return out;
    }
    // Each call starts another reporter on the same journal path, so calling it twice in a test
    // acts as a restart that finds what the first one saved.
    std::unique_ptr<FailureReporter> make_reporter() {
        return std::make_unique<FailureReporter>(journal_path(), context());
    }

    void advance(std::uint64_t seconds) { clock.advance(std::chrono::seconds(seconds)); }
    // Lists the reasons in order of arrival, one for each sending attempt. A report refused twice
    // appears twice, so the size counts attempts and not acceptances.
    std::vector<std::string> reasons() {
        std::lock_guard lock(host->mutex);
        std::vector<std::string> out;
        for (const auto& report : host->reports) {
            out.push_back(report.at("reason"));
        }
        return out;
    }
    // Gives a null JSON value when nothing has been sent.
    json last_report() {
        std::lock_guard lock(host->mutex);
        return host->reports.empty() ? json() : host->reports.back();
    }
    // Replaces answers still waiting from an earlier call instead of adding to them.
    void answer_reports(std::vector<Result<json>> answers) {
        std::lock_guard lock(host->mutex);
        host->report_answers.assign(answers.begin(), answers.end());
    }
    void set_snapshot(json snapshot) {
        std::lock_guard lock(host->mutex);
        host->snapshot = std::move(snapshot);
    }

    // Declared first and so destroyed last, after the other fakes of the fixture.
    testing::TempDir roaming;
    testing::FakeKnownFolders folders;
    testing::FakeWallClock clock;
    testing::FakeRandom random;
    testing::FakeSystemInfo system;
    testing::FaultyFileSystem files;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
};

TEST_F(FailureReporterTest, FirstPassQueuesADailyReportAndSendsIt) {
    auto reporter = make_reporter();
    reporter->run_pass();

    ASSERT_EQ(reasons(), std::vector<std::string>{"daily"});
    json request = last_report();
    EXPECT_EQ(request.at("operation"), "reportDiagnostics");
    EXPECT_EQ(request.at("subject"), "42");
    EXPECT_EQ(request.at("installationID"), reporter->journal().installation);
    EXPECT_TRUE(Uuid::parse(request.at("installationID").get<std::string>()));
    EXPECT_TRUE(Uuid::parse(request.at("reportID").get<std::string>()));

    // The payload is a JSON document carried as a string inside the request, so it has to be
    // parsed a second time.
    std::string payload = request.at("payload");
    json report = read_json(payload, codes::invalid_response).value();
    EXPECT_EQ(payload, write_json_compact(report));  // compact, keys sorted
    json expected_snapshot = host_snapshot("42");
    // The reporter adds the system version under "state"; the rest of the snapshot must arrive as
    // the host gave it.
    expected_snapshot["state"]["osVersion"] = "10.0.26100";
    EXPECT_EQ(report, (json{{"appVersion", "0.2.35"},
                            {"architecture", "aarch64"},
                            {"generatedAtUnix", start_time},
                            {"platform", "windows"},
                            {"schemaVersion", 1},
                            {"snapshot", expected_snapshot}}));

    const auto& journal = reporter->journal();
    EXPECT_TRUE(journal.queue.empty());
    EXPECT_EQ(journal.count, 1u);
    EXPECT_EQ(journal.daily, start_time);
    // 1,700,000,000 / 86,400 rounds down to 19,675, the number of whole UTC days since 1970.
    EXPECT_EQ(journal.budget_day, start_time / 86'400);
    // The file matches the journal after sending, with its queue empty, so the removal of the
    // accepted report was saved as well and a restart would not send it again.
    EXPECT_EQ(read_file(journal_path()), write_report_journal(journal));
}

// A signature has the form error:setupState:phase, and an empty one means healthy. The phase is
// written as JSON, which is why text keeps its quotes, a missing phase becomes null and 3 stays 3.
TEST_F(FailureReporterTest, SignatureTable) {
    // An error of "none", null or "" counts as no error, and "ready" and "unknown" are setup
    // states that do not signal a failure. Being disconnected is not a failure either, but the
    // phase "failed" is one by itself. A setupState that is not text becomes an empty part, as the
    // last row shows.
    const std::pair<json, std::string> cases[] = {
        {{{"error", "none"}, {"setupState", "ready"}, {"phase", "connected"}}, ""},
        {{{"error", nullptr}, {"setupState", "unknown"}, {"phase", "disconnected"}}, ""},
        {{{"error", ""}, {"phase", "connected"}}, ""},
        {{{"error", "routingFailed"}, {"setupState", "ready"}, {"phase", "disconnected"}},
         "routingFailed:ready:\"disconnected\""},
        {{{"error", "none"}, {"setupState", "unreachable"}, {"phase", "setup"}},
         ":unreachable:\"setup\""},
        {{{"setupState", "rebootRequired"}}, ":rebootRequired:null"},
        {{{"setupState", "approvalRequired"}, {"phase", 3}}, ":approvalRequired:3"},
        {{{"phase", "failed"}}, "::\"failed\""},
        {{{"error", "dnsUnavailable"}, {"setupState", true}, {"phase", "connected"}},
         "dnsUnavailable::\"connected\""},
    };
    for (const auto& [state, expected] : cases) {
        EXPECT_EQ(failure_signature(state), expected) << state.dump();
    }
}

// Follows one reporter through a whole cycle. A report is due when the signature changes to a new
// failure, when it clears, or when a day has passed since the last queued report.
TEST_F(FailureReporterTest, ReportsFollowFailuresRecoveriesAndDays) {
    auto reporter = make_reporter();
    reporter->run_pass();  // daily, healthy

    // Healthy again within the day: nothing.
    advance(60);
    reporter->run_pass();
    // The one report is the daily from the first pass, as 60 s is far from a day.
    EXPECT_EQ(reasons().size(), 1u);

    // A failure shows on two passes: one report.
    set_snapshot(host_snapshot("42", "routingFailed", "ready", "disconnected"));
    advance(60);
    reporter->run_pass();
    advance(60);
    reporter->run_pass();
    // The journal keeps the signature, and the second pass finds it unchanged, so it queues
    // nothing.
    EXPECT_EQ(reporter->journal().failure, "routingFailed:ready:\"disconnected\"");
    // Despite its name, daily moves with failure reports too. Here it is start_time + 120, the
    // pass that first saw the failure, and not the pass 60 s later.
    const std::uint64_t failure_queued = reporter->journal().daily;

    // Any part of the signature changing is a new failure.
    set_snapshot(host_snapshot("42", "routingFailed", "ready", "connecting"));
    advance(60);
    reporter->run_pass();
    // Only the phase went from "disconnected" to "connecting", yet daily moved to start_time +
    // 240, so a second failure was queued.
    EXPECT_GT(reporter->journal().daily, failure_queued);
    // The same failure continuing: a daily report 86,400 s after the last queued one.
    const std::uint64_t queued = reporter->journal().daily;
    // One second short of a full day: the count stays at the daily and the two failures.
    clock.set_unix_seconds(static_cast<std::int64_t>(queued + 86'399));
    reporter->run_pass();
    EXPECT_EQ(reasons().size(), 3u);
    clock.set_unix_seconds(static_cast<std::int64_t>(queued + 86'400));
    reporter->run_pass();

    // It clears: one recovery, then quiet.
    set_snapshot(host_snapshot("42"));
    advance(60);
    reporter->run_pass();
    advance(60);
    reporter->run_pass();

    // The order shows that the daily report during the failure does not replace the recovery, and
    // that the last healthy pass adds nothing.
    EXPECT_EQ(reasons(),
              (std::vector<std::string>{"daily", "failure", "failure", "daily", "recovery"}));
    EXPECT_EQ(reporter->journal().failure, "");
}

// The daily limit is counted per UTC day and not over a sliding 24 hours.
TEST_F(FailureReporterTest, TwelveReportsPerUtcDay) {
    auto reporter = make_reporter();
    // Thirteen passes a minute apart start 780 s before midnight. The last runs 60 s before it, so
    // all fall in one UTC day, and the final advance lands exactly on midnight.
    clock.set_unix_seconds(next_midnight - 13 * 60);
    for (int pass = 0; pass < 13; ++pass) {
        // A different error on each pass makes each one a new failure, so only the limit can hold
        // a report back.
        set_snapshot(host_snapshot("42", "error" + std::to_string(pass)));
        reporter->run_pass();
        advance(60);
    }
    EXPECT_EQ(reasons().size(), 12u);
    EXPECT_EQ(reporter->journal().count, 12u);
    // The thirteenth failure is still remembered.
    EXPECT_EQ(reporter->journal().failure, "error12:ready:\"connected\"");

    // Past midnight UTC the count starts again.
    ASSERT_EQ(get_unix_seconds(clock), next_midnight);
    // The journal remembers error12, so error13 is a new failure and a report is due on this pass.
    set_snapshot(host_snapshot("42", "error13"));
    reporter->run_pass();
    EXPECT_EQ(reasons().size(), 13u);
    // The count is 1 and not 13: the first report of the new day resets it before adding itself.
    EXPECT_EQ(reporter->journal().count, 1u);
    EXPECT_EQ(reporter->journal().budget_day, next_midnight / 86'400);
}

TEST_F(FailureReporterTest, QueueKeepsTheEightNewest) {
    // More refusals than the nine passes use. Without them the host would start accepting and the
    // queue would shrink for another reason.
    answer_reports(std::vector<Result<json>>(20, json{{"accepted", false}}));
    auto reporter = make_reporter();
    for (int pass = 0; pass < 9; ++pass) {
        set_snapshot(host_snapshot("42", "error" + std::to_string(pass)));
        reporter->run_pass();
        advance(60);
    }
    const auto& queue = reporter->journal().queue;
    ASSERT_EQ(queue.size(), 8u);
    // Nine reports were created at start_time + 0, 60 and so on up to 480. The one from start_time
    // itself was pushed out when the ninth came in.
    EXPECT_EQ(queue.front().created, start_time + 60);
    EXPECT_EQ(queue.back().created, start_time + 8 * 60);
    // Dropping the oldest entry does not give its place in the daily count back, so the count is 9
    // with 8 queued.
    EXPECT_EQ(reporter->journal().count, 9u);
}

TEST_F(FailureReporterTest, SendingBacksOffUntilAccepted) {
    // Every kind of refusal counts the same: only a boolean true is an acceptance.
    answer_reports({json{{"accepted", false}}, ErrorCode("unavailable"), json{{"accepted", "true"}},
                    json::object(), json::array(), json{{"accepted", 1}}, json{{"accepted", false}},
                    json{{"accepted", false}}, json{{"accepted", true}}});
    auto reporter = make_reporter();
    std::vector<std::uint64_t> waits;
    // The eight rounds use up the eight refusals above; the ninth answer, the acceptance, is left
    // for the pass after the loop.
    for (int attempt = 0; attempt < 8; ++attempt) {
        reporter->run_pass();
        std::uint64_t now = get_unix_seconds(clock);
        waits.push_back(reporter->next_attempt_at() - now);
        // A pass before the retry time sends nothing.
        advance(reporter->next_attempt_at() - now - 1);
        // The clock stands one second before the retry time here, so this pass must not use up a
        // scripted answer.
        reporter->run_pass();
        // The clock now equals the retry time, so the next round also shows that sending is
        // allowed at that very second.
        advance(1);
    }
    // The wait doubles from 60 s up to 1,920 s; the next step would be 3,840 s but is held at
    // 3,600 s, where it stays.
    EXPECT_EQ(waits, (std::vector<std::uint64_t>{60, 120, 240, 480, 960, 1920, 3600, 3600}));
    EXPECT_EQ(reasons().size(), 8u);
    ASSERT_EQ(reporter->journal().queue.size(), 1u);

    // The queue still holds the one daily report, because all the rounds together take about three
    // hours and no second daily falls due.
    reporter->run_pass();
    EXPECT_EQ(reasons().size(), 9u);
    EXPECT_TRUE(reporter->journal().queue.empty());
    // An acceptance clears the retry time and takes the delay back to its first step, so a later
    // refusal waits 60 s again and not an hour.
    EXPECT_EQ(reporter->next_attempt_at(), 0u);
    EXPECT_EQ(reporter->retry_delay(), 60u);
}

TEST_F(FailureReporterTest, AFailedSaveBlocksSending) {
    // The journal's name taken by a folder: the move onto it fails.
    fs::create_directories(journal_path());
    auto reporter = make_reporter();
    reporter->run_pass();
    // The report is queued in memory but not sent, since saving comes before sending. The host
    // must not receive a report that the journal on disk does not know of.
    EXPECT_TRUE(reasons().empty());
    EXPECT_EQ(reporter->journal().queue.size(), 1u);

    // Once saving works again the waiting report goes out.
    fs::remove(journal_path());
    advance(60);
    reporter->run_pass();
    // A single "daily" shows that the waiting report was sent and that the later pass did not
    // queue a second one.
    EXPECT_EQ(reasons(), std::vector<std::string>{"daily"});

    // This time the journal file exists and the fault hits the flush step of the save, but the
    // outcome must be the same: queued and not sent.
    files.fail(testing::FaultyFileSystem::Step::Flush);
    set_snapshot(host_snapshot("42", "routingFailed"));
    advance(60);
    reporter->run_pass();
    EXPECT_EQ(reasons().size(), 1u);
    EXPECT_EQ(reporter->journal().queue.size(), 1u);
}

// The two limits are separate: the payload is measured by itself, and the request with the payload
// encoded once more inside it. A report over either one is not queued.
TEST_F(FailureReporterTest, OversizedReportsAreDroppedButTheFailureIsKept) {
    const std::pair<const char*, std::string> cases[] = {
        {"payload over 32,000 bytes", std::string(32'000, 'a')},
        // Each quote costs two bytes in the payload and four in the request.
        {"request over 60,000 bytes", std::string(15'000, '"')},
    };
    for (const auto& [name, blob] : cases) {
        SCOPED_TRACE(name);
        // Starts each case without a journal, so the failure is new again. Removing a file that
        // does not exist is not an error, which covers the first case.
        fs::remove(journal_path());
        auto snapshot = host_snapshot("42", "routingFailed");
        // The 15,000 quotes take 30,000 bytes in the payload, which stays under its limit, but
        // 60,000 in the request before its other fields are added.
        snapshot["state"]["blob"] = blob;
        set_snapshot(snapshot);
        auto reporter = make_reporter();
        reporter->run_pass();
        EXPECT_TRUE(reasons().empty());
        EXPECT_TRUE(reporter->journal().queue.empty());
        // A dropped report costs nothing: neither the daily count nor the daily time moves. Only
        // the signature is kept.
        EXPECT_EQ(reporter->journal().count, 0u);
        EXPECT_EQ(reporter->journal().daily, 0u);
        EXPECT_EQ(reporter->journal().failure, "routingFailed:ready:\"connected\"");
    }
    // Just under both limits still goes.
    fs::remove(journal_path());
    auto snapshot = host_snapshot("42", "routingFailed");
    // 14,800 quotes take 29,600 bytes in the payload and 59,200 in the request, leaving 800 bytes
    // for all the other fields.
    snapshot["state"]["blob"] = std::string(14'800, '"');
    set_snapshot(snapshot);
    make_reporter()->run_pass();
    EXPECT_EQ(reasons().size(), 1u);
    EXPECT_LE(write_json_compact(last_report()).size(), 60'000u);
}

// A tail keeps at most the given number of bytes. If the cut falls inside a character, the rest of
// that character goes too, so the result can be shorter than the limit but stays valid UTF-8.
TEST_F(FailureReporterTest, JournalTailsAreCutAtCharacterStarts) {
    EXPECT_EQ(utf8_tail("abcdef", 6), "abcdef");
    EXPECT_EQ(utf8_tail("abcdef", 4), "cdef");
    EXPECT_EQ(utf8_tail("aé", 1), "");    // the cut falls inside "é"
    EXPECT_EQ(utf8_tail("a€b", 3), "b");  // inside a three-byte character

    std::string ascii(1'000, 'x');
    // 9,000 bytes in all, so cutting to 8,000 removes exactly the 1,000 x characters.
    ascii += std::string(8'000, 'y');
    std::string two_byte;
    for (int i = 0; i < 4'500; ++i) {
        two_byte += "é";
    }
    two_byte += "z";  // 9,001 bytes: the cut at byte 1,001 is inside a character
    auto snapshot = host_snapshot("42");
    snapshot["client"]["jsonl"] = ascii;
    snapshot["helper"]["jsonl"] = two_byte;
    set_snapshot(snapshot);
    make_reporter()->run_pass();

    json report =
        read_json(last_report().at("payload").get<std::string>(), codes::invalid_response).value();
    const auto& sent = report.at("snapshot");
    EXPECT_EQ(sent.at("client").at("jsonl"), std::string(8'000, 'y'));
    EXPECT_EQ(sent.at("client").at("truncated"), true);
    // 9,001 − 8,000 puts the cut at byte 1,001, the second byte of an "é". Skipping it starts the
    // tail at byte 1,002 and leaves 7,999 bytes.
    EXPECT_EQ(sent.at("helper").at("jsonl").get<std::string>().size(), 7'999u);
    // The host said false for both journals; the reporter sets the flag when it shortens one
    // itself.
    EXPECT_EQ(sent.at("helper").at("truncated"), true);
    EXPECT_EQ(sent.at("state").at("osVersion"), "10.0.26100");
}

// The journal belongs to one subject at a time, and a change of subject clears what was gathered
// for the previous one. Refusals keep entries in the queue so that their removal can be observed.
TEST_F(FailureReporterTest, SubjectChangesAndAgeing) {
    answer_reports(std::vector<Result<json>>(20, json{{"accepted", false}}));
    auto reporter = make_reporter();
    set_snapshot(host_snapshot("42", "routingFailed"));
    reporter->run_pass();
    ASSERT_EQ(reporter->journal().queue.size(), 1u);

    // Signed out: the queue, the failure and the daily time go; the budget stays.
    set_snapshot(host_snapshot(""));
    advance(60);
    reporter->run_pass();
    EXPECT_EQ(reporter->journal().subject, "");
    EXPECT_TRUE(reporter->journal().queue.empty());
    EXPECT_EQ(reporter->journal().failure, "");
    EXPECT_EQ(reporter->journal().daily, 0u);
    // Keeping the count means that signing out and in again does not open a new budget for the
    // day.
    EXPECT_EQ(reporter->journal().count, 1u);
    // No analysis while signed out, whatever the state says.
    set_snapshot(host_snapshot("", "routingFailed"));
    reporter->run_pass();
    EXPECT_EQ(reporter->journal().failure, "");
    EXPECT_EQ(reasons().size(), 1u);

    // Another user: a fresh daily report; the count goes on.
    set_snapshot(host_snapshot("7"));
    advance(60);
    reporter->run_pass();
    EXPECT_EQ(reporter->journal().count, 2u);
    EXPECT_EQ(last_report().at("subject"), "7");
    // A phase that is not text: no analysis.
    set_snapshot(host_snapshot("7", "routingFailed", "ready", nullptr));
    advance(60);
    reporter->run_pass();
    // The error alone would make a signature, but a null phase stops the pass before it is looked
    // at, so no failure is stored.
    EXPECT_EQ(reporter->journal().failure, "");

    // Entries a day old go.
    ASSERT_EQ(reporter->journal().queue.size(), 1u);
    // The entry was created 60 s ago, so this makes it exactly 86,400 s old, which is already too
    // old. The phase is still null, so no new daily report takes its place.
    advance(86'400 - 60);
    reporter->run_pass();
    EXPECT_TRUE(reporter->journal().queue.empty());

    // One stamped in the future (the clock went back) counts as new.
    auto journal = reporter->journal();
    // The stamp lies 100,000 s ahead, more than the 86,400 s limit, so an age taken without regard
    // to its sign would drop the entry.
    journal.queue.push_back({get_unix_seconds(clock) + 100'000, json{{"operation", "x"}}});
    ASSERT_TRUE(save_report_journal(journal, journal_path()).has_value());
    // The first reporter holds its own journal in memory; a new one is needed to read the file
    // just saved.
    auto restarted = make_reporter();
    restarted->run_pass();
    EXPECT_EQ(restarted->journal().queue.size(), 1u);
}

TEST_F(FailureReporterTest, ASilentOrFailingHostSkipsThePass) {
    // An error in place of a snapshot ends the pass before the journal is written, so not even an
    // installation id reaches the disk.
    host->snapshot = ErrorCode("unavailable");
    auto reporter = make_reporter();
    reporter->run_pass();
    EXPECT_FALSE(fs::exists(journal_path()));

    auto context_with_limit = context();
    context_with_limit.diagnostics_limit = std::chrono::milliseconds(20);
    host->snapshot = host_snapshot("42");
    host->hold_diagnostics = true;
    FailureReporter slow(journal_path(), context_with_limit);
    // Returns after about 20 ms although the host still holds the call. If the limit did not work
    // the test would hang here, since release() comes only afterwards.
    slow.run_pass();
    // Lets the held call finish; otherwise its thread would stay blocked in the wait inside
    // call().
    host->release();
    EXPECT_FALSE(fs::exists(journal_path()));
    EXPECT_TRUE(reasons().empty());
}

TEST_F(FailureReporterTest, QueueSurvivesARestartAndIsSentAtOnce) {
    // Only the first attempt is refused; the one after the restart gets the default acceptance.
    answer_reports({json{{"accepted", false}}});
    auto first = make_reporter();
    first->run_pass();
    ASSERT_EQ(first->journal().queue.size(), 1u);
    ASSERT_EQ(first->next_attempt_at(), start_time + 60);
    auto saved = first->journal();
    first.reset();

    // 10 s is well before the retry time of 60 s, so the first reporter would still have been
    // waiting.
    advance(10);
    auto second = make_reporter();
    // Compared before any pass, so the journal must have been read when the reporter was created.
    EXPECT_EQ(write_report_journal(second->journal()), write_report_journal(saved));
    second->run_pass();
    // The back-off is not kept: the head goes at the first pass after a start.
    EXPECT_EQ(reasons().size(), 2u);
    EXPECT_TRUE(second->journal().queue.empty());
    EXPECT_EQ(second->journal().installation, saved.installation);
}

TEST_F(FailureReporterTest, JournalBytesAndReading) {
    ReportJournal journal;
    journal.installation = "0b7c1a52-6f0e-4d2a-9a0b-3c4d5e6f7a8b";
    journal.subject = "42";
    journal.daily = 1'700'000'000;
    journal.budget_day = 19'675;
    journal.count = 3;
    journal.failure = "routingFailed:ready:\"disconnected\"";
    journal.queue.push_back({1'700'000'000, json{{"subject", "42"}, {"operation", "x"}}});
    // The journal's own keys come in a fixed order, starting with installation, while those inside
    // an action are sorted: "operation" precedes "subject" although it was given second.
    const std::string bytes =
        R"({"installation":"0b7c1a52-6f0e-4d2a-9a0b-3c4d5e6f7a8b","subject":"42",)"
        R"("daily":1700000000,"budget_day":19675,"count":3,)"
        R"("failure":"routingFailed:ready:\"disconnected\"",)"
        R"("queue":[{"created":1700000000,"action":{"operation":"x","subject":"42"}}]})";
    EXPECT_EQ(write_report_journal(journal), bytes);
    auto read = read_report_journal(bytes);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(write_report_journal(read.value()), bytes);

    // Anything short of a valid journal starts afresh with a new installation id.
    fs::create_directories(journal_path().parent_path());
    write_file(journal_path(), bytes);
    ASSERT_EQ(load_report_journal(journal_path(), random).installation, journal.installation);
    // Changes the first match only. If the text to replace is not in the bytes,
    // std::string::replace throws, so a case cannot quietly test an unchanged journal.
    auto replace = [&](std::string from, std::string to) {
        std::string text = bytes;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Each entry breaks one rule of an otherwise valid journal. The repeated key is the journal's
    // own subject, and 4,294,967,296 is 2^32, one more than 32 bits can hold.
    const std::pair<const char*, std::string> invalid[] = {
        {"not JSON", "{"},
        {"pending without action", replace(R"(,"action":{"operation":"x","subject":"42"})", "")},
        {"pending without created", replace(R"("created":1700000000,)", "")},
        {"action not an object", replace(R"({"operation":"x","subject":"42"})", "\"x\"")},
        {"repeated key", replace(R"("subject":"42",)", R"("subject":"42","subject":"7",)")},
        {"count beyond 32 bits", replace(R"("count":3)", R"("count":4294967296)")},
        {"count negative", replace(R"("count":3)", R"("count":-1)")},
        {"trailing data", bytes + "x"},
    };
    for (const auto& [name, text] : invalid) {
        SCOPED_TRACE(name);
        write_file(journal_path(), text);
        auto loaded = load_report_journal(journal_path(), random);
        // The whole journal is thrown away, not only the broken part: the id is new and the queue
        // is empty.
        EXPECT_NE(loaded.installation, journal.installation);
        EXPECT_TRUE(Uuid::parse(loaded.installation));
        EXPECT_TRUE(loaded.queue.empty());
    }

    // A file of 600,000 bytes is not read; one byte less is.
    std::string padded = bytes + std::string(600'000 - bytes.size() - 1, ' ');
    write_file(journal_path(), padded);
    // The padding is spaces, which JSON allows after the document, so the contents stay valid at
    // 599,999 bytes and only the size decides.
    EXPECT_EQ(load_report_journal(journal_path(), random).installation, journal.installation);
    write_file(journal_path(), padded + " ");
    EXPECT_NE(load_report_journal(journal_path(), random).installation, journal.installation);
}

TEST_F(FailureReporterTest, LoopRunsPassesUntilStopped) {
    auto quick = context();
    quick.first_pass_delay = std::chrono::milliseconds(1);
    quick.pass_interval = std::chrono::milliseconds(1);
    {
        // The jthread's destructor asks for a stop and joins, so the loop has ended when this
        // block closes and the file is checked.
        auto thread =
            std::jthread([&](std::stop_token stop) { run_diagnostic_reporter(stop, quick); });
        auto calls = [&] {
            std::lock_guard lock(host->mutex);
            return host->diagnostics_calls;
        };
        // Three calls show that the loop repeats and does not stop after its first pass.
        EXPECT_TRUE(vpn::testing::eventually([&] { return calls() >= 3; }));
    }
    EXPECT_TRUE(fs::exists(journal_path()));

    // The production delays do not hold up a stop.
    { auto thread = start_diagnostic_reporter(context()); }

    // Without a roaming folder the loop ends at once and asks the host nothing.
    testing::FakeKnownFolders none;
    auto homeless = quick;
    homeless.storage.known_folders = &none;
    // The loops above have already called the host, so the check compares against this number and
    // not against zero.
    int calls_before = host->diagnostics_calls;
    // A default stop_token can never be asked to stop, so this returns only if the function ends
    // by itself.
    run_diagnostic_reporter(std::stop_token(), homeless);
    EXPECT_EQ(host->diagnostics_calls, calls_before);
}

}  // namespace
}  // namespace vpn::diagnostics
