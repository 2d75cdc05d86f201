/*
 * Tests the diagnostic archive from single ZIP headers up to the finished file on disk. A small
 * reader parses archives by offset, without the writer's code, and the external unzip tool gives a
 * second opinion. The fixture tests pass collected sources to write_diagnostics_archive and read
 * the result back, checking entry order, generated summaries, the merged timeline and the byte
 * budget. The last tests make files, names or sizes fail and check that the old target survives
 * and no temporary file remains.
 */
#include "diagnostics/diagnostics_archive.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/byte_order.h"
#include "base/json_writer.h"
#include "diagnostics/zip_writer.h"
#include "support/storage_fixture.h"
#include "zip_fields.h"

namespace vpn::diagnostics {
namespace {

using nlohmann::json;
using testing::FaultyFileSystem;

// What the archive's headers say about one entry, read back independently of the writer.
struct ReadEntry {
    std::string name;
    // These values come from the central directory; the local header is only compared with them.
    std::uint16_t needed = 0, made_by = 0, flags = 0, method = 0, time = 0, date = 0;
    std::uint32_t crc = 0, external = 0;
    std::string content;
    // True when version, flags, CRC, both sizes and the name agree between the two headers.
    bool local_matches_central = false;
};

using vpn::testing::u16;
using vpn::testing::u32;

// Walks the central directory from the end record and checks each local header against it.
std::vector<ReadEntry> read_zip(const std::string& zip) {
    std::vector<ReadEntry> entries;
    // Holds only for an archive without a comment, which the check of the comment length at offset
    // 20 confirms. The checks here are EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    const std::size_t end = zip.size() - 22;
    EXPECT_EQ(u32(zip, end), 0x06054b50u);
    EXPECT_EQ(u16(zip, end + 20), 0u) << "no archive comment";
    std::size_t at = u32(zip, end + 16);
    for (unsigned i = 0; i < u16(zip, end + 10); ++i) {
        EXPECT_EQ(u32(zip, at), 0x02014b50u);
        ReadEntry e;
        e.made_by = u16(zip, at + 4);
        e.needed = u16(zip, at + 6);
        e.flags = u16(zip, at + 8);
        e.method = u16(zip, at + 10);
        e.time = u16(zip, at + 12);
        e.date = u16(zip, at + 14);
        e.crc = u32(zip, at + 16);
        // The compressed size. The local header must repeat it as both compressed and uncompressed
        // size, which is right only for stored content.
        const std::uint32_t size = u32(zip, at + 20);
        const std::uint16_t name_length = u16(zip, at + 28);
        EXPECT_EQ(u16(zip, at + 30) + u16(zip, at + 32), 0) << "no extra field or comment";
        e.external = u32(zip, at + 38);
        const std::uint32_t local = u32(zip, at + 42);
        e.name = zip.substr(at + 46, name_length);
        EXPECT_EQ(u32(zip, local), 0x04034b50u);
        // Offsets 4, 6 and 14 of the local header hold version, flags and CRC, 18 and 22 the two
        // sizes, and the name starts at 30. Local sizes and CRC must be filled in, so a writer
        // that left them to a trailing descriptor would not match.
        e.local_matches_central = u16(zip, local + 4) == e.needed &&
                                  u16(zip, local + 6) == e.flags && u32(zip, local + 14) == e.crc &&
                                  u32(zip, local + 18) == size && u32(zip, local + 22) == size &&
                                  zip.substr(local + 30, u16(zip, local + 26)) == e.name;
        e.content = zip.substr(local + 30 + name_length + u16(zip, local + 28), size);
        entries.push_back(std::move(e));
        // The name is the only variable part to step over, since extra field and comment were
        // checked to be empty above.
        at += 46 + name_length;
    }
    return entries;
}

std::string zip_of(const std::vector<ArchiveEntry>& entries) {
    std::string bytes;
    // The writer hands its output to this callback piece by piece, and the pieces in order are the
    // archive. The string is declared first so that it outlives the writer that refers to it.
    ZipWriter zip([&](std::span<const std::uint8_t> chunk) -> Result<void> {
        bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return ok();
    });
    for (const ArchiveEntry& e : entries)
        EXPECT_TRUE(zip.add(e.name, e.bytes).has_value());
    // The central directory and the end record come last in a ZIP, and read_zip starts from them,
    // so the bytes are of no use to it before finish.
    EXPECT_TRUE(zip.finish().has_value());
    return bytes;
}

bool unzip_accepts(const std::filesystem::path& path) {
    // -t reads each entry and checks its CRC without extracting, and -qq with the redirection
    // keeps the test output quiet. The quotes let the path contain spaces. Where unzip is not
    // installed the shell returns an error, which counts as not accepted.
    const std::string command = "unzip -tqq '" + path.string() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// For looking up content only: the map loses the archive order, and a repeated name would keep the
// last content. Tests of the order use read_zip itself.
std::map<std::string, std::string> entries_by_name(const std::string& zip) {
    std::map<std::string, std::string> out;
    for (ReadEntry& e : read_zip(zip))
        out[e.name] = std::move(e.content);
    return out;
}

TEST(ZipWriter, HeadersCarryTheFixedValuesWhateverTheTimeZone) {
    // A zone five and a half hours from UTC would shift any header time that was derived from
    // local time.
    testing::ScopedEnv zone("TZ", "Asia/Kolkata");
    const std::string zip = zip_of({{"a.json", "{}"}, {"журнал.txt", "x"}, {"empty", ""}});
    const auto entries = read_zip(zip);
    ASSERT_EQ(entries.size(), 3u);
    for (const ReadEntry& e : entries) {
        EXPECT_TRUE(e.local_matches_central) << e.name;
        // Version 1.0, enough for stored entries.
        EXPECT_EQ(e.needed, 10) << e.name;
        // The high byte 3 stands for Unix, which gives the external attributes below their meaning
        // as a file mode; the low byte 0x2D is 45, version 4.5.
        EXPECT_EQ(e.made_by, 0x032D) << e.name;
        EXPECT_EQ(e.method, 0) << e.name;
        EXPECT_EQ(e.time, 0x0000) << e.name;
        // A DOS date packs years since 1980, month and day: 0 << 9 | 1 << 5 | 1 is 0x0021, the
        // first of January 1980, the earliest date the format can hold.
        EXPECT_EQ(e.date, 0x0021) << e.name;
        // The upper half, 0x8180, is octal 100600: a regular file that only its owner may read and
        // write.
        EXPECT_EQ(e.external, 0x81800000u) << e.name;
    }
    EXPECT_EQ(entries[0].flags, 0) << "ASCII names need no UTF-8 flag, and no descriptor bit";
    // Bit 11 marks the name as UTF-8, needed here for the Cyrillic letters.
    EXPECT_EQ(entries[1].flags, 1u << 11);
    EXPECT_EQ(entries[0].crc, 0xA3A6BF43u) << "CRC-32 of \"{}\"";
    EXPECT_EQ(entries[1].content, "x");
    // The CRC-32 of no bytes is zero.
    EXPECT_EQ(entries[2].crc, 0u);

    testing::TempDir dir;
    testing::write_file(dir / "t.zip", zip);
    EXPECT_TRUE(unzip_accepts(dir / "t.zip"));
}

TEST(ZipWriter, RefusesASecondEntryOfOneNameAndAddsAfterFinish) {
    // The output is thrown away, as only the answers of add and finish matter here.
    ZipWriter zip([](std::span<const std::uint8_t>) -> Result<void> { return ok(); });
    ASSERT_TRUE(zip.add("a", "1").has_value());
    EXPECT_EQ(zip.add("a", "2").error(), zip_codes::invalid_data);
    ASSERT_TRUE(zip.finish().has_value());
    // The directory has been written by then, so a later entry could no longer be listed in it.
    EXPECT_EQ(zip.add("b", "").error(), zip_codes::invalid_data);
}

TEST(ArchivePriority, WholeNamesOnly) {
    // Seven names have ranks 0 to 6 and the others here share 7. The last two contain a ranked
    // name with something before or after it, so a prefix or suffix match would rank them wrongly.
    const std::pair<const char*, int> cases[] = {
        {"incidents.jsonl", 0},   {"startup.jsonl", 1},
        {"status.json", 2},       {"configuration-summary.json", 3},
        {"os-incidents.json", 4}, {"helper.jsonl", 5},
        {"client.jsonl", 6},      {"routes.json", 7},
        {"xincidents.jsonl", 7},  {"client.jsonl.bak", 7},
    };
    for (auto [name, priority] : cases)
        EXPECT_EQ(archive_entry_priority(name), priority) << name;
}

// Each test gets a fresh fixture and so an empty folder, which is what lets the tests compare the
// complete folder listing.
class ArchiveTest : public ::testing::Test {
protected:
    std::filesystem::path target() const { return fixture.root / "out.zip"; }

    // Takes the sources by value, so a test can pass a copy and write the same sources again, or
    // move them in when it is done with them.
    Result<json> write(CollectedSources sources) {
        return write_diagnostics_archive(std::move(sources), target(), fixture.context);
    }

    std::vector<std::filesystem::path> folder_listing() const {
        std::vector<std::filesystem::path> names;
        for (const auto& e : std::filesystem::directory_iterator(fixture.root.path()))
            names.push_back(e.path().filename());
        // Directory iteration has no fixed order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }

    testing::StorageFixture fixture;
};

// Arranged so that each ordering rule has something to do: the entries are not in archive order,
// the client's records run backwards in time, client and startup share time 20, and startup has a
// line that is not JSON. The dns member has no entry.
CollectedSources small_fixture() {
    CollectedSources s;
    s.now_ms = 1'700'000'000'123;
    s.state = json::object({{"autoConnect", true}, {"phase", "connected"}});
    s.entries = {
        {"routes.json", "[]"},
        {"client.jsonl",
         "{\"timestampMs\":20,\"event\":\"b\"}\n{\"timestampMs\":10,\"event\":\"a\"}"},
        {"incidents.jsonl", "{\"timestampMs\":15,\"event\":\"crash\"}"},
        {"startup.jsonl", "{\"timestampMs\":20,\"event\":\"s\"}\nnot json\n"},
    };
    s.collection = json::object({{"routes", {{"status", "collected"}, {"exitCode", 0}}},
                                 {"client", {{"status", "collected"}}},
                                 {"dns", {{"status", "notFound"}}}});
    return s;
}

TEST_F(ArchiveTest, SmallFixtureGivesTheGoldenEntries) {
    auto answer = write(small_fixture());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // A member with status notFound does not make the export partial.
    EXPECT_EQ(write_json_compact(answer.value()), R"({"status":"saved"})");
    ASSERT_TRUE(unzip_accepts(target()));
    const std::string zip = testing::read_file(target());

    std::vector<std::string> order;
    for (const ReadEntry& e : read_zip(zip))
        order.push_back(e.name);
    // routes.json was added first but has the lowest rank, so it follows the ranked journals. The
    // four generated entries come after all collected ones.
    EXPECT_EQ(order, (std::vector<std::string>{"incidents.jsonl", "startup.jsonl", "status.json",
                                               "configuration-summary.json", "client.jsonl",
                                               "routes.json", "timeline.jsonl", "manifest.json",
                                               "report.json", "summary.txt"}));

    auto files = entries_by_name(zip);
    EXPECT_EQ(files["status.json"], R"({
  "observedAtMs": 1700000000123,
  "scope": "last app observation; not an active connectivity test",
  "state": {
    "autoConnect": true,
    "phase": "connected"
  }
})");
    // Only these four settings are taken from the state. Those it lacks are written as null and
    // not left out, and phase does not appear.
    EXPECT_EQ(files["configuration-summary.json"], R"({
  "autoConnect": true,
  "desiredConnected": null,
  "filteringEnabled": null,
  "setupComplete": null
})");
    // Startup comes before client in the archive, so its record of equal time comes first;
    // incidents stay out.
    EXPECT_EQ(files["timeline.jsonl"],
              "{\"event\":\"a\",\"timestampMs\":10}\n"
              "{\"event\":\"s\",\"timestampMs\":20}\n"
              "{\"event\":\"b\",\"timestampMs\":20}");
    // The part that manifest and report share. It stops before windowHours because the keys are
    // sorted and the report's state falls between schemaVersion and windowHours.
    const std::string manifest_body = R"(  "appVersion": "0.2.35",
  "architecture": "aarch64",
  "collection": {
    "client": {
      "status": "collected"
    },
    "dns": {
      "status": "notFound"
    },
    "routes": {
      "exitCode": 0,
      "status": "collected"
    }
  },
  "generatedAtMs": 1700000000123,
  "maxBytesPerComponent": 2097152,
  "maxBytesTotal": 10485760,
  "partial": false,
  "platform": "windows",
  "schemaVersion": 2,
)";
    EXPECT_EQ(files["manifest.json"], "{\n" + manifest_body + "  \"windowHours\": 72\n}");
    EXPECT_EQ(files["report.json"], "{\n" + manifest_body + R"(  "state": {
    "autoConnect": true,
    "phase": "connected"
  },
  "windowHours": 72
})");
    EXPECT_EQ(files["summary.txt"],
              "TalvoVPN diagnostic export\n"
              "Version: 0.2.35 / windows / aarch64\n"
              "Collection: complete\n"
              "client: collected\n"
              "dns: notFound\n"
              "routes: collected\n"
              "\n"
              "A missing clean exit is uncleanExitUnknown, not proof of a crash. Missing OS "
              "evidence does not rule out a crash.\n"
              "Includes account/device identifiers and network configuration. No credentials, "
              "profiles, browsing traffic, raw memory dumps or support-message text.\n"
              "Attach this ZIP to support yourself. Expanded evidence is not uploaded "
              "automatically. Delete the ZIP when no longer needed.\n");
    // Nothing but the target is left, so the temporary file is gone after a successful write too.
    EXPECT_EQ(folder_listing(), std::vector<std::filesystem::path>{"out.zip"});
}

