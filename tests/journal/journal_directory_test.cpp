#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "journal/record_rules.h"
#include "support/fake_clock.h"
#include "support/journal_fakes.h"
#include "support/temp_dir.h"

namespace vpn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeMonotonicClock;
using testing::ScriptedLister;
using testing::TempDir;

constexpr std::uint64_t now_ms = 1'700'000'000'000;

std::string run_name(std::uint64_t ms, int id) {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", id);
    return "run-" + std::to_string(ms) + "-" + uuid + ".jsonl";
}

// Already in normalised form, so a line's size is the same in and out.
std::string record_line(std::uint64_t ts) {
    return R"({"event":"panic","schemaVersion":2,"timestampMs":)" + std::to_string(ts) + "}\n";
}

// One recent record, then records far older than the window (passed over without a mark),
// padded with leading blanks so that the file has exactly `size` bytes.
std::string sized_journal(std::uint64_t ts, std::size_t size) {
    std::string text = record_line(ts);
    const std::string old = record_line(1);
    while (text.size() < size) {
        std::size_t line = std::min<std::size_t>(4000, size - text.size());
        if (size - text.size() - line != 0 && size - text.size() - line < old.size()) {
            line -= old.size();
        }
        text += std::string(line - old.size(), ' ') + old;
    }
    return text;
}

class JournalDirectory : public ::testing::Test {
protected:
    LogSource read() { return read_journal_directory(folder, now_ms, lister, monotonic); }
    std::vector<std::uint64_t> times(const LogSource& source) {
        std::vector<std::uint64_t> out;
        for (const nlohmann::json& value : parse_jsonl_values(source.jsonl)) {
            out.push_back(value["timestampMs"].get<std::uint64_t>());
        }
        return out;
    }

    TempDir temp;
    fs::path folder = temp.path() / "runtime";
    ScriptedLister lister;
    FakeMonotonicClock monotonic;
};

TEST_F(JournalDirectory, FirstNamesInListingOrderThenNewestFilesOldestFirst) {
    fs::create_directories(folder);
    const std::uint64_t base = now_ms - 1'000'000;
    for (int i = 0; i < 300; ++i) {
        testing::write_file(folder / run_name(base + i, i), record_line(base + i));
    }
    testing::write_file(folder / "notes.txt", "not a journal");
    // The system yields the oldest names first: the newest 44 files are never considered.
    lister.reorder = [](std::vector<std::string>& names) { std::sort(names.begin(), names.end()); };
    LogSource source = read();
    EXPECT_TRUE(source.available);
    EXPECT_TRUE(source.truncated);
    std::vector<std::uint64_t> expected;
    for (int i = 192; i < 256; ++i) {
        expected.push_back(base + i);
    }
    EXPECT_EQ(times(source), expected);
}

TEST_F(JournalDirectory, SystemListingStopsAtItsLimit) {
    fs::create_directories(folder);
    for (int i = 0; i < 40; ++i) {
        testing::write_file(folder / run_name(now_ms + i, i), "");
        testing::write_file(folder / ("other-" + std::to_string(i)), "");
    }
    auto journal_name = [](std::string_view name) {
        return parse_journal_file_name(name).has_value();
    };
    Result<std::vector<std::string>> some =
        system_directory_lister().list(folder, journal_name, 10);
    ASSERT_TRUE(some.has_value());
    EXPECT_EQ(some.value().size(), 10u);
    EXPECT_TRUE(std::all_of(some.value().begin(), some.value().end(), journal_name));
    EXPECT_EQ(system_directory_lister().list(folder, journal_name, 256).value().size(), 40u);
}

TEST_F(JournalDirectory, FileSizesLinksAndMissingFolder) {
    EXPECT_EQ(read().to_json(), nlohmann::json::parse(R"({"available":false})"));

    fs::create_directories(folder);
    testing::write_file(folder / run_name(now_ms - 30, 1), sized_journal(now_ms - 30, 1'048'576));
    ASSERT_EQ(fs::file_size(folder / run_name(now_ms - 30, 1)), 1'048'576u);
    LogSource exact = read();
    EXPECT_FALSE(exact.truncated);
    EXPECT_EQ(times(exact), std::vector<std::uint64_t>{now_ms - 30});

    testing::write_file(folder / run_name(now_ms - 20, 2), sized_journal(now_ms - 20, 1'048'577));
    testing::write_file(temp.path() / "elsewhere.jsonl", record_line(now_ms - 10));
    fs::create_symlink(temp.path() / "elsewhere.jsonl", folder / run_name(now_ms - 10, 3));
    LogSource skipped = read();
    EXPECT_TRUE(skipped.truncated);
    EXPECT_EQ(times(skipped), std::vector<std::uint64_t>{now_ms - 30});

    // A link anywhere above the files skips every one of them.
    fs::create_directory_symlink(folder, temp.path() / "linked");
    LogSource linked = read_journal_directory(temp.path() / "linked", now_ms, lister, monotonic);
    EXPECT_TRUE(linked.available);
    EXPECT_TRUE(linked.truncated);
    EXPECT_EQ(linked.jsonl, "");
}

