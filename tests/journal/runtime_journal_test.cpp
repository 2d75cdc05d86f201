#include "journal/runtime_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/fake_platform.h"
#include "support/fake_random.h"
#include "support/integer_forms.h"
#include "support/journal_fakes.h"
#include "support/temp_dir.h"

namespace vpn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::FakeMonotonicClock;
using testing::FakeRandom;
using testing::FakeResourceSampler;
using testing::FakeWallClock;
using testing::ScriptedLister;
using testing::TempDir;

constexpr std::uint64_t start_ms = 1'700'000'000'000;

class RuntimeJournal : public ::testing::Test {
public:
    RuntimeJournal() { sink.set_start_instant(); }

    RuntimeJournalEnvironment env() { return {sink, random, sampler, 4242, lister}; }

    std::unique_ptr<RuntimeJournalWriter> start_writer() {
        auto writer = std::make_unique<RuntimeJournalWriter>(folder, env(), [this] { ++acks; });
        started = writer->start().has_value();
        if (started) {
            writer->process_pending();
        }
        return writer;
    }
    std::vector<json> lines_of(const fs::path& path) {
        std::vector<json> out;
        for (const std::string& line : testing::read_lines(path)) {
            out.push_back(json::parse(line));
        }
        return out;
    }
    json record(const char* event, const char* stage = nullptr) {
        json r = {{"schemaVersion", 2}, {"timestampMs", wall.unix_millis()}, {"event", event}};
        if (stage != nullptr) {
            r["stage"] = stage;
        }
        return r;
    }
    // Writes an earlier run's file with the given events (one line each).
    void earlier_run(const std::string& run_id, std::uint64_t ms,
                     std::initializer_list<const char*> events) {
        std::string text;
        std::uint64_t sequence = 0;
        for (const char* event : events) {
            json line = {{"schemaVersion", 2},
                         {"timestampMs", ms + sequence},
                         {"event", event},
                         {"runID", run_id},
                         {"sequence", ++sequence}};
            text += line.dump() + "\n";
        }
        testing::write_file(folder / ("run-" + std::to_string(ms) + "-" + run_id + ".jsonl"), text);
    }

    TempDir temp;
    fs::path folder = temp.path() / "logs" / "runtime";
    FakeWallClock wall;
    FakeMonotonicClock monotonic;
    RuntimeEventSink sink{wall, monotonic};
    FakeRandom random;
    FakeResourceSampler sampler;
    ScriptedLister lister;
    int acks = 0;
    bool started = false;
};

TEST_F(RuntimeJournal, FirstLineOfAFreshFolder) {
    sink.add_dropped_records(0);
    auto writer = start_writer();
    ASSERT_TRUE(started);
    EXPECT_EQ(acks, 1);
    std::string name = writer->current_path().filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex("run-1700000000000-[0-9a-f-]{36}\\.jsonl")));
    EXPECT_EQ(name, "run-1700000000000-" + writer->run_id() + ".jsonl");
    std::vector<std::string> lines = testing::read_lines(writer->current_path());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], R"({"component":"shell","droppedRecords":0,"elapsedMs":0,)"
                        R"("event":"processStarted","handleCount":30,"peakRssBytes":2000,)"
                        R"("processID":4242,"rssBytes":1000,"runID":")" +
                            writer->run_id() +
                            R"(","schemaVersion":2,"sequence":1,"stage":"earlyEntry",)"
                            R"("timestampMs":1700000000000,"version":"0.2.35"})");
}

// The writer's stamp lands on the record as handed over: over a flat record's own keys, and on
// the envelope of a record that wraps another, whose inner keys the normaliser reads first.
TEST_F(RuntimeJournal, StampedLinesByteForByte) {
    auto writer = start_writer();
    monotonic.advance(7ms);
    sink.record_ui_event("uiReady", "main");  // slot 0 = 8
    monotonic.advance(5ms);
    const std::string run = writer->run_id();
    const std::string other = "0123abcd-0000-4000-8000-00000000000a";
    struct Case {
        const char* name;
        json record;
        std::string line;
    };
    const Case cases[] = {
        {"flat_keys_overwritten_but_processId",
         json::parse(R"({"schemaVersion":1,"timestampMs":5,"event":"ipcFinished",)"
                     R"("component":"client","sequence":99,"runID":")" +
                     other +
                     R"(","processId":5,"action":"status","outcome":"Failed","code":"x\"y",)"
                     R"("durationMs":-3,"traceId":"{)" +
                     other +
                     R"(}","rssBytes":1,)"
                     R"("desiredConnected":false,"message":"left out"})"),
         R"({"action":"status","code":"unknown","component":"shell","desiredConnected":false,)"
         R"("droppedRecords":0,"durationMs":-3,"elapsedMs":12,"event":"ipcFinished",)"
         R"("mainResponseAgeMs":5,"outcome":"unknown","processID":5,"rssBytes":1,"runID":")" +
             run + R"(","schemaVersion":2,"sequence":2,"timestampMs":5,"traceID":")" + other +
             R"(","version":"0.2.35"})"},
        {"wrapped_record_keeps_its_own_numbers_and_run",
         json::parse(R"({"value":9,"processID":3,"record":{"schemaVersion":2,"timestampMs":6,)"
                     R"("event":"stateChanged","runID":")" +
                     other +
                     R"(","sequence":7,"elapsedMs":1,"component":"helper","version":"9",)"
                     R"("stage":"connected","session":")" +
                     other + R"("}})"),
         R"({"component":"shell","droppedRecords":0,"elapsedMs":1,"event":"stateChanged",)"
         R"("mainResponseAgeMs":5,"processID":4242,"runID":")" +
             other + R"(","schemaVersion":2,"sequence":7,"session":")" + other +
             R"(","stage":"connected","timestampMs":6,"value":9,"version":"0.2.35"})"},
    };
    for (const Case& c : cases) {
        writer->handle(c.record);
        std::vector<std::string> lines = testing::read_lines(writer->current_path());
        EXPECT_EQ(lines.back(), c.line) << c.name;
    }
}