TEST_F(ArchiveTest, EmptyCollectionIsCompleteWithNoMemberLines) {
    ASSERT_EQ(write(CollectedSources{}).value()["status"], "saved");
    auto summary = entries_by_name(testing::read_file(target()))["summary.txt"];
    // The empty line follows straight after the completeness line, where member lines would
    // otherwise stand.
    EXPECT_TRUE(
        summary.starts_with("TalvoVPN diagnostic export\nVersion: 0.2.35 / windows / "
                            "aarch64\nCollection: complete\n\nA missing clean exit"));
}

TEST(ArchivePartial, WhichMembersMakeTheExportPartial) {
    // Only the texts collected and notFound count as complete, and a legacy mark overrides even
    // collected. A missing status, a number in its place or a member that is not an object all
    // count as partial.
    const std::pair<json, bool> cases[] = {
        {json::object(), false},
        {{{"a", {{"status", "collected"}}}, {"b", {{"status", "notFound"}}}}, false},
        {{{"a", {{"status", "collected"}, {"legacy", true}}}}, true},
        {{{"a", {{"status", "timeout"}}}}, true},
        {{{"a", {{"exitCode", 0}}}}, true},
        {{{"a", {{"status", 1}}}}, true},
        {{{"a", nullptr}}, true},
    };
    for (const auto& [collection, partial] : cases)
        EXPECT_EQ(collection_is_partial(collection), partial) << collection.dump();
}

