/*
 * Exercises the host journal from an event handed to a writer through to the excerpt read back
 * from its folder. Most tests drive a writer directly on the test's thread with fake clocks and
 * randomness, then parse the files it left. A few go through the queue and background thread,
 * where they wait for finished lines before parsing. The fixture shares one folder path and one
 * loss counter between the writers and the helper functions, so a test that works in another
 * folder must reassign the path first. The last tests plant files by hand to pin down what the
 * reader keeps, drops or flags.
 */
#include "journal/host_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "journal/host_read_back.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/fake_platform.h"
#include "support/fake_random.h"
#include "support/journal_fakes.h"
#include "support/temp_dir.h"

namespace vpn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::FakeMonotonicClock;
using testing::FakeRandom;
using testing::FakeWallClock;
using testing::TempDir;

// Tests that leave the fake wall clock alone depend on its starting value agreeing with this one.
// It has 13 digits, as do the nearby times put into file names, so sorting such names also sorts
// them by age.
constexpr std::uint64_t now_ms = 1'700'000'000'000;

class HostJournalTest : public ::testing::Test {
protected:
    // The environment refers to the fixture's clocks and counter, so a test can advance time or
    // preset a loss after the writer exists and the writer will see it. 77 is the process ID
    // expected in the lines. The folder is read at the call, so reassign it before calling this.
    HostJournalWriter make_writer(std::string_view component = "client") {
        HostJournalWriter writer(folder, component, {wall, monotonic, random, 77, dropped});
        writer.start();
        return writer;
    }
    // Fields other than the kind and time keep their unset defaults, which the writer puts down as
    // null rather than leaving out.
    HostEvent event(HostEventKind kind, std::uint64_t ts = now_ms) {
        HostEvent e;
        e.event = kind;
        e.timestamp_ms = ts;
        return e;
    }
    // The whole lines a live writer has put down so far: a line it is still writing is not one.
    std::size_t finished_lines() {
        std::size_t count = 0;
        for (const std::string& name : testing::names_in(folder, "vpnlog-")) {
            const std::string text = testing::read_file(folder / name);
            count += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        }
        return count;
    }
    // Parsing throws on a fragment, so a test with a background writer must first wait on
    // finished_lines. Lines keep their order within a file, and files follow the order of the name
    // listing.
    std::vector<json> all_lines() {
        std::vector<json> out;
        for (const std::string& name : testing::names_in(folder, "vpnlog-")) {
            for (const std::string& line : testing::read_lines(folder / name)) {
                out.push_back(json::parse(line));
            }
        }
        return out;
    }

    // Must be declared before folder, whose initializer reads its path. Being first, it is also
    // destroyed after the other members, and writers local to a test are gone before that.
    TempDir temp;
    fs::path folder = temp.path() / "logs";
    FakeWallClock wall;
    FakeMonotonicClock monotonic;
    FakeRandom random;
    // Losses not yet reported. A writer adds to it when an event fails and brings it back to zero
    // once a "logsDropped" line has carried the number, so a test reads it as the outstanding loss
    // and not as a running total.
    std::atomic<std::uint64_t> dropped{0};
};