TEST_F(RuntimeJournal, StampsAgesDropsAndSampleOnlyWhereDue) {
    auto writer = start_writer();
    monotonic.advance(3000ms);
    wall.advance(3000ms);
    sink.record_ui_event("heartbeat", "settings");  // slot 1 = 3001
    monotonic.advance(500ms);
    wall.advance(500ms);
    sink.add_dropped_records(3);
    writer->handle(record("uiEvent", "uiReady"));
    sampler.failing = true;
    writer->handle_idle_timeout();
    std::vector<json> lines = lines_of(writer->current_path());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1]["settingsResponseAgeMs"], 500);
    EXPECT_FALSE(lines[1].contains("mainResponseAgeMs"));
    EXPECT_EQ(lines[1]["droppedRecords"], 3);
    EXPECT_EQ(lines[1]["elapsedMs"], 3500);
    EXPECT_FALSE(lines[1].contains("rssBytes"));
    EXPECT_EQ(lines[2]["event"], "heartbeat");
    EXPECT_EQ(lines[2]["droppedRecords"], 0);
    EXPECT_FALSE(lines[2].contains("stage"));
    EXPECT_FALSE(lines[2].contains("rssBytes"));  // the sampler failed
}

TEST_F(RuntimeJournal, EarlierRunsWithoutCleanExitAreReportedOnce) {
    const std::string b = "bbbbbbbb-0000-4000-8000-000000000000";
    const std::string a = "aaaaaaaa-0000-4000-8000-000000000000";
    const std::string clean = "cccccccc-0000-4000-8000-000000000000";
    fs::create_directories(folder);
    earlier_run(b, start_ms - 5000, {"processStarted", "stateChanged"});
    earlier_run(a, start_ms - 9000, {"processStarted", "panic"});
    earlier_run(clean, start_ms - 1000, {"processStarted", "processStopped"});
    auto writer = start_writer();
    std::vector<json> lines = lines_of(writer->current_path());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["event"], "processStarted");
    // Ordered by run id, not by time.
    EXPECT_EQ(lines[1]["event"], "previousRunIncomplete");
    EXPECT_EQ(lines[1]["session"], a);
    EXPECT_EQ(lines[1]["stage"], "priorRunWithoutCleanMarker");
    EXPECT_EQ(lines[1]["timestampMs"], start_ms);
    EXPECT_EQ(lines[2]["session"], b);
    EXPECT_EQ(testing::names_in(writer->incident_folder(), "incident-").size(), 1u);

    // The next start must not report the same runs again (this run itself is unclean, though).
    writer->close();
    wall.advance(10s);
    monotonic.advance(10s);
    auto second = start_writer();
    std::vector<json> again = lines_of(second->current_path());
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1]["session"], writer->run_id());
}

// A second launch while the first instance runs: that run has not ended, so it is not reported;
// a run whose process is gone is, and so is one whose last record names no process.
TEST_F(RuntimeJournal, AnEarlierRunWhoseProcessStillRunsIsNotReported) {
    const std::string running = "aaaaaaaa-0000-4000-8000-000000000000";
    const std::string gone = "bbbbbbbb-0000-4000-8000-000000000000";
    const std::string unnamed = "cccccccc-0000-4000-8000-000000000000";
    fs::create_directories(folder);
    auto run_file = [&](const std::string& run_id, std::uint64_t ms, std::optional<int> process) {
        std::string text;
        for (const char* event : {"processStarted", "stateChanged"}) {
            json line = {
                {"schemaVersion", 2}, {"timestampMs", ms}, {"event", event}, {"runID", run_id}};
            if (process)
                line["processID"] = *process;
            text += line.dump() + "\n";
        }
        testing::write_file(folder / ("run-" + std::to_string(ms) + "-" + run_id + ".jsonl"), text);
    };
    run_file(running, start_ms - 3000, 77);
    run_file(gone, start_ms - 2000, 78);
    run_file(unnamed, start_ms - 1000, std::nullopt);
    std::vector<std::uint32_t> asked;
    RuntimeJournalEnvironment environment = env();
    environment.is_running = [&asked](std::uint32_t process) {
        asked.push_back(process);
        return process == 77;
    };
    RuntimeJournalWriter writer(folder, environment, [this] { ++acks; });
    ASSERT_TRUE(writer.start().has_value());
    writer.process_pending();
    std::vector<json> lines = lines_of(writer.current_path());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1]["session"], gone);
    EXPECT_EQ(lines[2]["session"], unnamed);
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::uint32_t>{77, 78}));
}