TEST(ArchiveBudget, KeepsWhatFitsAndMarksWhatWasDropped) {
    std::uint64_t remaining = 10;
    json collection = {{"big", {{"status", "collected"}, {"exitCode", 0}}}};
    // Eleven bytes do not fit into ten. The budget stays as it was, and the member is replaced as
    // a whole, so its exitCode disappears.
    EXPECT_FALSE(apply_total_budget(remaining, collection, {"big.json", std::string(11, 'x')}));
    EXPECT_EQ(remaining, 10u);
    EXPECT_EQ(write_json_compact(collection["big"]),
              R"({"bytes":0,"reason":"total_budget","status":"truncated"})");
    EXPECT_TRUE(apply_total_budget(remaining, collection, {"small.json", std::string(4, 'x')}));
    // Four bytes left six, and an entry of exactly six still fits.
    EXPECT_TRUE(apply_total_budget(remaining, collection, {"exact.jsonl", std::string(6, 'x')}));
    EXPECT_EQ(remaining, 0u);
    // With nothing left, even one byte is refused. The member is found by the entry's name without
    // its extension, whether .json or .jsonl, and is created if it was absent.
    EXPECT_FALSE(apply_total_budget(remaining, collection, {"helper.jsonl", "x"}));
    EXPECT_FALSE(apply_total_budget(remaining, collection, {"status.json", "x"}));
    EXPECT_TRUE(collection.contains("helper") && collection.contains("status"));
    // big, helper and status: entries that were kept add no member of their own.
    EXPECT_EQ(collection.size(), 3u);
}