TEST_F(HostJournalTest, FirstLineAndFileName) {
    HostJournalWriter writer = make_writer();
    // The writer has already started at monotonic time zero, so both lines below must show an
    // elapsedMs of 1500, whatever the wall clock or the event's own time says.
    monotonic.advance(1500ms);
    HostEvent started = event(HostEventKind::process_started, now_ms - 5);
    started.trace_id = Uuid::parse("0123ABCD-0000-4000-8000-00000000000A");
    writer.handle_event(started);
    std::string name = writer.current_path().filename().string();
    // The file name takes the time of the first event, now_ms - 5 = 1699999999995, and not the
    // clock's reading.
    EXPECT_TRUE(std::regex_match(name, std::regex("vpnlog-1699999999995-[0-9a-f-]{36}\\.jsonl")));
    // 7 for "vpnlog-", 13 for the milliseconds, 1 for the dash, 36 for the id and 6 for ".jsonl"
    // make 63.
    EXPECT_EQ(name.size(), 63u);
    // Every field, set or not, and text written as given with only JSON's escapes.
    HostEvent full = event(HostEventKind::api_response, now_ms - 4);
    full.action = "status";
    full.code = "Busy";
    // Covers a quote, a backslash, a newline, a control byte, a valid two-byte character and a
    // lone 0xFF. The first four come out escaped, the valid character is kept as its bytes, and
    // 0xFF, which is not UTF-8, becomes the replacement character EF BF BD.
    full.phase = "a\"b\\c\n\x01\xC3\xA9\xFF";
    full.stage = "";
    full.duration_ms = 18'446'744'073'709'551'615u;
    // The lowest signed 64-bit value. It is built by subtraction because 9223372036854775808,
    // without its sign, does not fit a signed 64-bit literal. With the largest unsigned duration
    // above, it shows that neither number passes through a floating-point type.
    full.value = -9'223'372'036'854'775'807 - 1;
    full.operation_id = Uuid::parse("{0123ABCD-0000-4000-8000-00000000000B}");
    full.schema_version = 2;
    writer.handle_event(full);
    // The writer is still alive here, so this also shows that a line can be read from the file as
    // soon as handle_event returns.
    std::vector<std::string> lines = testing::read_lines(writer.current_path());
    ASSERT_EQ(lines.size(), 2u);
    // The session comes from the random source, so it is taken from the first line and required in
    // both: lines of one writer share it while the sequence counts up. The whole text is compared,
    // which also fixes the key order and the lower-case form of the ids.
    const std::string session = json::parse(lines[0])["session"];
    EXPECT_EQ(lines[0], R"({"component":"client","elapsedMs":1500,"processID":77,"record":{)"
                        R"("action":null,"code":null,"durationMs":null,"event":"processStarted",)"
                        R"("operationId":null,"phase":null,"schemaVersion":1,"stage":null,)"
                        R"("timestampMs":1699999999995,)"
                        R"("traceId":"0123abcd-0000-4000-8000-00000000000a","value":null},)"
                        R"("sequence":1,"session":")" +
                            session + R"(","version":"0.2.35"})");
    EXPECT_EQ(lines[1], R"({"component":"client","elapsedMs":1500,"processID":77,"record":{)"
                        R"("action":"status","code":"Busy","durationMs":18446744073709551615,)"
                        R"("event":"apiResponse",)"
                        R"("operationId":"0123abcd-0000-4000-8000-00000000000b",)"
                        "\"phase\":\"a\\\"b\\\\c\\n\\u0001\xC3\xA9\xEF\xBF\xBD\","
                        R"("schemaVersion":2,"stage":"","timestampMs":1699999999996,)"
                        R"("traceId":null,"value":-9223372036854775808},)"
                        R"("sequence":2,"session":")" +
                            session + R"(","version":"0.2.35"})");

    // The component must match exactly, case included; "Client" falls back to "unknown" instead of
    // being refused. These writers are neither started nor given an event.
    for (auto [given, written] : {std::pair{"service", "service"}, std::pair{"client", "client"},
                                  std::pair{"Client", "unknown"}}) {
        EXPECT_EQ(
            HostJournalWriter(folder, given, {wall, monotonic, random, 1, dropped}).component(),
            written);
    }
}

TEST_F(HostJournalTest, DropsAreReportedBeforeTheNextEvent) {
    HostJournalWriter writer = make_writer();
    // Stands for losses counted elsewhere, such as at a full queue. The writer picks the number up
    // from the shared counter when the next event arrives and writes it on a line of its own ahead
    // of that event.
    dropped = 44;
    writer.handle_event(event(HostEventKind::operation_started));
    std::vector<json> lines = all_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["record"]["event"], "logsDropped");
    EXPECT_EQ(lines[0]["record"]["value"], 44);
    EXPECT_EQ(lines[1]["record"]["event"], "operationStarted");
    EXPECT_EQ(dropped.load(), 0u);
}

// An event the full disk cuts short is lost and counted alone: what reached the file is cut back
// off (where that fails, the fragment stays the last line of the file it closes), and the next
// event opens a new file behind one "logsDropped" line. Every other line reads strictly.
TEST_F(HostJournalTest, AWriteCutShortCostsOnlyItsOwnEvent) {
    for (bool cut_fails : {false, true}) {
        SCOPED_TRACE(cut_fails ? "the cut fails" : "the cut works");
        TempDir dir;
        testing::FillingDisk disk;
        disk.fail_cuts(cut_fails);
        // The disk is declared before the writer and so outlives it, which matters because the
        // writer makes its file calls through it.
        HostJournalWriter::Environment environment{wall, monotonic, random, 77, dropped};
        environment.file_calls = disk.calls();
        HostJournalWriter writer(dir.path() / "logs", "client", environment);
        writer.start();
        writer.handle_event(event(HostEventKind::operation_started));
        // Kept now because the failed write closes this file, after which current_path names
        // another one.
        const fs::path first = writer.current_path();
        // Room for part of a line but not for a whole one, so a fragment reaches the file and
        // there is something to cut back. With no space at all the cut would not be put to the
        // test.
        disk.set_space(100);
        HostEvent cut_short = event(HostEventKind::state_changed);
        cut_short.code = "storageUnavailable";
        writer.handle_event(cut_short);
        EXPECT_EQ(dropped.load(), 1u);
        disk.set_space(UINT64_MAX);
        writer.handle_event(event(HostEventKind::operation_finished));
        // The counter is back to zero because the "logsDropped" line took it, which also lets the
        // second round start from a clean count.
        EXPECT_EQ(dropped.load(), 0u);

        std::vector<std::optional<json>> closed = testing::strict_lines(first);
        // With a working cut the file holds just the first event. With a failing cut the fragment
        // counts as a second line, and the strict reader returns it as an empty optional.
        ASSERT_EQ(closed.size(), cut_fails ? 2u : 1u);
        ASSERT_TRUE(closed[0]);
        EXPECT_EQ((*closed[0])["record"]["event"], "operationStarted");
        if (cut_fails) {
            EXPECT_FALSE(closed[1]);
        }
        ASSERT_NE(writer.current_path(), first);
        std::vector<std::optional<json>> next = testing::strict_lines(writer.current_path());
        ASSERT_EQ(next.size(), 2u);
        ASSERT_TRUE(next[0] && next[1]);
        EXPECT_EQ((*next[0])["record"]["event"], "logsDropped");
        EXPECT_EQ((*next[0])["record"]["value"], 1);
        EXPECT_EQ((*next[1])["record"]["event"], "operationFinished");
    }
}