// Earlier runs far larger than what start-up reads of them: only the leading records and the last
// lines decide, whatever lies between.
TEST_F(RuntimeJournal, EarlierRunsAreJudgedByTheirLastRecordInLargeFiles) {
    struct Case {
        const char* name;
        std::string ending;
        bool reported;
    };
    auto line = [&](const std::string& run_id, const char* event, int sequence) {
        return json({{"schemaVersion", 2},
                     {"timestampMs", start_ms - 5000},
                     {"event", event},
                     {"runID", run_id},
                     {"sequence", sequence}})
                   .dump() +
               "\n";
    };
    const std::string run = "dddddddd-0000-4000-8000-000000000000";
    const std::string stopped = line(run, "processStopped", 9999);
    const std::string junk = std::string(5000, 'x') + "\n";
    const std::vector<Case> cases = {
        {"unclean", line(run, "stateChanged", 9999), true},
        {"clean", stopped, false},
        {"clean_then_torn_line", stopped + "{\"schemaVersion\":2,\"ev", false},
        {"clean_then_unreadable_tail", stopped + junk + junk + junk + junk, false},
        {"unclean_then_unreadable_tail", junk + junk + junk + junk, true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        folder = dir.path() / "runtime";
        fs::create_directories(folder);
        std::string text = line(run, "processStarted", 1);
        for (int i = 2; text.size() < 200'000; ++i) {
            text += line(run, "nativeStage", i);
        }
        text += c.ending;
        testing::write_file(
            folder / ("run-" + std::to_string(start_ms - 9000) + "-" + run + ".jsonl"), text);
        auto writer = start_writer();
        std::vector<json> lines = lines_of(writer->current_path());
        ASSERT_EQ(lines.size(), c.reported ? 2u : 1u) << c.name;
        if (c.reported) {
            EXPECT_EQ(lines[1]["session"], run) << c.name;
        }
    }
}

// Reports follow a run's first record; when they run past the piece start-up reads first, the
// whole file is read for them, so none is reported a second time.
TEST_F(RuntimeJournal, ReportsOfEarlierRunsAreFoundPastTheFirstPiece) {
    const std::string run = "eeeeeeee-0000-4000-8000-000000000000";
    for (int reports : {3, 400}) {
        TempDir dir;
        folder = dir.path() / "runtime";
        fs::create_directories(folder);
        auto line = [&](const char* event) {
            return json({{"schemaVersion", 2},
                         {"timestampMs", start_ms - 5000},
                         {"event", event},
                         {"runID", run}});
        };
        std::string text = line("processStarted").dump() + "\n";
        std::set<std::string> expected;
        for (int i = 0; i < reports; ++i) {
            json report = line("previousRunIncomplete");
            const std::string number = std::to_string(i);
            const std::string session =
                std::string(8 - number.size(), '0') + number + "-0000-4000-8000-000000000000";
            report["session"] = session;
            expected.insert(session);
            text += report.dump() + "\n";
        }
        text += line("stateChanged").dump() + "\n";
        testing::write_file(
            folder / ("run-" + std::to_string(start_ms - 9000) + "-" + run + ".jsonl"), text);

        EarlierRuns runs = read_earlier_runs(folder, start_ms, lister, "");
        EXPECT_EQ(runs.reported, expected) << reports;
        EXPECT_EQ(runs.stopped_by_run, (std::map<std::string, bool>{{run, false}})) << reports;
    }
}

// Writes plain records until one more line of a tunable length can end the file at `target`
// bytes plus `overshoot`; returns the file the writer was on before that last line.
fs::path fill_to_limit(RuntimeJournal* self, RuntimeJournalWriter& writer, std::uint64_t overshoot);

TEST_F(RuntimeJournal, RotationAtTheSizeLimit) {
    for (std::uint64_t overshoot : {0u, 1u}) {
        TempDir dir;
        folder = dir.path() / "runtime";
        auto writer = start_writer();
        fs::path before = fill_to_limit(this, *writer, overshoot);
        if (overshoot == 0) {
            EXPECT_EQ(writer->current_path(), before);
            EXPECT_EQ(fs::file_size(before), 1'048'576u);
        } else {
            EXPECT_NE(writer->current_path(), before);
            EXPECT_TRUE(std::regex_match(
                writer->current_path().filename().string(),
                std::regex("run-[0-9]{13}-" + writer->run_id() + "-[0-9a-f-]{36}\\.jsonl")));
            EXPECT_EQ(lines_of(writer->current_path()).size(), 1u);
        }
        writer->close();
    }
}

fs::path fill_to_limit(RuntimeJournal* self, RuntimeJournalWriter& writer,
                       std::uint64_t overshoot) {
    std::uint64_t size = fs::file_size(writer.current_path());
    std::uint64_t base = 0;
    auto plain = [&] {
        writer.handle(self->record("nativeStage"));
        std::uint64_t now = fs::file_size(writer.current_path());
        base = now - size;
        size = now;
    };
    plain();
    while (1'048'576 - size - base >= 300) {
        plain();
    }
    auto extra = static_cast<std::int64_t>(1'048'576 - size + overshoot - base);
    json tuned = self->record("nativeStage");
    // Longest keys first, so that whatever is left can be taken by a shorter one.
    for (const char* key : {"welcomeResponseAgeMs", "settingsResponseAgeMs", "mainResponseAgeMs",
                            "uiResponseAgeMs", "peakRssBytes", "handleCount", "durationMs",
                            "cpuTimeMs", "rssBytes", "osCode", "value"}) {
        auto fixed = static_cast<std::int64_t>(std::string_view(key).size() + 4);
        std::int64_t room = extra - fixed;
        std::int64_t digits = room <= 19 ? room : room >= 39 ? 19 : room - 20;
        if (digits < 1) {
            continue;
        }
        std::int64_t value = 1;
        for (std::int64_t d = 1; d < digits; ++d) {
            value *= 10;
        }
        tuned[key] = value;
        extra -= fixed + digits;
    }
    EXPECT_EQ(extra, 0);
    fs::path before = writer.current_path();
    writer.handle(tuned);
    return before;
}

TEST_F(RuntimeJournal, RotationByAgeAndBackwardClock) {
    auto writer = start_writer();
    fs::path first = writer->current_path();
    wall.advance(86'399'999ms);
    writer->handle(record("nativeStage"));
    EXPECT_EQ(writer->current_path(), first);
    wall.advance(1ms);
    writer->handle(record("nativeStage"));
    fs::path second = writer->current_path();
    EXPECT_NE(second, first);
    wall.advance(-1ms);  // before the second file's opening time
    writer->handle(record("nativeStage"));
    EXPECT_NE(writer->current_path(), second);
}

TEST_F(RuntimeJournal, FailedRotationDropsAndCountsTheRecord) {
    auto writer = start_writer();
    wall.advance(86'400'000ms);
    monotonic.advance(86'400'000ms);
    // The next fresh UUID is all zero bits but version and variant; occupy that name.
    std::array<std::uint8_t, 16> zeros{};
    random.push(zeros);
    std::string blocked = "run-" + std::to_string(wall.unix_millis()) + "-" + writer->run_id() +
                          "-00000000-0000-4000-8000-000000000000.jsonl";
    testing::write_file(folder / blocked, "");
    writer->handle(record("panic", "panic"));
    EXPECT_EQ(sink.dropped_records(), 1u);
    EXPECT_EQ(testing::names_in(writer->incident_folder(), "incident-").size(), 0u);
    writer->handle(record("nativeStage"));
    std::vector<json> lines = lines_of(writer->current_path());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["droppedRecords"], 1);
    EXPECT_EQ(lines[0]["sequence"], 3);  // the dropped record used sequence 2
}