TEST_F(ArchiveTest, EntryFillingTheBudgetLeavesAnEmptyTimelineAndStillSaves) {
    CollectedSources s;
    // Everything but the two generated summaries, which come to a known size.
    const std::string status =
        write_json_pretty(json::object({{"observedAtMs", 0},
                                        {"scope",
                                         "last app observation; not an active "
                                         "connectivity test"},
                                        {"state", json::object()}}));
    const std::string configuration = write_json_pretty(json::object({{"autoConnect", nullptr},
                                                                      {"desiredConnected", nullptr},
                                                                      {"filteringEnabled", nullptr},
                                                                      {"setupComplete", nullptr}}));
    // One record, padded with white space to fill the budget exactly.
    std::string client = "{\"timestampMs\":1}";
    // Trailing white space keeps the line a valid record, so the timeline can only come out empty
    // for lack of room. The two summaries are subtracted because they use the same budget; their
    // sizes were worked out for the default time 0 and an empty state.
    client.resize(archive_entry_budget - status.size() - configuration.size(), ' ');
    s.entries = {{"client.jsonl", client}};
    s.collection = {{"client", {{"status", "collected"}}}};
    ASSERT_EQ(write(std::move(s)).value()["status"], "saved");
    auto files = entries_by_name(testing::read_file(target()));
    // The entry was kept whole, so it was not the one to give way.
    EXPECT_EQ(files["client.jsonl"].size(), client.size());
    EXPECT_EQ(files["timeline.jsonl"], "");
}

