/*
 * Pins down how a diagnostic record is reduced to known keys and listed words, and how whole
 * journal texts are read, cut and collected on top of that. A central table gives inputs with
 * their exact output, or a refusal, and runs them through the tree normaliser, the direct writer
 * and the line reader, so that the three must agree byte for byte. Later tests move outward: file
 * names, then lines with their time window, length limit and output budget, then the collection
 * entry made from a source. Where a quicker path exists it is compared with the slower one, so the
 * table is what fixes the absolute results. The tests share helpers but no mutable state.
 */
#include "journal/record_rules.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "journal/allow_lists.h"
#include "support/integer_forms.h"

namespace vpn {
namespace {

using nlohmann::json;

// Words are matched exactly, case included. The lists bound what a journal can contain, so a new
// word has to be added to its list and the count here raised with it.
TEST(AllowLists, CompleteAndExact) {
    // Putting the list into a set first means the number counts distinct words: a word overwritten
    // by a copy of another one leaves 32 and fails.
    EXPECT_EQ(std::set<std::string_view>(diagnostic_events.begin(), diagnostic_events.end()).size(),
              33u);
    EXPECT_EQ(std::set<std::string_view>(diagnostic_values.begin(), diagnostic_values.end()).size(),
              202u);
    // A stage that the program writes through a constant must itself be listed, or the record
    // would carry "unknown" in its place.
    EXPECT_TRUE(is_diagnostic_value(framework_ready_stage));
    EXPECT_TRUE(is_diagnostic_value("unknown"));
    EXPECT_TRUE(is_diagnostic_value("priorRunWithoutCleanMarker"));
    EXPECT_FALSE(is_diagnostic_value("Connect"));
    EXPECT_TRUE(is_diagnostic_event("uiEvent"));
    EXPECT_FALSE(is_diagnostic_event("UiEvent"));
    // The lookup has no failure result. A word outside the list, here one in the wrong case, comes
    // back as "unknown", which is itself a listed value, so looking it up again changes nothing.
    EXPECT_EQ(lookup_diagnostic_value("switchaccount"), "unknown");
}

// One row of the table. The members are bare pointers to string literals, which live as long as
// the program, so rows can be copied freely into the test parameters.
struct NormaliseCase {
    const char* name;
    const char* input;
    const char* expected;  // nullptr: refused
};

class Normalise : public ::testing::TestWithParam<NormaliseCase> {};

// Takes one row through each route a record can travel: the tree normaliser, the member-based
// normaliser with its appender, and the line reader. A rule changed in one route but not in the
// others fails here, under the name of the row.
TEST_P(Normalise, Case) {
    const NormaliseCase& c = GetParam();
    // Through the strict reader, as journal lines are: it is where "-0" is told apart from 0.
    json input = read_json_detailed(c.input).value();
    // Both normalisers get the same parsed input, so a difference between them comes from their
    // rules and not from the parsing.
    std::optional<json> out = normalize_diagnostic_record(input);
    // The journals write the same bytes straight from the members, without the tree.
    std::optional<NormalizedRecord> direct = normalize_record(RecordMembers(input));
    if (c.expected == nullptr) {
        // The message dereferences an empty optional in the passing case, which is harmless: the
        // streamed operands are evaluated when the expectation fails, and then there is a value to
        // print.
        EXPECT_FALSE(out.has_value()) << write_json_compact(*out);
        EXPECT_FALSE(direct.has_value());
    } else {
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(write_json_compact(*out), c.expected);
        ASSERT_TRUE(direct.has_value());
        // The line starts with some text so that the check below proves the appender adds to the
        // end and neither clears nor overwrites what a caller has already gathered.
        std::string line = "kept";
        append_normalized_record(line, *direct);
        EXPECT_EQ(line, std::string("kept") + c.expected);
        // The written form is what a journal read takes as it stands.
        EXPECT_EQ(written_record_time(c.expected), direct->timestamp_ms);
    }
    // Read back from a journal, where lines are read without a tree where they can be: the same.
    const std::uint64_t any = std::numeric_limits<std::uint64_t>::max();
    // With the current time and the window both at the 64-bit maximum, no timestamp lies in the
    // future and the window reaches back to 0. Time therefore drops nothing, not even in the row
    // whose timestamp is 18446744073709551615, and the outcome rests on the record alone.
    EXPECT_EQ(read_jsonl_records(c.input, any, any).jsonl,
              c.expected ? std::string(c.expected) + "\n" : std::string());
}

// The three members a record needs, without the braces, so that a row can close the object at
// once, append more members, or nest it under "record". The keys are deliberately not in output
// order, which makes the normaliser sort them.
#define BASE R"("schemaVersion":2,"event":"panic","timestampMs":5)"
// What BASE becomes: the same members with their keys in alphabetical order. Rows whose extra
// members are all dropped expect exactly this text between braces.
#define OUT R"("event":"panic","schemaVersion":2,"timestampMs":5)"

// Bad event, time or schema refuses the whole record, while a bad optional member costs that
// member alone. In "integers", -5 and 9223372036854775807 stay, whereas 2.5, 9223372036854775808,
// "3" and 1.0 vanish: an integer must be written as one and fit a signed 64-bit value. In "words",
// "Connected" is a string outside the list and becomes "unknown", but the number 5 is no word at
// all and is dropped. The spelling rows show "operationId" and "traceId" coming out with a capital
// "ID", the capital spelling winning when both are valid.
const NormaliseCase normalise_cases[] = {
    {"minimal", "{" BASE "}", "{" OUT "}"},
    {"not_object", "[1]", nullptr},
    {"schema_1_becomes_2", R"({"schemaVersion":1,"event":"panic","timestampMs":5})", "{" OUT "}"},
    {"schema_3", R"({"schemaVersion":3,"event":"panic","timestampMs":5})", nullptr},
    {"schema_string", R"({"schemaVersion":"2","event":"panic","timestampMs":5})", nullptr},
    {"schema_fraction", R"({"schemaVersion":2.0,"event":"panic","timestampMs":5})", nullptr},
    {"unknown_event", R"({"schemaVersion":2,"event":"Panic","timestampMs":5})", nullptr},
    {"ts_negative", R"({"schemaVersion":2,"event":"panic","timestampMs":-1})", nullptr},
    {"ts_minus_zero", R"({"schemaVersion":2,"event":"panic","timestampMs":-0})", nullptr},
    {"ts_fraction", R"({"schemaVersion":2,"event":"panic","timestampMs":1.5})", nullptr},
    {"ts_exponent", R"({"schemaVersion":2,"event":"panic","timestampMs":1e3})", nullptr},
    {"ts_string", R"({"schemaVersion":2,"event":"panic","timestampMs":"5"})", nullptr},
    {"ts_above_u64", R"({"schemaVersion":2,"event":"panic","timestampMs":18446744073709551616})",
     nullptr},
    {"ts_u64_max", R"({"schemaVersion":2,"event":"panic","timestampMs":18446744073709551615})",
     R"({"event":"panic","schemaVersion":2,"timestampMs":18446744073709551615})"},
    {"words",
     "{" BASE R"(,"action":"connect","phase":"Connected","code":5,"stage":"")"
     R"(,"outcome":"failed","field":"id"})",
     R"({"action":"connect","event":"panic","field":"id","outcome":"failed","phase":"unknown",)"
     R"("schemaVersion":2,"stage":"unknown","timestampMs":5})"},
    {"integers",
     "{" BASE R"(,"durationMs":-5,"value":2.5,"sequence":9223372036854775807)"
     R"(,"elapsedMs":9223372036854775808,"osCode":"3","handleCount":1.0})",
     R"({"durationMs":-5,"event":"panic","schemaVersion":2,"sequence":9223372036854775807,)"
     R"("timestampMs":5})"},
    {"ids",
     "{" BASE R"(,"traceId":"{0123ABCD-0000-4000-8000-00000000000A}")"
     R"(,"runID":"nope","session":"urn:uuid:0123abcd-0000-4000-8000-00000000000b"})",
     R"({"event":"panic","schemaVersion":2,"session":"0123abcd-0000-4000-8000-00000000000b",)"
     R"("timestampMs":5,"traceID":"0123abcd-0000-4000-8000-00000000000a"})"},
    {"operation_id_spellings_capital_wins",
     "{" BASE R"(,"operationId":"00000000-0000-4000-8000-000000000001")"
     R"(,"operationID":"00000000-0000-4000-8000-000000000002"})",
     R"({"event":"panic","operationID":"00000000-0000-4000-8000-000000000002","schemaVersion":2,)"
     R"("timestampMs":5})"},
    {"trace_id_spellings_capital_wins",
     "{" BASE R"(,"traceID":"00000000-0000-4000-8000-000000000002")"
     R"(,"traceId":"00000000-0000-4000-8000-000000000001"})",
     R"({"event":"panic","schemaVersion":2,"timestampMs":5,)"
     R"("traceID":"00000000-0000-4000-8000-000000000002"})"},
    {"lower_spelling_kept_when_capital_invalid",
     "{" BASE R"(,"operationId":"00000000-0000-4000-8000-000000000001","operationID":"x"})",
     R"({"event":"panic","operationID":"00000000-0000-4000-8000-000000000001","schemaVersion":2,)"
     R"("timestampMs":5})"},
    {"version_and_component",
     "{" BASE R"(,"version":"1.2.3-7+8","component":"shell","desiredConnected":true})",
     R"({"component":"shell","desiredConnected":true,"event":"panic","schemaVersion":2,)"
     R"("timestampMs":5,"version":"1.2.3-7+8"})"},
    // Only digits, ".", "+" and "-" may appear, so a pre-release word does not pass.
    {"version_with_letters", "{" BASE R"(,"version":"1.2.3-beta+7"})", "{" OUT "}"},
    {"version_rules", "{" BASE R"(,"version":"v1","component":"Shell"})", "{" OUT "}"},
    {"version_41_bytes", "{" BASE R"(,"version":"11111111111111111111111111111111111111111"})",
     "{" OUT "}"},
    {"version_empty", "{" BASE R"(,"version":""})",
     R"({"event":"panic","schemaVersion":2,"timestampMs":5,"version":""})"},
    {"line_column", "{" BASE R"(,"line":10000000,"column":10000001,"asset":"index-a_B9.js"})",
     R"({"asset":"index-a_B9.js","event":"panic","line":10000000,"schemaVersion":2,)"
     R"("timestampMs":5})"},
    {"unlisted_keys_dropped", "{" BASE R"(,"message":"secret","earlyEntry":1,"record":[]})",
     "{" OUT "}"},
    // A flat record is its own envelope, so its processId is read.
    {"flat_process_id", "{" BASE R"(,"processId":3})",
     R"({"event":"panic","processID":3,"schemaVersion":2,"timestampMs":5})"},
    // Envelope: event, time and words from the inner record only; processID, component and
    // version prefer the envelope; integers and ids fall back to it.
    {"envelope",
     R"({"event":"heartbeat","action":"quit","processId":7,"component":"client","version":"9",)"
     R"("value":3,"durationMs":4,"session":"00000000-0000-4000-8000-000000000003",)"
     R"("record":{)" BASE R"(,"value":1,"processID":8,"component":"helper","version":"1"}})",
     R"({"component":"client","durationMs":4,"event":"panic","processID":7,"schemaVersion":2,)"
     R"("session":"00000000-0000-4000-8000-000000000003","timestampMs":5,"value":1,"version":"9"})"},
    {"envelope_process_id_order",
     R"({"processID":6,"record":{)" BASE R"(,"processID":8,"processId":9}})",
     R"({"event":"panic","processID":6,"schemaVersion":2,"timestampMs":5})"},
    {"inner_process_id_used_last", R"({"processId":-1,"record":{)" BASE R"(,"processID":8}})",
     R"({"event":"panic","processID":8,"schemaVersion":2,"timestampMs":5})"},
    {"invalid_envelope_component_blocks_inner",
     R"({"component":"other","record":{)" BASE R"(,"component":"helper"}})", "{" OUT "}"},
    {"inner_non_uuid_string_blocks_envelope",
     R"({"runID":"00000000-0000-4000-8000-000000000003","record":{)" BASE R"(,"runID":"x"}})",
     "{" OUT "}"},
    {"record_not_object_reads_flat", "{" BASE R"(,"record":5})", "{" OUT "}"},
    {"every_key",
     R"({"schemaVersion":1,"event":"uiEvent","timestampMs":1,"action":"quit","phase":"idle",)"
     R"("code":"busy","field":"id","stage":"jsError","outcome":"failed","value":-1,)"
     R"("durationMs":2,"sequence":3,"elapsedMs":4,"osCode":5,"uiResponseAgeMs":6,)"
     R"("mainResponseAgeMs":7,"settingsResponseAgeMs":8,"welcomeResponseAgeMs":9,)"
     R"("rssBytes":10,"peakRssBytes":11,"cpuTimeMs":12,"handleCount":13,"droppedRecords":14,)"
     R"("operationId":"00000000-0000-4000-8000-000000000001",)"
     R"("traceID":"00000000-0000-4000-8000-000000000002",)"
     R"("session":"00000000-0000-4000-8000-000000000003",)"
     R"("runID":"00000000-0000-4000-8000-000000000004","processID":15,)"
     R"("component":"updater","version":"1.0","desiredConnected":false,"line":16,"column":17,)"
     R"("asset":"index-x.js"})",
     R"({"action":"quit","asset":"index-x.js","code":"busy","column":17,"component":"updater",)"
     R"("cpuTimeMs":12,"desiredConnected":false,"droppedRecords":14,"durationMs":2,)"
     R"("elapsedMs":4,"event":"uiEvent","field":"id","handleCount":13,"line":16,)"
     R"("mainResponseAgeMs":7,"operationID":"00000000-0000-4000-8000-000000000001",)"
     R"("osCode":5,"outcome":"failed","peakRssBytes":11,"phase":"idle","processID":15,)"
     R"("rssBytes":10,"runID":"00000000-0000-4000-8000-000000000004","schemaVersion":2,)"
     R"("sequence":3,"session":"00000000-0000-4000-8000-000000000003",)"
     R"("settingsResponseAgeMs":8,"stage":"jsError","timestampMs":1,)"
     R"("traceID":"00000000-0000-4000-8000-000000000002","uiResponseAgeMs":6,"value":-1,)"
     R"("version":"1.0","welcomeResponseAgeMs":9})"},
};

// The row's name becomes part of the test's name, so it must be unique and made of ASCII letters,
// digits and underscores; GoogleTest rejects other names when it registers the suite.
INSTANTIATE_TEST_SUITE_P(Table, Normalise, ::testing::ValuesIn(normalise_cases),
                         [](const auto& test) { return std::string(test.param.name); });

// A JSON number built in code can be stored as signed or unsigned, unlike one that came through
// the reader. The normaliser must look at the value and not at the storage type, or the same
// record would be kept or refused depending on who built it.
TEST(Normalise, IntegersCountByValueWhateverBuiltThem) {
    for (const auto& form : testing::integer_forms()) {
        SCOPED_TRACE(form.name);
        // The time decides whether the record is kept at all.
        json timed = {{"schemaVersion", 2}, {"event", "panic"}, {"timestampMs", form.value}};
        // For the time, a form without an unsigned value refuses the record as a whole; the same
        // form in an optional field further down costs that field alone.
        std::optional<json> kept = normalize_diagnostic_record(timed);
        ASSERT_EQ(kept.has_value(), form.as_unsigned.has_value());
        if (kept) {
            EXPECT_EQ((*kept)["timestampMs"], *form.as_unsigned);
        }

        // The process id, line and column are kept or dropped one by one.
        json record = {{"schemaVersion", std::int64_t{2}},
                       {"event", "panic"},
                       {"timestampMs", std::int64_t{5}},
                       {"processID", form.value},
                       {"line", form.value},
                       {"column", form.value}};
        // The same value sits in three fields at once. Line and column stop at 10000000, as the
        // table shows, so a form with a larger unsigned value would fail this loop although its
        // integer is valid.
        std::optional<json> out = normalize_diagnostic_record(record);
        ASSERT_TRUE(out.has_value());
        for (const char* key : {"processID", "line", "column"}) {
            if (form.as_unsigned) {
                // A missing key gives the null default here, so it shows up as a failed comparison
                // naming the key instead of an exception that ends the test.
                EXPECT_EQ(out->value(key, json()), *form.as_unsigned) << key;
            } else {
                EXPECT_FALSE(out->contains(key)) << key;
            }
        }
    }
}

// A name is "index-", then letters, digits or underscores, possibly none, then ".js" in lower
// case. The whole name must stay under 80 bytes: 6 + 70 + 3 = 79 passes, and one more letter makes
// 80 and fails.
TEST(AssetName, Rules) {
    EXPECT_TRUE(is_valid_asset_name("index-AZaz09_.js"));
    EXPECT_TRUE(is_valid_asset_name("index-.js"));
    EXPECT_FALSE(is_valid_asset_name("index-a b.js"));
    EXPECT_FALSE(is_valid_asset_name("main-abc.js"));
    EXPECT_FALSE(is_valid_asset_name("index-abc.JS"));
    EXPECT_TRUE(is_valid_asset_name("index-" + std::string(70, 'a') + ".js"));   // 79 bytes
    EXPECT_FALSE(is_valid_asset_name("index-" + std::string(71, 'a') + ".js"));  // 80 bytes
}

// A journal name is a known prefix, thirteen digits of milliseconds, a hyphenated UUID and
// ".jsonl" in lower case. The digits are read as decimal, so 0000000000042 gives 42, while twelve
// digits or a letter among them are refused. Names with the "run" prefix may carry a second UUID,
// joined by a hyphen; with "vpnlog" or "incident" the same tail is refused.
TEST(JournalFileName, Table) {
    const std::string id = "0123abcd-0000-4000-8000-00000000000a";
    struct Case {
        std::string name;
        // Empty when the name is not a journal name; otherwise the time taken from the name
        // itself, with no file needed.
        std::optional<std::uint64_t> ms;
    };
    const Case cases[] = {
        {"vpnlog-1700000000000-" + id + ".jsonl", 1700000000000},
        {"run-0000000000042-" + id + ".jsonl", 42},
        {"run-1700000000000-" + id + "-" + id + ".jsonl", 1700000000000},
        {"incident-1700000000000-" + id + ".jsonl", 1700000000000},
        {"vpnlog-170000000000-" + id + ".jsonl", std::nullopt},
        {"vpnlog-1700000000000-" + id + ".JSONL", std::nullopt},
        {"vpnlog-1700000000000-" + id + "-" + id + ".jsonl", std::nullopt},
        {"incident-1700000000000-" + id + "-" + id + ".jsonl", std::nullopt},
        {"run-1700000000000-" + id + "_" + id + ".jsonl", std::nullopt},
        {"run-1700000000000-0123abcd00004000800000000000000a.jsonl", std::nullopt},
        {"run-17000000000x0-" + id + ".jsonl", std::nullopt},
        {"other-1700000000000-" + id + ".jsonl", std::nullopt},
        {"vpnlog-", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_journal_file_name(c.name), c.ms) << c.name;
    }
}

// Builds a valid line with its keys out of output order, so the reader has to rewrite it and
// cannot copy it. It has no line end, leaving callers to choose "\n", "\r\n" or none, and the
// event goes in unchecked, which lets a caller make a record that the normaliser refuses.
std::string rec(std::uint64_t ts, const char* event = "panic") {
    return R"({"schemaVersion":2,"event":")" + std::string(event) + R"(","timestampMs":)" +
           std::to_string(ts) + "}";
}

// The flag tells the two kinds of loss apart. A line dropped for its age is expected and leaves it
// false; a blank line in the middle, broken JSON, a refused record or a time in the future sets
// it, and the good lines around are still returned.
TEST(ReadJsonlRecords, LinesWindowsAndFlags) {
    // With a window of 1000, times from 999999000 to 1000000000 are kept, both ends included. One
    // millisecond below, 999998999, goes silently; one above, 1000000001, goes with the flag set.
    const std::uint64_t now = 1'000'000'000;
    struct Case {
        const char* name;
        std::string text;
        std::string jsonl;
        bool truncated;
    };
    const std::string a = R"({"event":"panic","schemaVersion":2,"timestampMs":999999000})";
    const std::string b = R"({"event":"panic","schemaVersion":2,"timestampMs":999999001})";
    const Case cases[] = {
        {"final_newline_is_not_a_line", rec(999999000) + "\n", a + "\n", false},
        {"no_final_newline", rec(999999000), a + "\n", false},
        {"crlf", rec(999999000) + "\r\n" + rec(999999001) + "\r\n", a + "\n" + b + "\n", false},
        {"blank_line_in_the_middle", rec(999999000) + "\n\n" + rec(999999001) + "\n",
         a + "\n" + b + "\n", true},
        {"not_json", "{x\n" + rec(999999000) + "\n", a + "\n", true},
        {"refused_by_normaliser", rec(999999000, "bogus") + "\n", "", true},
        {"future", rec(now + 1) + "\n", "", true},
        {"window_edge_kept", rec(now - 1000) + "\n",
         R"({"event":"panic","schemaVersion":2,"timestampMs":999999000})"
         "\n",
         false},
        {"older_than_window_silent", rec(now - 1001) + "\n", "", false},
        {"empty", "", "", false},
    };
    for (const Case& c : cases) {
        // The reader is handed the current time and the window as arguments, so the edges can be
        // tested to the millisecond without a clock.
        JsonlRecords out = read_jsonl_records(c.text, now, 1000);
        EXPECT_EQ(out.jsonl, c.jsonl) << c.name;
        EXPECT_EQ(out.truncated, c.truncated) << c.name;
    }
}

// Lines are taken as they stand when already in the written form, read without a tree when they
// are simple, and parsed otherwise; whichever way, the result is what the parsed line normalises
// to, and a line the strict reader refuses is refused.
TEST(ReadJsonlRecords, EveryWayOfReadingALineAgrees) {
    const std::string id = "00000000-0000-4000-8000-00000000000a";
    // Keys in order, the capital spelling of the id, listed words and plain integers: nothing is
    // left to rewrite, so the reader may copy this line as it is.
    const std::string written = R"({"action":"connect","event":"ipcFinished","operationID":")" +
                                id +
                                R"(","processID":7,"schemaVersion":2,"timestampMs":5,"value":-3})";
    // The inner record has lower-case spellings of two ids and an unlisted phase, and its members
    // must be merged in key order with those around it. Flattening it therefore exercises
    // renaming, replacement and sorting together.
    const std::string envelope =
        R"({"component":"client","elapsedMs":12,"processID":4242,"record":{"action":"connect",)"
        R"("durationMs":3,"event":"ipcFinished","operationId":")" +
        id + R"(","phase":"Connected","schemaVersion":2,"timestampMs":5,"traceId":")" + id +
        R"("},"sequence":9,"session":")" + id + R"(","version":"0.2.35"})";
    // Many of these lines differ from the written form in a single detail: a leading zero, a
    // repeated key, an escape, a trailing character, a control byte. A quick scanner that waves
    // such a detail through would accept a line the strict reader refuses, or copy one that needs
    // rewriting.
    const std::string lines[] = {
        written,
        // Near the written form, but not it.
        R"({"event":"panic","schemaVersion":1,"timestampMs":5})",
        R"({"event":"panic","schemaVersion":2,"timestampMs":05})",
        R"({"event":"panic","schemaVersion":2,"timestampMs":-0})",
        R"({"event":"panic","schemaVersion":2,"timestampMs":5,"value":-0})",
        R"({"event":"panic","schemaVersion":2,"timestampMs":5,"value":9223372036854775808})",
        R"({"event":"panic","schemaVersion":2,"timestampMs":5,"value":-9223372036854775808})",
        R"({"event":"panic","schemaVersion":2,"timestampMs":5,"value":-9223372036854775809})",
        R"({"event":"panic","schemaVersion":2,"timestampMs":18446744073709551616})",
        R"({"event":"panic","schemaVersion":2,"timestampMs":5.0})",
        R"({"event":"panic","schemaVersion":2,"timestampMs":5e0})",
        R"({"event":"panic","schemaVersion":2,"timestampMs":5,"traceID":")" +
            std::string("00000000-0000-4000-8000-00000000000A") + "\"}",
        R"({"event":"panic","schemaVersion":2,"timestampMs":5,"action":"Connect"})",
        R"({"event":"panic","schemaVersion":2,"timestampMs":5,"stage":"page\u004Coad"})",
        R"({"event":"panic","schemaVersion":2,"timestampMs":5,"line":10000001})",
        R"({"event":"panic","schemaVersion":2,"timestampMs":5,"desiredConnected":null})",
        R"({"event":"panic","schemaVersion":2,"timestampMs":5,"desiredConnected":tru})",
        R"({"event":"panic","schemaVersion":2,"timestampMs":5}x)",
        R"({"event":"panic","schemaVersion":2,"timestampMs":5}})",
        R"({"event":"panic","schemaVersion":2,"timestampMs":5} )",
        R"({"event":"panic","schemaVersion":2,"timestampMs":5)",
        R"({"event":"panic","schemaVersion":2,"event":"panic","timestampMs":5})",
        "\xEF\xBB\xBF"
        R"({"event":"panic","schemaVersion":2,"timestampMs":5})",
        std::string(R"({"event":"panic","schemaVersion":2,"timestampMs":5,"s":"a)") + '\0' + "\"}",
        R"({"event":"panic","schemaVersion":2,"timestampMs":5,"s":"	"})",
        R"({"event":"panic","schemaVersion":2,"timestampMs":5,"s":"ж"})",
        R"({"event":"panic","schemaVersion":2,"timestampMs":5,"s":"")"
        "\x7F\"}",
        // Envelopes, as the host journal writes them and otherwise.
        envelope,
        " \t" + envelope + " \r ",
        R"({"record":{"timestampMs":5,"schemaVersion":2,"event":"panic"},"processId":3})",
        R"({ "record" : { "event" : "panic" , "schemaVersion" : 2 , "timestampMs" : 5 } })",
        R"({"record":{"event":"panic","schemaVersion":2,"timestampMs":5},"record":{}})",
        R"({"record":{"event":"panic","schemaVersion":2,"schemaVersion":2,"timestampMs":5}})",
        R"({"record":{"event":"panic","schemaVersion":2,"timestampMs":5,"record":{}}})",
        R"({"record":{"event":"panic","schemaVersion":2,"timestampMs":5,"d":[1]}})",
        R"({"record":{"event":"panic","schemaVersion":2,"timestampMs":5},"d":{"a":1}})",
        R"({"record":{},"event":"panic","schemaVersion":2,"timestampMs":5})",
        R"({"record":"x","event":"panic","schemaVersion":2,"timestampMs":5})",
        R"({"record":null,"event":"panic","schemaVersion":2,"timestampMs":5})",
        R"({"record":[],"event":"panic","schemaVersion":2,"timestampMs":5})",
        R"({"durationMs":-4,"value":7,"record":{"event":"panic","schemaVersion":2,"timestampMs":5,"value":"x"}})",
        // Not objects.
        "{}",
        "[]",
        "5",
        R"("x")",
        "null",
    };
    for (const std::string& line : lines) {
        JsonReadResult parsed = read_json_detailed(line);
        // A line that does not parse and a record that is refused both end as an empty optional,
        // because the reader treats them alike: no output and the flag set.
        std::optional<json> record =
            parsed.has_value() ? normalize_diagnostic_record(parsed.value()) : std::nullopt;
        // The window of 100 is longer than the current time of 10, so subtracting one from the
        // other in unsigned arithmetic would wrap to a huge lower bound. Time 5 must still count
        // as inside the window.
        JsonlRecords read = read_jsonl_records(line, 10, 100);
        EXPECT_EQ(read.jsonl, record ? write_json_compact(*record) + "\n" : "") << line;
        // The flag can be compared directly with the refusal because no line here is lost to age,
        // which would drop it without setting the flag.
        EXPECT_EQ(read.truncated, !record) << line;
        EXPECT_EQ(read.records, record ? 1u : 0u) << line;
        // Only the written form itself is taken as it stands.
        EXPECT_EQ(written_record_time(line).has_value(),
                  record && write_json_compact(*record) == line)
            << line;
    }
}