// A lasting full disk: every event it refuses is counted once, leaves no file behind and costs no
// line written before it, whether the folder had room, held its limit of files or more than its
// limit of bytes. Once there is room again, a file of its own takes the count and the next event,
// and retention removes old files only then, for it.
TEST_F(HostJournalTest, ALastingFullDiskKeepsTheHistoryAndCountsEveryLoss) {
    enum class Crowd { room, files, bytes };
    for (Crowd crowd : {Crowd::room, Crowd::files, Crowd::bytes}) {
        SCOPED_TRACE(crowd == Crowd::room    ? "the folder has room"
                     : crowd == Crowd::files ? "the folder holds its limit of files"
                                             : "the folder holds more than its limit of bytes");
        TempDir dir;
        folder = dir.path() / "logs";
        // Behind the real clock, which the collection reads, by more than the test moves on.
        wall.set_unix_seconds(static_cast<std::int64_t>(system_wall_clock().unix_seconds()) - 600);
        const std::uint64_t start = wall.unix_millis();
        if (crowd == Crowd::files) {
            fs::create_directories(folder);
            // Each planted writer gets one event and so leaves one file, with times from start -
            // 63 to start - 1. The writer under test then opens a 64th, and retention removes the
            // oldest planted one to come back to 63.
            for (int index = 0; index < 63; ++index) {
                HostJournalWriter planted(folder, "client", {wall, monotonic, random, 5, dropped});
                planted.start();
                planted.handle_event(event(HostEventKind::heartbeat, start - 63 + index));
            }
        }
        testing::FillingDisk disk;
        HostJournalWriter::Environment environment{wall, monotonic, random, 77, dropped};
        environment.file_calls = disk.calls();
        HostJournalWriter writer(folder, "client", environment);
        writer.start();
        for (int index = 0; index < 20; ++index) {
            HostEvent kept = event(HostEventKind::dns_enabled, wall.unix_millis());
            // These twenty lines are the history that must survive. They share one file newer than
            // the planted ones, so removing the oldest files first leaves them alone.
            kept.value = index;
            writer.handle_event(kept);
        }
        if (crowd == Crowd::bytes) {
            // Eleven older files of a megabyte each, more than the ten the folder may hold.
            for (int index = 0; index < 11; ++index) {
                const std::uint64_t ms = start - 100 + static_cast<std::uint64_t>(index);
                const std::string line =
                    R"({"component":"client","elapsedMs":0,"processID":5,"record":{"action":null,)"
                    R"("code":null,"durationMs":null,"event":"heartbeat","operationId":null,)"
                    R"("phase":null,"schemaVersion":1,"stage":null,"timestampMs":)" +
                    std::to_string(ms) +
                    R"(,"traceId":null,"value":null},"sequence":1,)"
                    R"("session":"00000000-0000-4000-8000-000000000005","version":"0.2.35"})"
                    "\n";
                std::string text;
                while (text.size() < 1'000'000) {
                    text += line;
                }
                testing::write_file(folder / ("vpnlog-" + std::to_string(ms) +
                                              "-00000000-0000-4000-8000-00000000000" +
                                              std::to_string(index % 10) + ".jsonl"),
                                    text);
            }
        }
        // Writing into a folder at its limit of files keeps it there: 63, the one written included.
        const std::vector<std::string> before = testing::names_in(folder, "vpnlog-");
        EXPECT_EQ(before.size(), crowd == Crowd::files ? 63u : crowd == Crowd::bytes ? 12u : 1u);

        // No byte can be written from here on. Comparing the names after each of the 200 events
        // catches both an empty file left by a failed attempt and an old file removed for a line
        // that never arrived.
        disk.set_space(0);
        for (int index = 0; index < 200; ++index) {
            wall.advance(1s);
            writer.handle_event(event(HostEventKind::operation_started, wall.unix_millis()));
            ASSERT_EQ(testing::names_in(folder, "vpnlog-"), before) << "event " << index;
        }
        EXPECT_EQ(dropped.load(), 200u);
        disk.set_space(UINT64_MAX);
        wall.advance(1s);
        writer.handle_event(event(HostEventKind::operation_finished, wall.unix_millis()));

        std::vector<std::string> after = testing::names_in(folder, "vpnlog-");
        // With room to spare the result is the history file and the new one. At the file limit one
        // goes as one comes. The count is left open in the byte case, where the size check below
        // decides.
        if (crowd != Crowd::bytes) {
            EXPECT_EQ(after.size(), crowd == Crowd::files ? 63u : 2u);
        }
        // The losses are summed over every "logsDropped" line, so the test asks for the right
        // total and not for one particular line that carries it.
        std::uint64_t lost = 0;
        int kept = 0;
        std::uint64_t total = 0;
        for (const std::string& name : after) {
            total += fs::file_size(folder / name);
            std::vector<std::optional<json>> lines = testing::strict_lines(folder / name);
            EXPECT_FALSE(lines.empty()) << name;
            for (const std::optional<json>& line : lines) {
                ASSERT_TRUE(line) << name;
                const json& record = (*line)["record"];
                if (record["event"] == "logsDropped") {
                    lost += record["value"].get<std::uint64_t>();
                }
                kept += record["event"] == "dnsEnabled" ? 1 : 0;
            }
        }
        EXPECT_EQ(lost, 200u);
        EXPECT_EQ(kept, 20);
        EXPECT_LE(total, 10'485'760u);
        if (crowd != Crowd::room) {
            // The oldest file went to make room for the new one, once that held lines.
            EXPECT_FALSE(fs::exists(folder / before.front()));
            EXPECT_EQ(std::count(after.begin(), after.end(), before.front()), 0);
        }

        // Reads the same folder twice: once with the fake time passed in, once through the
        // collection, which takes the folder above "logs" and uses the real clock. Both must find
        // the twenty events beside the megabytes of older heartbeats.
        const LogSource read = read_host_journal_folder(folder, wall.unix_millis());
        std::size_t found = 0;
        for (std::size_t at = read.jsonl.find("\"dnsEnabled\""); at != std::string::npos;
             at = read.jsonl.find("\"dnsEnabled\"", at + 1)) {
            ++found;
        }
        EXPECT_EQ(found, 20u);
        const Snapshot collected =
            collect_host_journal_records([&]() -> Result<fs::path> { return dir.path(); });
        EXPECT_TRUE(collected.available);
        std::size_t collected_found = 0;
        for (std::size_t at = collected.jsonl.find("\"dnsEnabled\""); at != std::string::npos;
             at = collected.jsonl.find("\"dnsEnabled\"", at + 1)) {
            ++collected_found;
        }
        EXPECT_EQ(collected_found, 20u);
    }
}