TEST_F(ArchiveTest, BigEntryDroppedSmallerKeptAndTimelineKeepsTheNewest) {
    CollectedSources s;
    std::string client;
    const std::string padding(200, 'p');
    // Each line takes 224 bytes plus the digits of its time, 2,736,890 bytes in all. With the nine
    // million of modules.json that is more than the 10,485,760 allowed in total, so one of the two
    // has to go.
    for (int t = 0; t < 12'000; ++t)
        client += "{\"p\":\"" + padding + "\",\"timestampMs\":" + std::to_string(t) + "}\n";
    s.entries = {{"modules.json", std::string(9'000'000, 'm')},
                 {"client.jsonl", client},  // sorted ahead of modules
                 {"routes.json", "[1]"}};
    s.collection = {{"modules", {{"status", "collected"}, {"exitCode", 0}}},
                    {"client", {{"status", "collected"}}},
                    {"routes", {{"status", "collected"}}}};
    // The dropped entry turns its member to truncated, and that makes the whole export partial.
    ASSERT_EQ(write(std::move(s)).value()["status"], "partial");
    ASSERT_TRUE(unzip_accepts(target()));
    auto files = entries_by_name(testing::read_file(target()));
    EXPECT_FALSE(files.contains("modules.json"));
    // It comes after modules.json in the list, so smaller entries are still taken once a large one
    // has been refused.
    EXPECT_EQ(files["routes.json"], "[1]");
    EXPECT_NE(files["manifest.json"].find(R"("modules": {
      "bytes": 0,
      "reason": "total_budget",
      "status": "truncated"
    })"),
              std::string::npos);
    const std::string& timeline = files["timeline.jsonl"];
    // The cap counts a line feed for each line, but the last line is stored without one, hence the
    // extra byte.
    EXPECT_LE(timeline.size() + 1, archive_timeline_cap);
    EXPECT_TRUE(timeline.ends_with("\"timestampMs\":11999}"));
    // With the colon in front and the brace behind, this matches time 0 alone and not 10 or 11990.
    EXPECT_EQ(timeline.find("\"timestampMs\":0}"), std::string::npos);
}