// The limit is 4096 bytes for a line as it was read, not as it is written: the padding is an
// unlisted key, so the accepted line shrinks to a short record. One byte more and the line is
// dropped and the flag set, though its JSON is valid.
TEST(ReadJsonlRecords, LineLengthLimit) {
    auto padded = [](std::size_t total) {
        std::string line = rec(5);
        // Inserts the padding before the closing brace. The 9 counts the eight bytes of ,"pad":"
        // and the closing quote: rec(5) is 51 bytes, so a total of 4096 takes 4096 - 51 - 9 = 4036
        // letters. A total under 60 would make this unsigned subtraction wrap.
        line.insert(line.size() - 1,
                    R"(,"pad":")" + std::string(total - line.size() - 9, 'x') + "\"");
        EXPECT_EQ(line.size(), total);
        return line;
    };
    EXPECT_FALSE(read_jsonl_records(padded(4096), 10, 100).truncated);
    EXPECT_EQ(read_jsonl_records(padded(4096), 10, 100).jsonl,
              R"({"event":"panic","schemaVersion":2,"timestampMs":5})"
              "\n");
    JsonlRecords over = read_jsonl_records(padded(4097), 10, 100);
    EXPECT_TRUE(over.truncated);
    EXPECT_EQ(over.jsonl, "");
}