TEST_F(HostJournalTest, EventWindowAndLineSize) {
    HostJournalWriter writer = make_writer();
    // The window is seven days, 604,800,000 ms, and its old end is excluded: one millisecond less
    // is accepted, exactly seven days is refused. The future end allows no second of slack.
    EXPECT_TRUE(
        writer.normalize_host_record(event(HostEventKind::heartbeat, now_ms - 604'799'999), now_ms)
            .has_value());
    EXPECT_TRUE(
        writer.normalize_host_record(event(HostEventKind::heartbeat, now_ms - 604'800'000), now_ms)
            .is_error());
    EXPECT_TRUE(writer.normalize_host_record(event(HostEventKind::heartbeat, now_ms + 1000), now_ms)
                    .is_error());
    // The event is within the window, but 4000 characters in one field push the whole line over
    // the size limit.
    HostEvent long_stage = event(HostEventKind::native_stage);
    long_stage.stage = std::string(4000, 's');
    EXPECT_TRUE(writer.normalize_host_record(long_stage, now_ms).is_error());
    // Refused by the window: no sequence used; refused for size: its sequence is used.
    EXPECT_TRUE(writer.normalize_host_record(event(HostEventKind::heartbeat), now_ms).has_value());
    std::vector<json> lines = all_lines();
    ASSERT_EQ(lines.size(), 2u);
    // The first heartbeat took 1, the two outside the window took none, the long stage used up 2
    // without leaving a line, and the last heartbeat got 3. A gap in the sequence can therefore
    // mean a refused line.
    EXPECT_EQ(lines[1]["sequence"], 3);

    // Counted by the event path.
    writer.handle_event(event(HostEventKind::heartbeat, now_ms + 1000));
    // One and not four: the three errors above were returned to the caller by
    // normalize_host_record without touching the counter, which handle_event raises itself.
    EXPECT_EQ(dropped.load(), 1u);
}

TEST_F(HostJournalTest, RotationWhenTheFileIsDeletedOrOld) {
    HostJournalWriter writer = make_writer();
    writer.handle_event(event(HostEventKind::heartbeat));
    fs::path first = writer.current_path();
    fs::remove(first);
    writer.handle_event(event(HostEventKind::heartbeat));
    fs::path second = writer.current_path();
    // Both files begin with an event at now_ms, so the names can differ only in their id part.
    EXPECT_NE(second, first);
    // Exactly 24 hours, which is enough to start a new file even though the old one still exists.
    wall.advance(86'400'000ms);
    writer.handle_event(event(HostEventKind::heartbeat, now_ms + 86'400'000));
    EXPECT_NE(writer.current_path(), second);
}