// Journal extracts normally hold only records in the archive's compact form; anything else is
// still any JSON value, written compactly, and a line that is not JSON is left out.
TEST_F(ArchiveTest, TimelineTakesLinesOfEveryShape) {
    // Keys come out sorted, needless escapes are resolved and numbers rewritten, so 1E3 becomes
    // 1000.0. Values without an unsigned integer as timestampMs, such as -1, "40" or 1.0, sort
    // ahead of time 2 in their given order. White space around a record is dropped, carriage
    // returns included. Left out are the records with a repeated key (times 5 and 27), a leading
    // zero (020), text after the object (21 and 22), a byte order mark (23) and invalid UTF-8
    // (26).
    const std::string client =
        "{\"event\":\"heartbeat\",\"schemaVersion\":2,\"timestampMs\":30}\n"
        "{\"b\":1,\"a\":2,\"timestampMs\":30}\n"
        " {\"timestampMs\":10 , \"x\":\"\\u0041\\/\\u0436\\u0001\\t\"} \n"
        "{\"timestampMs\":20,\"f\":1.50,\"e\":1E3,\"n\":-0,\"i\":-7}\n"
        "[1,2]\n"
        "\"text\"\n"
        "null\n"
        "{\"timestampMs\":-1}\n"
        "{\"timestampMs\":\"40\"}\n"
        "{\"timestampMs\":1.0}\n"
        "{\"a\":1,\"a\":2,\"timestampMs\":5}\n"
        "{\"timestampMs\":25}\r\n"
        "\n"
        "{\"timestampMs\":18446744073709551615}\n"
        "{\"nested\":{\"z\":1,\"a\":[{\"y\":2,\"b\":3}]},\"timestampMs\":15}\n"
        "{\"s\":\"\xD0\xB6\",\"timestampMs\":12}\n"
        "{\"event\":\"heartbeat\",\"schemaVersion\":2,\"timestampMs\":020}\n"
        "{\"event\":\"heartbeat\",\"schemaVersion\":2,\"timestampMs\":21}x\n"
        "{\"event\":\"heartbeat\",\"schemaVersion\":2,\"timestampMs\":22}{}\n"
        "\xEF\xBB\xBF{\"event\":\"heartbeat\",\"schemaVersion\":2,\"timestampMs\":23}\n"
        "{\"action\":\"Connect\",\"event\":\"ipcFinished\",\"schemaVersion\":1,\"timestampMs\":24}"
        "\n"
        "{\"s\":\"\xFF\",\"timestampMs\":26}\n"
        "{\"event\":\"heartbeat\",\"schemaVersion\":2,\"timestampMs\":27,\"event\":\"x\"}\n"
        "{\"event\":\"heartbeat\",\"schemaVersion\":2,\"timestampMs\":28} \n"
        "{\"event\":\"heartbeat\",\"schemaVersion\":2,\"timestampMs\":29,\"traceId\":\"A\"}\r";
    const std::string helper =
        "{\"event\":\"heartbeat\",\"schemaVersion\":2,\"timestampMs\":30,\"z\":\"helper\"}\n"
        "{\"event\":\"heartbeat\",\"schemaVersion\":2,\"timestampMs\":2}";
    CollectedSources s;
    // Only startup, helper and client feed the timeline: the records with time 1 in
    // incidents.jsonl and notes.json do not show up. The 200 nested arrays are well formed but too
    // deep, and are left out as well.
    s.entries = {{"client.jsonl", client},
                 {"helper.jsonl", helper},
                 {"incidents.jsonl", "{\"timestampMs\":1}"},
                 {"notes.json", "{\"timestampMs\":1}"},
                 {"startup.jsonl", "{\"timestampMs\":30,\"z\":\"startup\"}\n" +
                                       std::string(200, '[') + std::string(200, ']')}};
    // Passes a copy, as the sources are measured and written again below.
    ASSERT_TRUE(write(s).has_value());
    // Equal times keep the archive's order: startup, helper, client.
    EXPECT_EQ(entries_by_name(testing::read_file(target()))["timeline.jsonl"],
              "[1,2]\n"
              "\"text\"\n"
              "null\n"
              "{\"timestampMs\":-1}\n"
              "{\"timestampMs\":\"40\"}\n"
              "{\"timestampMs\":1.0}\n"
              "{\"event\":\"heartbeat\",\"schemaVersion\":2,\"timestampMs\":2}\n"
              "{\"timestampMs\":10,\"x\":\"A/\xD0\xB6\\u0001\\t\"}\n"
              "{\"s\":\"\xD0\xB6\",\"timestampMs\":12}\n"
              "{\"nested\":{\"a\":[{\"b\":3,\"y\":2}],\"z\":1},\"timestampMs\":15}\n"
              "{\"e\":1000.0,\"f\":1.5,\"i\":-7,\"n\":-0.0,\"timestampMs\":20}\n"
              "{\"action\":\"Connect\",\"event\":\"ipcFinished\",\"schemaVersion\":1,"
              "\"timestampMs\":24}\n"
              "{\"timestampMs\":25}\n"
              "{\"event\":\"heartbeat\",\"schemaVersion\":2,\"timestampMs\":28}\n"
              "{\"event\":\"heartbeat\",\"schemaVersion\":2,\"timestampMs\":29,\"traceId\":\"A\"}\n"
              "{\"timestampMs\":30,\"z\":\"startup\"}\n"
              "{\"event\":\"heartbeat\",\"schemaVersion\":2,\"timestampMs\":30,\"z\":\"helper\"}\n"
              "{\"event\":\"heartbeat\",\"schemaVersion\":2,\"timestampMs\":30}\n"
              "{\"a\":2,\"b\":1,\"timestampMs\":30}\n"
              "{\"timestampMs\":18446744073709551615}");

    // Cut to the newest lines that fit with their line feeds; the cap comes from what the budget
    // leaves.
    const std::string status = write_json_pretty(
        json::object({{"observedAtMs", 0},
                      {"scope", "last app observation; not an active connectivity test"},
                      {"state", json::object()}}));
    const std::string configuration = write_json_pretty(json::object({{"autoConnect", nullptr},
                                                                      {"desiredConnected", nullptr},
                                                                      {"filteringEnabled", nullptr},
                                                                      {"setupComplete", nullptr}}));
    // The sizes of everything that draws on the budget before the padding is added.
    std::uint64_t used = status.size() + configuration.size();
    for (const ArchiveEntry& e : s.entries)
        used += e.bytes.size();
    const std::uint64_t cap = 100;
    // Leaves exactly 100 bytes for the timeline. Counted from the newest, the lines take 37 and 31
    // bytes with their line feeds, 68 together; the next one needs 57 and would make 125, so two
    // lines remain.
    s.entries.push_back({"padding.json", std::string(archive_entry_budget - used - cap, ' ')});
    ASSERT_TRUE(write(s).has_value());
    EXPECT_EQ(entries_by_name(testing::read_file(target()))["timeline.jsonl"],
              "{\"a\":2,\"b\":1,\"timestampMs\":30}\n"
              "{\"timestampMs\":18446744073709551615}");
}