TEST(ReadJsonlRecords, BudgetKeepsNewestAndStops) {
    // Under the budget every line is kept; far over it the newest lines are kept up to the cap.
    std::string text;
    // The times run from 1000 to 1599, all inside the window, so nothing but the budget could
    // remove a line, and 600 short lines stay far below it.
    for (int i = 0; i < 600; ++i) {
        text += R"({"schemaVersion":2,"event":"panic","timestampMs":)" + std::to_string(1000 + i) +
                R"(,"action":"connect"})"
                "\n";
    }
    JsonlRecords small = read_jsonl_records(text, 5000, 10000);
    EXPECT_FALSE(small.truncated);
    EXPECT_EQ(split_journal_lines(small.jsonl).size(), 600u);

    std::string big;
    const std::string line = R"({"schemaVersion":2,"event":"panic","timestampMs":1000})";
    // The budget is spent in output bytes, so the size of the rewritten line is what counts, plus
    // one for its newline: 54 + 1 = 55 here.
    const std::size_t out_len =
        std::string(R"({"event":"panic","schemaVersion":2,"timestampMs":1000})").size();
    // The division gives how many whole lines fit, and ten more push the text over the cap
    // whatever the remainder is.
    std::size_t count = journal_max_output_bytes / (out_len + 1) + 10;
    for (std::size_t i = 0; i < count; ++i) {
        big += line + "\n";
    }
    JsonlRecords capped = read_jsonl_records(big, 5000, 10000);
    EXPECT_TRUE(capped.truncated);
    EXPECT_LT(capped.jsonl.size(), journal_max_output_bytes);
    // Together with the check above, this puts the result within one line of the cap: adding one
    // more line would reach or pass it. A reader that gave up early, or threw everything away on
    // overflow, would fail here.
    EXPECT_GE(capped.jsonl.size() + out_len + 1, journal_max_output_bytes);
}