TEST_F(HostJournalTest, PruningKeeps63BeforeALineAnd64OnHeartbeat) {
    fs::create_directories(folder);
    for (int i = 0; i < 64; ++i) {
        char id[40];
        // 24 fixed characters and 12 digits make the 36 of an id, so with the terminator 37 of the
        // 40 bytes are used. The contents are not JSON, as retention has no need to parse them.
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        testing::write_file(
            folder / ("vpnlog-" + std::to_string(now_ms - 100'000 + i) + "-" + id + ".jsonl"),
            "x\n");
    }
    // A file from the future goes at once.
    testing::write_file(folder / ("vpnlog-" + std::to_string(now_ms + 5000) +
                                  "-00000000-0000-4000-8000-999999999999.jsonl"),
                        "x\n");
    HostJournalWriter writer = make_writer();
    // Starting the writer already prunes: 65 files were planted and the one dated ahead of the
    // clock is gone, while the 64 others are within the heartbeat limit.
    EXPECT_EQ(testing::names_in(folder, "vpnlog-").size(), 64u);
    writer.handle_event(event(HostEventKind::heartbeat));
    EXPECT_EQ(testing::names_in(folder, "vpnlog-").size(), 64u);  // 63 old + the new file
    EXPECT_FALSE(fs::exists(folder / ("vpnlog-" + std::to_string(now_ms - 100'000) +
                                      "-00000000-0000-4000-8000-000000000000.jsonl")));
    // The heartbeat's pass allows 64; the pass before a line allows 63, the current file counted.
    EXPECT_TRUE(writer.prune_host_journal(now_ms, 0, false).has_value());
    EXPECT_EQ(testing::names_in(folder, "vpnlog-").size(), 64u);
    EXPECT_TRUE(writer.prune_host_journal(now_ms, 0, true).has_value());
    EXPECT_EQ(testing::names_in(folder, "vpnlog-").size(), 63u);
    // The 10 MiB rule: an incoming line that does not fit removes old files first.
    EXPECT_TRUE(writer.prune_host_journal(now_ms, 10'485'760 - 60, true).has_value());
    EXPECT_LE(testing::names_in(folder, "vpnlog-").size(), 30u);
}

// Retention skips the folder listing only while nothing it weighs can have changed: a file added
// by someone else, right after an event or once the folder has settled, goes at the next event,
// and so does one the clock has carried out of the window.
TEST_F(HostJournalTest, FilesAddedFromOutsideArePrunedAtTheNextEvent) {
    HostJournalWriter writer = make_writer();
    writer.handle_event(event(HostEventKind::heartbeat));
    // Sixty seconds short of seven days old, so it is still allowed during both rounds. Advancing
    // the clock by 61 seconds puts it one second past the limit with no change to the folder
    // itself.
    std::string aging = "vpnlog-" + std::to_string(now_ms - 604'800'000 + 60'000) +
                        "-00000000-0000-4000-8000-000000000077.jsonl";
    testing::write_file(folder / aging, "x\n");
    // The first round adds a file straight after a write, when folder times may be too coarse to
    // show the change. The second adds it after a pause and two more events, when the writer has
    // had an unchanged folder to remember.
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            // Lets the file system's clock pass the folder's last change.
            std::this_thread::sleep_for(30ms);
            writer.handle_event(event(HostEventKind::heartbeat));
            writer.handle_event(event(HostEventKind::heartbeat));
        }
        std::string future = "vpnlog-" + std::to_string(now_ms + 5000) +
                             "-00000000-0000-4000-8000-00000000009" + std::to_string(round) +
                             ".jsonl";
        testing::write_file(folder / future, "x\n");
        writer.handle_event(event(HostEventKind::heartbeat));
        EXPECT_FALSE(fs::exists(folder / future)) << round;
    }
    EXPECT_TRUE(fs::exists(folder / aging));
    wall.advance(61s);
    writer.handle_event(event(HostEventKind::heartbeat, now_ms + 61'000));
    EXPECT_FALSE(fs::exists(folder / aging));
}

TEST_F(HostJournalTest, LinkedAncestorFailsEveryWriteUntilFixed) {
    fs::create_directories(temp.path() / "real");
    fs::path linked = temp.path() / "app";
    fs::create_directory_symlink(temp.path() / "real", linked);
    folder = linked / "logs";
    HostJournalWriter writer = make_writer();
    writer.handle_event(event(HostEventKind::heartbeat));
    writer.handle_event(event(HostEventKind::heartbeat));
    EXPECT_EQ(dropped.load(), 2u);
    // Removes the link itself and not the folder behind it. Once a plain directory stands in its
    // place the same writer recovers without a restart, creates "logs" and reports both losses
    // first.
    fs::remove(linked);
    fs::create_directory(linked);
    writer.handle_event(event(HostEventKind::heartbeat));
    std::vector<json> lines = all_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["record"]["value"], 2);
}

// The full folder check is kept while the path leads to the same folder; a path that now leads
// elsewhere through a link is refused at the next event.
TEST_F(HostJournalTest, AncestorSwappedForALinkIsRefusedAtTheNextEvent) {
    fs::path app = temp.path() / "app";
    fs::create_directory(app);
    folder = app / "logs";
    HostJournalWriter writer = make_writer();
    writer.handle_event(event(HostEventKind::heartbeat));
    // The folder behind the link has a "logs" of its own, so the path still resolves to an
    // existing directory. The writer has to notice that it is a different one reached through a
    // link, and must leave nothing in it.
    fs::create_directories(temp.path() / "other" / "logs");
    fs::rename(app, temp.path() / "moved");
    fs::create_directory_symlink(temp.path() / "other", app);
    writer.handle_event(event(HostEventKind::heartbeat));
    EXPECT_EQ(dropped.load(), 1u);
    EXPECT_TRUE(fs::is_empty(temp.path() / "other" / "logs"));
}

// Messages taken together: the first event checks the folder and prunes what was added from
// outside, a flush is answered once the events before it are written, and the order holds.
TEST_F(HostJournalTest, BurstWritesInOrderAndAnswersFlushesInPlace) {
    HostJournalWriter writer = make_writer();
    writer.handle_event(event(HostEventKind::heartbeat));
    std::string outside =
        "vpnlog-" + std::to_string(now_ms + 5000) + "-00000000-0000-4000-8000-000000000090.jsonl";
    testing::write_file(folder / outside, "x\n");
    // Shared because the request holds the promise while the test waits on its future.
    auto reply = std::make_shared<std::promise<void>>();
    std::future<void> answered = reply->get_future();
    std::deque<HostJournalMessage> burst;
    burst.emplace_back(event(HostEventKind::operation_started));
    burst.emplace_back(HostFlushRequest{reply});
    burst.emplace_back(event(HostEventKind::operation_finished));
    writer.handle_burst(burst);
    EXPECT_TRUE(burst.empty());
    // handle_burst runs on this thread, so the answer must be there when it returns and a wait of
    // zero is enough.
    EXPECT_EQ(answered.wait_for(0s), std::future_status::ready);
    EXPECT_FALSE(fs::exists(folder / outside));
    std::vector<json> lines = all_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1]["record"]["event"], "operationStarted");
    EXPECT_EQ(lines[2]["record"]["event"], "operationFinished");
    EXPECT_EQ(lines[2]["sequence"], 3);
}

TEST_F(HostJournalTest, ThreadedFlushAndReadBack) {
    // Leaked, with sources that are never destroyed: the detached writer outlives the test.
    HostJournal& journal =
        *new HostJournal(system_wall_clock(), system_monotonic_clock(), system_random());
    journal.start([&]() -> Result<fs::path> { return temp.path(); });
    for (int i = 0; i < 10; ++i) {
        HostEvent e = event(HostEventKind::operation_finished, system_wall_clock().unix_millis());
        e.code = i % 2 == 0 ? "busy" : "Busy";
        journal.record(e);
    }
    journal.flush();
    // The flush waits at most 2 s, which a busy machine can outlast.
    ASSERT_TRUE(testing::eventually([&] { return finished_lines() >= 11u; }));
    LogSource back = read_host_journal_folder(folder, system_wall_clock().unix_millis());
    EXPECT_TRUE(back.available);
    EXPECT_FALSE(back.truncated);
    std::vector<std::string_view> lines = split_journal_lines(back.jsonl);
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_NE(lines[0].find("\"event\":\"processStarted\""), std::string::npos);
    EXPECT_NE(lines[1].find("\"code\":\"busy\""), std::string::npos);
    // The second event carried "Busy". Codes are matched with their case, so the excerpt shows
    // "unknown" for it, while the line itself is kept.
    EXPECT_NE(lines[2].find("\"code\":\"unknown\""), std::string::npos);
}

TEST_F(HostJournalTest, OnlyTheFirstWriterIsStarted) {
    // Leaked, with sources that are never destroyed: the detached writer outlives the test.
    HostJournal& journal =
        *new HostJournal(system_wall_clock(), system_monotonic_clock(), system_random());
    fs::create_directories(folder);
    journal.spawn_writer(folder, "client");
    // A second call is ignored: it neither moves the journal to the other folder nor queues
    // another "processStarted", so exactly two lines are expected below.
    journal.spawn_writer(temp.path() / "other", "client");
    journal.record(event(HostEventKind::state_changed, system_wall_clock().unix_millis()));
    journal.flush();
    ASSERT_TRUE(testing::eventually([&] { return finished_lines() >= 2u; }));
    EXPECT_FALSE(fs::exists(temp.path() / "other"));
    std::vector<json> lines = all_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["record"]["event"], "processStarted");
    EXPECT_EQ(lines[1]["record"]["event"], "stateChanged");
}