// Bytes that are not UTF-8 read as U+FFFD, as if the whole file had been decoded first: the
// size that decides truncation is the decoded one.
TEST_F(JournalDirectory, BytesThatAreNotUtf8ReadAsTheirReplacement) {
    fs::create_directories(folder);
    const std::string t = std::to_string(now_ms - 10);
    testing::write_file(
        folder / run_name(now_ms - 10, 1),
        "{\"event\":\"panic\",\"note\":\"\xFF\xC3\",\"schemaVersion\":2,\"stage\":\"\xFF\","
        "\"timestampMs\":" +
            t + "}\n");
    LogSource small = read();
    EXPECT_FALSE(small.truncated);
    EXPECT_EQ(small.jsonl,
              R"({"event":"panic","schemaVersion":2,"stage":"unknown","timestampMs":)" + t + "}\n");

    // 800,000 such bytes decode to 2.4 MB, past what one file may give.
    testing::write_file(folder / run_name(now_ms - 5, 2),
                        std::string(800'000, '\xFF') + "\n" + record_line(now_ms - 5));
    LogSource grown = read();
    EXPECT_TRUE(grown.truncated);
    EXPECT_EQ(times(grown), (std::vector<std::uint64_t>{now_ms - 10, now_ms - 5}));
}

// Files whose lines are rewritten, files with few recent lines among many old ones and files
// kept as they stand join into one text, oldest file first, each line once.
TEST_F(JournalDirectory, FilesOfEveryKindJoinOldestFirst) {
    fs::create_directories(folder);
    auto reordered = [](std::uint64_t ts) {
        return R"({"timestampMs":)" + std::to_string(ts) +
               R"(,"schemaVersion":2,"event":"panic"})" + "\n";
    };
    std::string rewritten;
    std::string as_written;
    std::vector<std::uint64_t> expected;
    for (std::uint64_t i = 0; i < 3; ++i) {
        rewritten += reordered(now_ms - 90 + i);
        expected.push_back(now_ms - 90 + i);
    }
    expected.push_back(now_ms - 50);
    for (std::uint64_t i = 0; i < 3; ++i) {
        as_written += record_line(now_ms - 10 + i);
        expected.push_back(now_ms - 10 + i);
    }
    testing::write_file(folder / run_name(now_ms - 90, 1), rewritten);
    testing::write_file(folder / run_name(now_ms - 50, 2), sized_journal(now_ms - 50, 50'000));
    testing::write_file(folder / run_name(now_ms - 10, 3), as_written);

    LogSource source = read();
    EXPECT_FALSE(source.truncated);
    std::string joined;
    for (std::uint64_t i = 0; i < 3; ++i) {
        joined += record_line(now_ms - 90 + i);
    }
    joined += record_line(now_ms - 50) + as_written;
    EXPECT_EQ(source.jsonl, joined);
    EXPECT_EQ(source.times, expected);
}

TEST_F(JournalDirectory, ReadingStopsAtTheTimeAndOutputBudgets) {
    fs::create_directories(folder);
    for (int i = 0; i < 4; ++i) {
        testing::write_file(folder / run_name(now_ms - 100 + i, i), record_line(now_ms - 100 + i));
    }
    monotonic.set_step(1s);  // every file costs a second; the third check is past 2 s
    LogSource timed = read();
    EXPECT_TRUE(timed.truncated);
    EXPECT_EQ(times(timed), (std::vector<std::uint64_t>{now_ms - 98, now_ms - 97}));

    // Three files of about 0.9 MiB of recent records: the third would pass 2 MiB and is dropped.
    monotonic.set_step(0s);
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (int i = 0; i < 3; ++i) {
        std::string text;
        const std::uint64_t ts = now_ms - 100 + i;
        while (text.size() < 900'000) {
            text += record_line(ts);
        }
        testing::write_file(folder / run_name(ts, i), text);
    }
    LogSource capped = read();
    EXPECT_TRUE(capped.truncated);
    std::vector<std::uint64_t> seen = times(capped);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), now_ms - 99);
    EXPECT_EQ(seen.back(), now_ms - 98);
    EXPECT_EQ(capped.times, seen);
    EXPECT_LE(capped.jsonl.size(), journal_max_output_bytes);
}

}  // namespace
}  // namespace vpn