// The parser skips the blank line and the text that is not JSON, accepts "\r\n", and keeps any
// valid value, even the bare 7. That is why the comparison must cope with values that are not
// objects.
TEST(Timeline, StableOrderAndLineParser) {
    std::vector<json> values = parse_jsonl_values(
        "{\"timestampMs\":2,\"k\":1}\n\nnot "
        "json\n{\"timestampMs\":1}\r\n{\"timestampMs\":2,\"k\":2}\n7\n");
    ASSERT_EQ(values.size(), 4u);
    // The sort must be a stable one: the two records with time 2 have to stay in the order they
    // were read, "k" 1 before "k" 2, and std::sort would not promise that.
    std::stable_sort(values.begin(), values.end(), compare_timeline_records);
    EXPECT_EQ(values[0], json(7));  // no timestamp sorts as 0
    EXPECT_EQ(values[1]["timestampMs"], 1);
    EXPECT_EQ(values[2]["k"], 1);
    EXPECT_EQ(values[3]["k"], 2);
}

TEST(CollectLogSource, EntriesAndReplacement) {
    CollectionContext context;
    context.now_ms = 1'000'000'000;
    LogSource source;
    source.available = true;
    // The third record is one millisecond older than 72 hours (72 * 3600 * 1000 = 259200000), and
    // it also stands last in the text. It must be missing from the count, and the first and last
    // times below must come from the two records that remain.
    source.jsonl = rec(context.now_ms - 10) + "\n" + rec(context.now_ms - 5) + "\n" +
                   rec(context.now_ms - 259'200'001) + "\n";
    collect_log_source(context, "client", source);
    const json& entry = context.collection["client"];
    EXPECT_EQ(entry["status"], "collected");
    EXPECT_EQ(entry["records"], 2);
    EXPECT_EQ(entry["firstTimestampMs"], context.now_ms - 10);
    EXPECT_EQ(entry["lastTimestampMs"], context.now_ms - 5);
    EXPECT_EQ(entry["requestedWindowHours"], 72);
    EXPECT_EQ(entry["legacy"], false);
    ASSERT_EQ(context.entries.size(), 1u);
    EXPECT_EQ(context.entries[0].name, "client.jsonl");
    EXPECT_EQ(entry["bytes"], context.entries[0].bytes.size());

    // The incidents window is seven days; a later result for a name replaces the earlier one.
    collect_log_source(context, "incidents", source);
    // The same text now gives three records: 259200001 ms is well within 168 hours, which is
    // 604800000 ms.
    EXPECT_EQ(context.collection["incidents"]["records"], 3);
    EXPECT_EQ(context.collection["incidents"]["requestedWindowHours"], 168);
    // Cleared text with the flag set stands for a source that lost everything it had. It is still
    // available, so it gets an entry with an empty file, and its times are null because no record
    // is left to supply them.
    source.truncated = true;
    source.jsonl.clear();
    collect_log_source(context, "client", source);
    EXPECT_EQ(context.collection["client"]["status"], "truncated");
    EXPECT_EQ(context.collection["client"]["firstTimestampMs"], nullptr);
    // Replacing moves the entry to the end: the list was client, incidents and is now incidents,
    // client. The count staying at 2 shows that the old client file was removed and not merely
    // followed by a second one with the same name.
    ASSERT_EQ(context.entries.size(), 2u);
    EXPECT_EQ(context.entries[1].name, "client.jsonl");
    EXPECT_EQ(context.entries[1].bytes, "");

    // An unavailable source is reported in the collection with zero bytes but adds no file, so a
    // reader can tell "nothing could be read" from "read, but empty".
    collect_log_source(context, "startup", LogSource{});
    EXPECT_EQ(context.collection["startup"]["status"], "unavailable");
    EXPECT_EQ(context.collection["startup"]["bytes"], 0);
    EXPECT_EQ(context.entries.size(), 2u);
}