TEST_F(HostJournalTest, FlushWithoutAWriterReturnsAtOnce) {
    // Can live on the stack, unlike in the threaded tests, because no writer thread is ever
    // started to outlive it.
    HostJournal journal(wall, monotonic, random);
    auto begin = std::chrono::steady_clock::now();
    journal.flush();
    // Far below the 2 s a queued flush may wait.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
}

// A wall clock that holds every thread but the test's own until it is opened: the writer stalls
// on its first reading while the test fills the queue.
class GatedWallClock : public WallClock {
public:
    std::uint64_t now_filetime() override {
        // The thread that built the clock passes straight through, so the test can stamp its
        // events while the writer is held. Other threads wait on a condition, so a gate opened
        // before they arrive does not hold them. Past the gate the real time is returned.
        if (std::this_thread::get_id() != owner_) {
            std::unique_lock lock(mutex_);
            opened_cv_.wait(lock, [this] { return opened_; });
        }
        return system_wall_clock().now_filetime();
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            opened_ = true;
        }
        opened_cv_.notify_all();
    }

private:
    // Set at construction, so the clock must be created on the test's own thread.
    std::thread::id owner_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable opened_cv_;
    bool opened_ = false;
};

TEST_F(HostJournalTest, FlushOnAFullQueueReturnsAtOnceAndDropsAreReportedLater) {
    // Leaked: the detached writer keeps these after the test ends.
    auto* gate = new GatedWallClock();
    auto* journal = new HostJournal(*gate, system_monotonic_clock(), system_random());
    journal->spawn_writer(folder, "client");
    // "processStarted" already holds one of the 256 places.
    for (int i = 0; i < 300; ++i) {
        HostEvent e = event(HostEventKind::operation_finished, gate->unix_millis());
        e.value = i;
        journal->record(e);
    }
    // With "processStarted" in the queue, 255 places are left. The events valued 0 to 254 get in
    // and the last 45 are refused and counted, so a full queue loses the newest events, not the
    // oldest.
    EXPECT_EQ(journal->dropped().load(), 300u - 255u);
    auto begin = std::chrono::steady_clock::now();
    journal->flush();
    // Far below the 2 s a queued flush may wait: the refused offer ends the wait at once.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);

    gate->open();
    // The writer still has a full queue to work through, so a flush may be refused for a while.
    ASSERT_TRUE(testing::eventually([&] { return finished_lines() >= 257u; }));
    journal->record(event(HostEventKind::state_changed, gate->unix_millis()));
    journal->flush();
    // The flush waits at most 2 s, which a busy machine can outlast.
    ASSERT_TRUE(testing::eventually([&] { return finished_lines() >= 258u; }));
    std::vector<json> lines = all_lines();
    ASSERT_EQ(lines.size(), 1u + 255u + 2u);
    // The writer was held before its first message, so the drops come first of all.
    EXPECT_EQ(lines[0]["record"]["event"], "logsDropped");
    EXPECT_EQ(lines[0]["record"]["value"], 45);
    EXPECT_EQ(lines[1]["record"]["event"], "processStarted");
    // Two lines come before the event valued 0, so the one valued 254 is at index 256. The drop
    // report stands first although its losses came after these events: its place shows when the
    // count was taken, not when events were lost.
    EXPECT_EQ(lines[256]["record"]["value"], 254);
    EXPECT_EQ(lines[257]["record"]["event"], "stateChanged");
    EXPECT_EQ(lines[257]["sequence"], 258);
}