TEST_F(ArchiveTest, ReplacesAnExistingTarget) {
    // These bytes are not a ZIP, so unzip can accept the target only if it was really replaced.
    testing::write_file(target(), "old");
    ASSERT_TRUE(write(small_fixture()).has_value());
    EXPECT_TRUE(unzip_accepts(target()));
    EXPECT_EQ(folder_listing(), std::vector<std::filesystem::path>{"out.zip"});
}

TEST_F(ArchiveTest, FailuresLeaveTheOldTargetAndNoTemporaryFile) {
    // One failure for each stage of the write, from creating the temporary file to moving it over
    // the target.
    for (auto step : {FaultyFileSystem::Step::CreateFile, FaultyFileSystem::Step::Write,
                      FaultyFileSystem::Step::Flush, FaultyFileSystem::Step::Close,
                      FaultyFileSystem::Step::Move}) {
        // A fixture for each step keeps one failure, and whatever it leaves in the folder, from
        // affecting the next.
        testing::StorageFixture local;
        local.files.fail(step);
        const auto path = local.root / "out.zip";
        testing::write_file(path, "old");
        EXPECT_TRUE(write_diagnostics_archive(small_fixture(), path, local.context).is_error())
            << static_cast<int>(step);
        EXPECT_EQ(testing::read_file(path), "old");
        // The old target must be the only thing in the folder, so the temporary file was removed
        // on each of these paths.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(local.root.path()),
                                std::filesystem::directory_iterator()),
                  1)
            << static_cast<int>(step);
        // Windows normally refuses to move or delete an open file, so the temporary file has to be
        // closed first, also after an error.
        EXPECT_FALSE(local.files.moved_or_removed_while_open());
    }
    // A folder where the file should go, and a file where its folder should be.
    std::filesystem::create_directory(fixture.root / "taken");
    EXPECT_TRUE(write_diagnostics_archive(small_fixture(), fixture.root / "taken", fixture.context)
                    .is_error());
    // A plain file as the parent, so no temporary file can be created next to the target.
    testing::write_file(fixture.root / "plain", "x");
    EXPECT_TRUE(write_diagnostics_archive(small_fixture(), fixture.root / "plain" / "out.zip",
                                          fixture.context)
                    .is_error());
    // The folder holds just what the test put there, so neither refusal left a temporary file
    // behind.
    EXPECT_EQ(folder_listing(), (std::vector<std::filesystem::path>{"plain", "taken"}));
    EXPECT_TRUE(std::filesystem::is_empty(fixture.root / "taken"));
}