// Records taken from the queue together keep their order, each followed by what it made pending,
// and the folder is pruned once the burst is written.
// A write the full disk cuts short costs its own record alone: what reached the file is cut back
// off, or, where that cut fails too, the next record starts a line of its own. Every other line
// reads strictly, and the next record counts the one lost.
TEST_F(RuntimeJournal, AWriteCutShortCostsOnlyItsOwnRecord) {
    for (bool cut_fails : {false, true}) {
        SCOPED_TRACE(cut_fails ? "the cut fails" : "the cut works");
        TempDir dir;
        testing::FillingDisk disk;
        disk.fail_cuts(cut_fails);
        RuntimeJournalEnvironment environment = env();
        environment.file_calls = disk.calls();
        RuntimeJournalWriter writer(dir.path() / "runtime", environment, nullptr);
        ASSERT_TRUE(writer.start().has_value());
        writer.process_pending();
        writer.handle(record("nativeStage"));
        disk.set_space(40);
        writer.handle(record("startupCheckpoint"));
        disk.set_space(UINT64_MAX);
        writer.handle(record("processStopped"));

        std::vector<std::optional<json>> lines = testing::strict_lines(writer.current_path());
        ASSERT_EQ(lines.size(), cut_fails ? 4u : 3u);
        if (cut_fails) {
            EXPECT_FALSE(lines[2]);
            EXPECT_EQ(testing::read_lines(writer.current_path())[2].size(), 40u);
            lines.erase(lines.begin() + 2);
        }
        std::vector<std::string> events;
        for (const std::optional<json>& line : lines) {
            ASSERT_TRUE(line);
            events.push_back((*line)["event"]);
        }
        EXPECT_EQ(events,
                  (std::vector<std::string>{"processStarted", "nativeStage", "processStopped"}));
        EXPECT_EQ((*lines[2])["sequence"], 4);
        EXPECT_EQ((*lines[2])["droppedRecords"], 1);
    }
}