TEST_F(HostJournalTest, ReadBackHasTheShapeOfTheServiceExcerpt) {
    // When the folder cannot be found out, the error is not passed on; the caller gets an empty
    // snapshot.
    Snapshot missing = collect_host_journal_records(
        []() -> Result<fs::path> { return codes::storage_unavailable; });
    EXPECT_EQ(missing, Snapshot{});

    HostJournalWriter writer = make_writer();
    // The collection uses the real clock, so an event at the fake time would be too old for it.
    // Dropping to whole seconds leaves the fake clock at or just behind the real one, never ahead.
    wall.set_unix_seconds(static_cast<std::int64_t>(system_wall_clock().unix_seconds()));
    writer.handle_event(event(HostEventKind::dns_enabled, wall.unix_millis()));
    Snapshot read = collect_host_journal_records([&]() -> Result<fs::path> { return temp.path(); });
    EXPECT_TRUE(read.available);
    EXPECT_FALSE(read.truncated);
    EXPECT_NE(read.jsonl.find("\"event\":\"dnsEnabled\""), std::string::npos);
}

class ReadBack : public HostJournalTest {
protected:
    // Bypasses the writer, so lines it would never produce can be planted. Each line gets its
    // newline here, and the time in the file name is independent of the times in the lines.
    void write_lines(std::uint64_t file_ms, const std::vector<std::string>& lines,
                     const char* id = "00000000-0000-4000-8000-000000000001") {
        fs::create_directories(folder);
        std::string text;
        for (const std::string& line : lines) {
            text += line + "\n";
        }
        testing::write_file(folder / ("vpnlog-" + std::to_string(file_ms) + "-" + id + ".jsonl"),
                            text);
    }
    // Both additions go in as raw text and must begin with a comma when not empty: extra lands
    // inside the record after the time, envelope in the outer object after the session. The
    // session is in upper case so that the reader's lower-casing shows.
    static std::string line(std::uint64_t ts, const std::string& extra = "",
                            const std::string& envelope = "") {
        return R"({"component":"client","sequence":1,"session":"0123ABCD-0000-4000-8000-00000000000B")" +
               envelope + R"(,"record":{"schemaVersion":1,"event":"stateChanged","timestampMs":)" +
               std::to_string(ts) + extra + "}}";
    }
};