// A source whose lines were judged ahead of time collects exactly as its text would, whenever the
// collection runs: every line it may keep is kept, whatever the time or budget decide later.
TEST(CollectLogSource, PreparedSourceCollectsAsItsText) {
    const std::uint64_t t = 1'000'000'000;
    const std::string id = "00000000-0000-4000-8000-00000000000a";
    // A line that needs real rewriting: an inner record to flatten, an id to rename and to strip
    // of its braces, and a sequence number outside the record.
    auto envelope = [&](std::uint64_t ts) {
        return R"({"component":"service","processID":7,"record":{"event":"healthFailed",)"
               R"("operationId":"{)" +
               id + R"(}","schemaVersion":2,"timestampMs":)" + std::to_string(ts) +
               R"(},"sequence":3})";
    };
    // A word outside the list reads as "unknown": that line grows in the rewriting.
    const std::string grows = R"({"action":"x","event":"panic","schemaVersion":2,"timestampMs":)" +
                              std::to_string(t - 30) + "}";
    // Puts one line of many kinds in a single text, with times that do not rise steadily: current,
    // too old, broken, blank, refused, over the length limit, in the future, and a last one
    // without a newline. The line at t + 1 is skipped when collecting at t and kept one
    // millisecond later, so it cannot be judged for good in advance.
    std::string mixed = grows + "\n" + rec(t - 25) + "\n" + rec(t - 300'000'000) + "\n" +
                        envelope(t - 20) + "\n{x\n\n" + rec(t - 10, "bogus") + "\n" + rec(t - 5) +
                        "\r\n" + R"({"event":"panic","schemaVersion":2,"timestampMs":)" +
                        std::to_string(t + 5) + ",\"pad\":\"" + std::string(4'100, 'x') + "\"}\n" +
                        envelope(t + 1) + "\n" + grows + "\n" + rec(t - 1);
    // Past the output budget, with its newest lines in the future: the lines the collection
    // skips leave room for older ones.
    std::string over;
    while (over.size() < journal_max_output_bytes + 50'000) {
        // The time grows by one millisecond for each 100,000 bytes already written, so these lines
        // stay in order and before t, and a different cut by the budget shows up in the first kept
        // time.
        over += envelope(t - 1'000 + over.size() / 100'000) + "\n";
    }
    for (int i = 0; i < 2'000; ++i) {
        // These 2,000 lines are in the future until t + 10. Before that they must not use up any
        // of the budget; from then on they are the newest lines and take room from the older ones.
        over += rec(t + 10) + "\n";
    }
    for (const std::string& text : {mixed, over, std::string()}) {
        LogSource source;
        source.available = true;
        source.jsonl = text;
        // Prepared once, without being told a time, and then collected at four different ones.
        // Preparing may therefore settle what depends on the line alone, and must leave the window
        // and the budget to the collection.
        const LogSource prepared = prepare_log_source(source);
        EXPECT_TRUE(prepared.written);
        // The first three times step across the lines stamped t + 1 and t + 10, turning them from
        // future to current. In the last, a window of 72 hours begins exactly at t, so the older
        // lines have aged out.
        for (std::uint64_t now : {t, t + 1, t + 10, t + 259'200'000}) {
            CollectionContext direct;
            CollectionContext ahead;
            direct.now_ms = ahead.now_ms = now;
            collect_log_source(direct, "helper", source);
            collect_log_source(ahead, "helper", prepared);
            EXPECT_EQ(ahead.collection, direct.collection) << now;
            // Stops this test before the indexing below if no entry, or more than one, was added.
            ASSERT_EQ(ahead.entries.size(), 1u);
            // Megabytes of text: compared whole, shown through the collection entry above.
            EXPECT_TRUE(ahead.entries[0].bytes == direct.entries[0].bytes) << now;
            // The time of each kept line travels with it.
            std::vector<std::uint64_t> times;
            // Reads the times back out of the collected text, so the list carried beside it is
            // checked against the bytes themselves: one time for each kept line, in the same
            // order.
            for (const json& value : parse_jsonl_values(ahead.entries[0].bytes)) {
                times.push_back(value["timestampMs"].get<std::uint64_t>());
            }
            EXPECT_EQ(ahead.entries[0].times, times) << now;
        }
    }
}

}  // namespace
}  // namespace vpn