// However long the disk stays full, the records written afterwards report every record it cost,
// once: their droppedRecords add up to the records lost and to the gaps in the sequence, in the
// run file as in an incident file. A record the normaliser refuses on the way passes the count on.
TEST_F(RuntimeJournal, AFullDiskCountsEveryLostRecordOnce) {
    for (int lost : {1, 7, 40}) {
        SCOPED_TRACE(lost);
        TempDir dir;
        testing::FillingDisk disk;
        RuntimeJournalEnvironment environment = env();
        environment.file_calls = disk.calls();
        RuntimeJournalWriter writer(dir.path() / "runtime", environment, nullptr);
        ASSERT_TRUE(writer.start().has_value());
        writer.process_pending();
        disk.set_space(0);
        for (int index = 0; index < lost; ++index) {
            writer.handle(record("nativeStage"));
        }
        disk.set_space(UINT64_MAX);
        writer.handle(record("notAnEvent"));
        writer.handle(record("nativeStage"));
        monotonic.advance(61s);
        writer.handle(record("panic", "panic"));
        writer.handle(record("nativeStage"));

        auto check = [&](const fs::path& path, std::uint64_t first_sequence, int expected) {
            SCOPED_TRACE(path.filename().string());
            std::uint64_t dropped = 0;
            std::uint64_t next_sequence = first_sequence;
            std::uint64_t gaps = 0;
            for (const std::optional<json>& line : testing::strict_lines(path)) {
                ASSERT_TRUE(line);
                dropped += (*line)["droppedRecords"].get<std::uint64_t>();
                const std::uint64_t sequence = (*line)["sequence"];
                gaps += sequence - next_sequence;
                next_sequence = sequence + 1;
            }
            EXPECT_EQ(dropped, static_cast<std::uint64_t>(expected));
            // The refused record used a sequence number without being lost to the disk.
            EXPECT_EQ(gaps, static_cast<std::uint64_t>(expected) + 1);
        };
        check(writer.current_path(), 1, lost);
        std::vector<std::string> incidents =
            testing::names_in(writer.incident_folder(), "incident-");
        ASSERT_EQ(incidents.size(), 1u);
        check(writer.incident_folder() / incidents[0], 1, lost);
        EXPECT_EQ(sink.dropped_records(), 0u);
    }
}

// Incidents the full disk refuses leave no file behind, so the incident files written before it
// keep their places under the limit of five, and writing resumes once there is room.
TEST_F(RuntimeJournal, AFullDiskKeepsTheIncidentFilesWrittenBeforeIt) {
    testing::FillingDisk disk;
    RuntimeJournalEnvironment environment = env();
    environment.file_calls = disk.calls();
    RuntimeJournalWriter writer(folder, environment, nullptr);
    ASSERT_TRUE(writer.start().has_value());
    writer.process_pending();
    // Two keys in turn, a minute apart: each is an incident of its own.
    auto incident = [&](int index) {
        monotonic.advance(61s);
        wall.advance(61s);
        writer.handle(index % 2 == 0 ? record("panic", "panic") : record("uiEvent", "jsError"));
    };
    for (int index = 0; index < 3; ++index) {
        incident(index);
    }
    const std::vector<std::string> before =
        testing::names_in(writer.incident_folder(), "incident-");
    ASSERT_EQ(before.size(), 3u);
    disk.set_space(0);
    for (int index = 3; index < 23; ++index) {
        incident(index);
        EXPECT_EQ(testing::names_in(writer.incident_folder(), "incident-"), before);
    }
    disk.set_space(UINT64_MAX);
    incident(23);
    std::vector<std::string> after = testing::names_in(writer.incident_folder(), "incident-");
    ASSERT_EQ(after.size(), 4u);
    for (const std::string& name : after) {
        EXPECT_GT(fs::file_size(writer.incident_folder() / name), 0u) << name;
    }
    EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end()));
}