TEST_F(ReadBack, LineRules) {
    struct Case {
        const char* name;
        std::string line;
        std::string kept;  // empty: dropped
        bool truncated;
    };
    // Kept lines come back flat: the envelope and record fields share one object with sorted keys,
    // and null fields are left out. "code" sorts before "component", so the case that has a code
    // cannot use this prefix.
    const std::string head = R"({"component":"client",)";
    const std::string tail = R"(,"schemaVersion":1,"sequence":1,)"
                             R"("session":"0123abcd-0000-4000-8000-00000000000b","timestampMs":)";
    const std::uint64_t t = now_ms - 1000;
    const std::string ts = std::to_string(t);
    // Lines that are unreadable, too long or of an unsupported kind or schema set the truncated
    // flag. Lines merely outside the time range vanish silently. An unknown code or an overlong
    // version costs only that value: the code becomes "unknown", and a version of 40 characters is
    // left out where one of 39 stays.
    const Case cases[] = {
        {"plain", line(t), head + R"("event":"stateChanged")" + tail + ts + "}", false},
        {"unknown_code", line(t, R"(,"code":"nope")"),
         R"({"code":"unknown","component":"client","event":"stateChanged")" + tail + ts + "}",
         false},
        {"trace_id_renamed",
         line(t, R"(,"traceId":"0123ABCD-0000-4000-8000-00000000000A","operationId":null)"),
         head + R"("event":"stateChanged")" + tail + ts +
             R"(,"traceID":"0123abcd-0000-4000-8000-00000000000a"})",
         false},
        {"dns_disabled",
         R"({"record":{"schemaVersion":1,"event":"dnsDisabled","timestampMs":)" + ts + "}}",
         R"({"event":"dnsDisabled","schemaVersion":1,"timestampMs":)" + ts + "}", false},
        {"ui_event", R"({"record":{"schemaVersion":1,"event":"uiEvent","timestampMs":)" + ts + "}}",
         "", true},
        {"schema_2",
         R"({"record":{"schemaVersion":2,"event":"heartbeat","timestampMs":)" + ts + "}}", "",
         true},
        {"older_than_a_day", line(now_ms - 86'400'001), "", false},
        {"future", line(now_ms + 1), "", false},
        {"not_json", "{nope", "", true},
        {"too_long", line(t, R"(,"pad":")" + std::string(4096, 'x') + "\""), "", true},
        {"version_39", line(t, "", R"(,"version":")" + std::string(39, '1') + "\""),
         head + R"("event":"stateChanged")" + tail + ts + R"(,"version":")" + std::string(39, '1') +
             "\"}",
         false},
        {"version_40", line(t, "", R"(,"version":")" + std::string(40, '1') + "\""),
         head + R"("event":"stateChanged")" + tail + ts + "}", false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        folder = dir.path() / "logs";
        // The file name is recent in every case, so the result depends on the line's own time and
        // content, not on the age of the file.
        write_lines(now_ms - 5000, {c.line});
        LogSource out = read_host_journal_folder(folder, now_ms);
        EXPECT_TRUE(out.available) << c.name;
        EXPECT_EQ(out.jsonl, c.kept.empty() ? "" : c.kept + "\n") << c.name;
        EXPECT_EQ(out.truncated, c.truncated) << c.name;
    }
}

TEST_F(ReadBack, BudgetSkipsLongLinesAndKeepsOlderShortOnes) {
    std::vector<std::string> lines;
    // Each line comes back as 154 bytes with its newline, so 200 of them need 30,800 and cannot
    // fit the budget of 24,000. About 155 do.
    for (int i = 0; i < 200; ++i) {
        lines.push_back(line(now_ms - 10'000 + i));
    }
    write_lines(now_ms - 20'000, lines);
    LogSource out = read_host_journal_folder(folder, now_ms);
    EXPECT_TRUE(out.truncated);
    EXPECT_LE(out.jsonl.size(), 24'000u);
    std::vector<std::string_view> kept = split_journal_lines(out.jsonl);
    ASSERT_FALSE(kept.empty());
    // The newest line must survive and come last: the budget is spent on recent lines, while the
    // excerpt itself runs from old to new.
    EXPECT_NE(kept.back().find(std::to_string(now_ms - 10'000 + 199)), std::string::npos);
    EXPECT_LT(json::parse(kept.front())["timestampMs"], json::parse(kept.back())["timestampMs"]);
}

TEST_F(ReadBack, FolderProblems) {
    LogSource missing = read_host_journal_folder(folder, now_ms);
    EXPECT_FALSE(missing.available);
    EXPECT_FALSE(missing.truncated);
    EXPECT_EQ(missing.jsonl, "");

    // 100,000,000 ms is nearly 28 hours, past the 24 the reader looks back. The folder still
    // counts as available, unlike the missing one above.
    write_lines(now_ms - 5000, {line(now_ms - 100'000'000)});  // a day and more: silent
    LogSource old = read_host_journal_folder(folder, now_ms);
    EXPECT_TRUE(old.available);
    EXPECT_FALSE(old.truncated);
    EXPECT_EQ(old.jsonl, "");

    // A single two-megabyte line with no JSON in it. It must set the truncated flag without hiding
    // the good line in the newer file, which is the one line expected back.
    write_lines(now_ms - 4000, {std::string(2'000'000, 'x')},
                "00000000-0000-4000-8000-000000000002");
    write_lines(now_ms - 3000, {line(now_ms - 10)}, "00000000-0000-4000-8000-000000000003");
    LogSource big = read_host_journal_folder(folder, now_ms);
    EXPECT_TRUE(big.truncated);
    EXPECT_EQ(split_journal_lines(big.jsonl).size(), 1u);

    // The link leads to the same folder that was just read successfully, so the link in the path
    // is the sole reason for the refusal.
    fs::path linked = temp.path() / "linked";
    fs::create_directory_symlink(temp.path(), linked);
    EXPECT_FALSE(read_host_journal_folder(linked / "logs", now_ms).available);
}

}  // namespace
}  // namespace vpn