TEST_F(ArchiveTest, GivesUpWhenEveryTemporaryNameIsTaken) {
    // A random source of zero bytes names every attempt ".tmpAAAAAA".
    testing::write_file(fixture.root / ".tmpAAAAAA", "someone else's");
    // Succeeds each time with the same bytes, so each new attempt meets the same taken name. It
    // also counts how often it was asked.
    struct Zeros : RandomSource {
        Result<void> fill(std::span<std::uint8_t> out) override {
            std::fill(out.begin(), out.end(), 0);
            ++calls;
            return ok();
        }
        std::size_t calls = 0;
    } zeros;
    // The context keeps only a pointer, so zeros must live until the write has returned.
    fixture.context.random = &zeros;
    EXPECT_EQ(write(small_fixture()).error(), archive_codes::already_exists);
    // One draw for each attempt, and a fixed number of attempts, so a folder full of taken names
    // cannot keep the export going forever.
    EXPECT_EQ(zeros.calls, archive_temporary_attempts);
    // A file the export did not create is neither overwritten nor removed when it gives up.
    EXPECT_EQ(testing::read_file(fixture.root / ".tmpAAAAAA"), "someone else's");
    EXPECT_FALSE(std::filesystem::exists(target()));
}

TEST_F(ArchiveTest, CeilingRefusesBeforeAnyFileIsCreated) {
    CollectedSources s;
    // Entries that fit the budget, with a state large enough to push the generated ones over.
    s.entries = {{"modules.json", std::string(archive_entry_budget - 250'000, 'm')}};
    // The state is written twice, in status.json and again in report.json. The first copy fits
    // into the 250,000 bytes left free, with roughly 50,000 to spare; the second comes on top of
    // the entries.
    s.state = {{"blob", std::string(200'000, 's')}};
    EXPECT_EQ(write(std::move(s)).error(), archive_codes::invalid_data);
    // The total is checked before the temporary file is created, so there is nothing to clean up.
    EXPECT_TRUE(fixture.files.created_files().empty());
}

}  // namespace
}  // namespace vpn::diagnostics