TEST_F(RuntimeJournal, BurstKeepsOrderAndPrunesAfterItsLastRecord) {
    auto writer = start_writer();
    std::string outside = "run-" + std::to_string(start_ms - 604'800'001) +
                          "-00000000-0000-4000-8000-000000000012.jsonl";
    testing::write_file(folder / outside, "x\n");
    wall.advance(10s);  // the burst's first record reports the jump
    std::deque<json> burst = {record("nativeStage", "coreEntry"), json(7),
                              record("nativeStage", "coreStart"), record("panic", "panic")};
    writer->handle_burst(burst);
    EXPECT_TRUE(burst.empty());
    std::vector<json> lines = lines_of(writer->current_path());
    std::vector<std::string> events;
    for (const json& line : lines) {
        events.push_back(line["event"].get<std::string>() + "/" +
                         std::to_string(line["sequence"].get<int>()));
    }
    // The jump is written before the next record, which is not an object: it takes sequence 4
    // and writes nothing.
    EXPECT_EQ(events, (std::vector<std::string>{"processStarted/1", "nativeStage/2",
                                                "clockChanged/3", "nativeStage/5", "panic/6"}));
    EXPECT_EQ(testing::names_in(writer->incident_folder(), "incident-").size(), 1u);
    EXPECT_FALSE(fs::exists(folder / outside));
}

TEST_F(RuntimeJournal, ClockJumps) {
    struct Case {
        std::chrono::milliseconds wall_step;
        bool reported;
    };
    for (Case c : {Case{10'000ms, true}, Case{5'000ms, false}, Case{5'001ms, true},
                   Case{-5'001ms, true}, Case{-5'000ms, false}}) {
        TempDir dir;
        folder = dir.path() / "runtime";
        auto writer = start_writer();
        monotonic.advance(1s);
        wall.advance(1s + c.wall_step);
        writer->handle(record("nativeStage"));
        // A backward step also starts a new file, so read the run's files in order.
        std::vector<json> lines;
        for (const std::string& name : testing::names_in(folder, "run-")) {
            for (json& line : lines_of(folder / name)) {
                lines.push_back(std::move(line));
            }
        }
        std::sort(lines.begin(), lines.end(),
                  [](const json& a, const json& b) { return a["sequence"] < b["sequence"]; });
        ASSERT_EQ(lines.size(), c.reported ? 3u : 2u) << c.wall_step.count();
        if (c.reported) {
            EXPECT_EQ(lines[2]["event"], "clockChanged");
            EXPECT_EQ(lines[2]["value"], c.wall_step.count());
            EXPECT_EQ(lines[2]["sequence"], 3);
        }
        writer->close();
    }
}

TEST_F(RuntimeJournal, FirstRecordNeverReportsAClockJump) {
    wall.advance(3600s);  // the run start is read after this, so nothing moved
    auto writer = start_writer();
    EXPECT_EQ(lines_of(writer->current_path()).size(), 1u);
}

TEST_F(RuntimeJournal, Incidents) {
    auto writer = start_writer();
    auto incidents = [&] {
        return testing::names_in(writer->incident_folder(), "incident-").size();
    };
    writer->handle(record("panic", "panic"));
    EXPECT_EQ(incidents(), 1u);
    monotonic.advance(30s);
    json page_error = record("uiEvent", "jsError");
    writer->handle(page_error);
    EXPECT_EQ(incidents(), 1u);  // within 60 s of the last one
    monotonic.advance(60s);
    writer->handle(page_error);
    EXPECT_EQ(incidents(), 2u);
    monotonic.advance(600s);
    wall.advance(1ms);
    writer->handle(page_error);
    EXPECT_EQ(incidents(), 2u);  // same key, however long after
    json healthy = record("stateChanged");
    healthy["code"] = "none";
    writer->handle(healthy);
    wall.advance(1ms);
    writer->handle(page_error);
    EXPECT_EQ(incidents(), 3u);

    // The incident file holds the ring, oldest first, ending with the incident's own line.
    std::vector<std::string> names = testing::names_in(writer->incident_folder(), "incident-");
    std::vector<json> ring = lines_of(writer->incident_folder() / names.back());
    std::vector<json> run = lines_of(writer->current_path());
    EXPECT_EQ(ring, run);
}

TEST_F(RuntimeJournal, IncidentKeyText) {
    auto writer = start_writer();
    json failed = record("ipcFinished");
    failed["outcome"] = "failed";
    failed["action"] = "connect";
    writer->handle(failed);
    json missing_code = record("stateChanged");
    monotonic.advance(61s);
    writer->handle(missing_code);  // a missing code counts as an incident
    EXPECT_EQ(testing::names_in(writer->incident_folder(), "incident-").size(), 2u);
}

TEST_F(RuntimeJournal, FlushRequestIsAnsweredAndNeverWritten) {
    auto writer = start_writer();
    writer->handle(json{{"event", "flush"}, {"value", 7u}});
    EXPECT_EQ(sink.flushed_up_to(), 7u);
    writer->handle(json{{"event", "flush"}, {"value", -1}});
    EXPECT_EQ(sink.flushed_up_to(), 0u);
    writer->handle(record("nativeStage"));
    std::vector<json> lines = lines_of(writer->current_path());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["sequence"], 2);
}

TEST_F(RuntimeJournal, FlushValueCountsByValueWhateverBuiltIt) {
    auto writer = start_writer();
    for (const auto& form : testing::integer_forms()) {
        SCOPED_TRACE(form.name);
        writer->handle(json{{"event", "flush"}, {"value", 9u}});
        writer->handle(json{{"event", "flush"}, {"value", form.value}});
        EXPECT_EQ(sink.flushed_up_to(), form.as_unsigned.value_or(0));
    }
}

TEST_F(RuntimeJournal, RefusedRecordUsesASequenceNumber) {
    auto writer = start_writer();
    writer->handle(record("notAnEvent"));
    writer->handle(record("nativeStage"));
    std::vector<json> lines = lines_of(writer->current_path());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["sequence"], 3);
}

TEST_F(RuntimeJournal, Pruning) {
    fs::create_directories(folder);
    const std::string id = "00000000-0000-4000-8000-0000000000";
    // 70 run files one minute apart, a vpnlog file and a folder that looks like a journal file.
    for (int i = 0; i < 70; ++i) {
        testing::write_file(
            folder / ("run-" + std::to_string(start_ms - 3'600'000 + i * 60'000) + "-" + id +
                      (i < 10 ? "0" : "") + std::to_string(i) + ".jsonl"),
            "x\n");
    }
    std::string host_file = "vpnlog-1000000000000-" + id + "00.jsonl";
    testing::write_file(folder / host_file, "x\n");
    auto writer = start_writer();
    std::vector<std::string> runs = testing::names_in(folder, "run-");
    ASSERT_EQ(runs.size(), 64u);
    EXPECT_EQ(runs.front(),
              "run-" + std::to_string(start_ms - 3'600'000 + 7 * 60'000) + "-" + id + "07.jsonl");
    EXPECT_TRUE(fs::exists(folder / host_file));  // never pruned from here

    // Seven days old goes regardless of the count.
    std::string old = "run-" + std::to_string(start_ms - 604'800'001) + "-" + id + "99.jsonl";
    testing::write_file(folder / old, "x\n");
    writer->handle(record("nativeStage"));
    EXPECT_FALSE(fs::exists(folder / old));
}

// The folder is listed again only when something the rules weigh can have changed: a file added
// from outside, the clock passing an age limit, or the current file growing past the total.
TEST_F(RuntimeJournal, PruningSkipsTheListingOnlyWhileNothingChanged) {
    fs::create_directories(folder);
    const std::string id = "00000000-0000-4000-8000-0000000000";
    auto name = [&](std::uint64_t ms, int n) {
        return "run-" + std::to_string(ms) + "-" + id + std::to_string(n) + ".jsonl";
    };
    // Newer than the writer's own file, so it is weighed first; 20,000 bytes below 5 MiB in all.
    std::string big = name(start_ms + 1, 10);
    testing::write_file(folder / big, std::string(5 * 1024 * 1024 - 20000, 'x'));
    std::string aging = name(start_ms - 604'800'000 + 60'000, 11);
    testing::write_file(folder / aging, "x\n");
    auto writer = start_writer();
    // Lets the file system's clock pass the folder's last change, so its stamp can be trusted.
    auto settle = [&] {
        std::this_thread::sleep_for(30ms);
        writer->handle(record("nativeStage"));
    };
    settle();
    int listed = lister.calls;
    for (int i = 0; i < 3; ++i) {
        writer->handle(record("nativeStage"));
    }
    EXPECT_EQ(lister.calls, listed);

    // Added by someone else, right after a record and again once the stamp has settled.
    for (bool settled : {false, true}) {
        if (settled) {
            settle();
        }
        std::string outside = name(start_ms - 604'800'001, settled ? 13 : 12);
        testing::write_file(folder / outside, "x\n");
        writer->handle(record("nativeStage"));
        EXPECT_FALSE(fs::exists(folder / outside)) << settled;
    }

    settle();
    wall.advance(61s);
    writer->handle(record("nativeStage"));
    EXPECT_FALSE(fs::exists(folder / aging));

    settle();
    ASSERT_TRUE(fs::exists(folder / big));
    while (fs::file_size(writer->current_path()) < 20000) {
        writer->handle(record("nativeStage"));
    }
    EXPECT_FALSE(fs::exists(folder / big));
}

// While the journal folder is as last seen, a missing incident folder is not looked for again;
// one made from outside moves the journal folder's stamp and is pruned at the next record.
TEST_F(RuntimeJournal, IncidentFolderMadeFromOutsideIsPrunedAtTheNextRecord) {
    auto writer = start_writer();
    for (int i = 0; i < 2; ++i) {
        std::this_thread::sleep_for(30ms);
        writer->handle(record("nativeStage"));
    }
    ASSERT_FALSE(fs::exists(writer->incident_folder()));
    std::string old = "incident-" + std::to_string(start_ms - 604'800'001) +
                      "-00000000-0000-4000-8000-000000000014.jsonl";
    fs::create_directory(writer->incident_folder());
    testing::write_file(writer->incident_folder() / old, "x\n");
    writer->handle(record("nativeStage"));
    EXPECT_FALSE(fs::exists(writer->incident_folder() / old));
}

TEST_F(RuntimeJournal, PruningBySizeAndIndexSlots) {
    fs::create_directories(folder);
    const std::string id = "00000000-0000-4000-8000-0000000000";
    auto name = [&](int i) {
        return "run-" + std::to_string(start_ms - 100'000 + i) + "-" + id + "1" +
               std::to_string(i) + ".jsonl";
    };
    // Newest first: a 3 MiB file, a folder and a link still take index slots, then a 3 MiB file
    // that passes the 5 MiB total, then a small file.
    testing::write_file(folder / name(9), std::string(3 * 1024 * 1024, 'x'));
    fs::create_directory(folder / name(8));
    fs::create_symlink(folder / name(9), folder / name(7));
    testing::write_file(folder / name(6), std::string(3 * 1024 * 1024, 'x'));
    testing::write_file(folder / name(5), "x\n");
    prune_runtime_journal(folder, 3, std::nullopt, start_ms, lister);
    EXPECT_TRUE(fs::exists(folder / name(9)));
    EXPECT_TRUE(fs::exists(folder / name(8)));
    EXPECT_TRUE(fs::is_symlink(folder / name(7)));
    EXPECT_FALSE(fs::exists(folder / name(6)));  // over 5 MiB
    EXPECT_FALSE(fs::exists(folder / name(5)));  // index 4 >= limit 3
}

TEST_F(RuntimeJournal, LinkedFolderEndsTheWriterAndCountsEveryRecord) {
    fs::create_directories(temp.path() / "real");
    fs::create_directories(temp.path() / "logs");
    fs::create_directory_symlink(temp.path() / "real", folder);
    RuntimeEventSink live(wall, system_monotonic_clock());
    RuntimeJournalEnvironment environment{live, random, sampler, 1, lister};
    // "storageUnavailable", not the time-out's "unavailable": the wait ended when the writer gave
    // up.
    auto refused = start_runtime_journal(folder, environment, 30s);
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error(), codes::storage_unavailable);
    // The writer releases the queue's reading end as it gives up.
    ASSERT_TRUE(testing::eventually([&] {
        live.record_runtime_event("panic", "panic", std::nullopt);
        return live.dropped_records() != 0;
    }));
    live.take_dropped_records();
    live.record_runtime_event("panic", "panic", std::nullopt);
    live.record_runtime_event("panic", "panic", std::nullopt);
    EXPECT_EQ(live.dropped_records(), 2u);
    EXPECT_TRUE(fs::is_empty(temp.path() / "real"));
}

TEST_F(RuntimeJournal, ThreadedStartAcknowledgesAndFlushes) {
    // Leaked, with sources that are never destroyed: the detached writer outlives the test.
    RuntimeEventSink& live = *new RuntimeEventSink(system_wall_clock(), system_monotonic_clock());
    RuntimeJournalEnvironment environment{live, system_random(), *new FakeResourceSampler(), 1,
                                          system_directory_lister()};
    ASSERT_TRUE(start_runtime_journal(folder, environment, 30s).has_value());
    live.record_runtime_event("processStopped", "cleanExit", std::nullopt);
    live.flush_runtime_journal();
    // The flush's own wait is 250 ms of real time, which a busy machine can outlast.
    ASSERT_TRUE(testing::eventually([&] { return live.flushed_up_to() == 1; }));
    std::vector<std::string> runs = testing::names_in(folder, "run-");
    ASSERT_EQ(runs.size(), 1u);
    std::vector<json> lines = lines_of(folder / runs[0]);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["event"], "processStopped");
    EXPECT_EQ(lines[1]["stage"], "cleanExit");
}

TEST(JournalLogsFolder, LocalAppDataFirstThenTheKnownFolder) {
    TempDir home;
    testing::ScopedEnv data("XDG_DATA_HOME", (home / "data").string());
    {
        testing::ScopedEnv local("LOCALAPPDATA", "/srv/local");
        EXPECT_EQ(journal_logs_folder(), fs::path("/srv/local/TalvoVPN/logs"));
    }
    for (std::optional<std::string> unset :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        testing::ScopedEnv local("LOCALAPPDATA", unset);
        EXPECT_EQ(journal_logs_folder(), home / "data" / "TalvoVPN" / "logs");
    }
}

}  // namespace
}  // namespace vpn
