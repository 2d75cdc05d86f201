/*
 * Checks how service replies and their related records are read from JSON and written back. Cases
 * start from one minimal valid body whose members are extended or replaced, so a result can be
 * compared with the plain reply. Unknown keys are skipped in replies, snapshots, pages and
 * progress records, whereas policies and signed updates refuse them, and a repeated key is refused
 * even if unknown. The last test writes a full reply and reads it again, which ties both
 * directions together.
 */
#include "domain/service_reply.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "domain/error_value_field.h"
#include "support/integer_forms.h"

namespace vpn {
namespace {

// Holds no outer braces, so body can append members. phase must stay first, since one refusal case
// cuts it out by looking for the first comma. receivedBytes is 2^64-1, which neither a signed
// 64-bit integer nor a double can hold exactly.
const std::string required =
    R"("phase":"connected","connected":true,"version":"0.9.1","statisticsAvailable":true,)"
    R"("receivedBytes":18446744073709551615,"sentBytes":0)";

// The extra members go in after a comma, so they must come without a leading one and without
// braces.
std::string body(const std::string& extra = "") {
    return "{" + required + (extra.empty() ? "" : "," + extra) + "}";
}

// Ids and hosts are unique, so any count up to the limit gives a valid policy. rules(1) holds just
// r0.example, under the id ending in 1.
std::string rules(int count) {
    std::string text = R"({"rules":[)";
    for (int i = 0; i < count; ++i) {
        char rule[120];
        std::snprintf(
            rule, sizeof rule,
            R"(%s{"id":"00000000-0000-4000-8000-%012d","pattern":"r%d.example","enabled":true})",
            i ? "," : "", i + 1, i);
        text += rule;
    }
    return text + "]}";
}

TEST(ReadReply, RequiredKeysOnlyGiveDefaults) {
    auto reply = read_reply(body());
    ASSERT_TRUE(reply.has_value());
    // Members not set here keep the defaults of Reply, which is what the reader must leave when
    // optional keys are missing. sentBytes is 0 in the text and matches its default.
    Reply expected;
    expected.phase = "connected";
    expected.connected = true;
    expected.version = "0.9.1";
    expected.statistics_available = true;
    expected.received_bytes = 18446744073709551615ULL;
    EXPECT_EQ(reply.value(), expected);
}

TEST(ReadReply, NullMeansAbsentForEveryOptionalMember) {
    auto reply = read_reply(
        body(R"("supportsDiagnosticTrace":null,"error":null,"policy":null,"filteringEnabled":null,)"
             R"("deviceID":null,"diagnostics":null,"diagnosticPage":null,"updateProgress":null)"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply.value(), read_reply(body()).value());
}

TEST(ReadReply, ReadsEveryMember) {
    // JSON white space may surround the body. The device id comes in braces and capitals and must
    // read as the same value as the plain form. In the raw literal \n is a JSON escape, so jsonl
    // ends in a real newline.
    auto reply = read_reply(
        "\r\n\t " +
        body(
            R"("supportsDiagnosticTrace":true,"error":"routingFailed","policy":)" + rules(1) +
            R"(,"filteringEnabled":false,"deviceID":"{6F1C2A9E-3B1D-4C5E-9F00-112233445566}",)"
            R"("diagnostics":{"available":true,"truncated":false,"jsonl":"{}\n"},)"
            R"("diagnosticPage":{"snapshot":{"available":false,"truncated":true,"jsonl":""},)"
            R"("token":"0a1b2c3d-4e5f-4061-8272-839495a6b7c8","nextOffset":4096},)"
            R"("updateProgress":{"phase":"ready","version":"0.2.36","percent":255,"error":null})") +
        "\n");
    ASSERT_TRUE(reply.has_value());
    const Reply& r = reply.value();
    EXPECT_TRUE(r.supports_diagnostic_trace);
    EXPECT_EQ(r.error, "routingFailed");
    ASSERT_TRUE(r.policy.has_value());
    EXPECT_EQ(r.policy->rules.at(0).pattern, "r0.example");
    EXPECT_EQ(r.filtering_enabled, false);
    EXPECT_EQ(r.device_id->to_string(), "6f1c2a9e-3b1d-4c5e-9f00-112233445566");
    EXPECT_EQ(r.diagnostics, (Snapshot{true, false, "{}\n"}));
    // Filled member by member: GCC 12 warns falsely on the nested temporary's string.
    Page page;
    // available and jsonl are left at their defaults, which must equal the false and the empty
    // text given above.
    page.snapshot.truncated = true;
    page.token = Uuid::parse("0a1b2c3d-4e5f-4061-8272-839495a6b7c8");
    page.next_offset = 4096;
    EXPECT_EQ(r.diagnostic_page, page);
    EXPECT_EQ(r.update_progress, (Progress{"ready", "0.2.36", 255, std::nullopt}));
}

TEST(ReadReply, UnknownKeysAreSkippedWhateverTheyHold) {
    const Reply plain = read_reply(body()).value();
    // Copies the plain reply and applies one change, so each expectation names just the member
    // that should differ.
    auto with = [&](auto change) {
        Reply reply = plain;
        change(reply);
        return reply;
    };
    // Skipping also applies inside nested records: more, s, p and extra sit beside known members,
    // which must still be read.
    const std::pair<std::string, Reply> cases[] = {
        {R"("future":{"a":[1,{"b":null}],"c":"d"})", plain},
        {R"("future":[[[]],{},-1.5e10])", plain},
        {R"("diagnostics":{"available":true,"truncated":false,"jsonl":"","more":{"x":[]}})",
         with([](Reply& r) {
             r.diagnostics = Snapshot{true, false, ""};
         })},
        {R"("diagnosticPage":{"snapshot":{"available":true,"truncated":false,"jsonl":"","s":1},"p":2})",
         with([](Reply& r) {
             r.diagnostic_page = Page{{true, false, ""}, std::nullopt, std::nullopt};
         })},
        {R"("updateProgress":{"phase":"x","version":"y","percent":0,"extra":true})",
         with([](Reply& r) {
             r.update_progress = Progress{"x", "y", 0, std::nullopt};
         })},
        // Names are case-sensitive: this is not the phase.
        {R"("Phase":"disconnected")", plain},
    };
    for (const auto& [extra, expected] : cases) {
        auto reply = read_reply(body(extra));
        ASSERT_TRUE(reply.has_value()) << extra;
        EXPECT_EQ(reply.value(), expected) << extra;
    }
}

TEST(ReadReply, Refusals) {
    // The null phase case first removes 20 characters after the brace, the valid phase member with
    // its comma; otherwise the key would be repeated and refused for that reason. The counter
    // cases swap the 20 digits of receivedBytes for another number, and 18446744073709551616 is
    // 2^64, one past the range. A form feed is not JSON white space. The last row nests 200 arrays
    // under an unknown key, so skipping a key does not lift the depth limit.
    const std::pair<const char*, std::string> cases[] = {
        {"sentBytes missing", R"({"phase":"connected","connected":true,"version":"1",)"
                              R"("statisticsAvailable":true,"receivedBytes":0})"},
        {"required key null", body(R"("phase":null)").replace(1, required.find(',') + 1, "")},
        {"counter negative", body().replace(body().find("18446744073709551615"), 20, "-1")},
        {"counter fractional", body().replace(body().find("18446744073709551615"), 20, "1.5")},
        {"counter above 2^64",
         body().replace(body().find("18446744073709551615"), 20, "18446744073709551616")},
        {"boolean as a string", body(R"("supportsDiagnosticTrace":"true")")},
        {"percent 256", body(R"("updateProgress":{"phase":"x","version":"y","percent":256})")},
        {"percent negative", body(R"("updateProgress":{"phase":"x","version":"y","percent":-1})")},
        {"progress without version", body(R"("updateProgress":{"phase":"x","percent":1})")},
        {"page without snapshot", body(R"("diagnosticPage":{"token":null})")},
        {"snapshot without jsonl", body(R"("diagnostics":{"available":true,"truncated":true})")},
        {"device id not a UUID", body(R"("deviceID":"device-1")")},
        {"page token not a UUID",
         body(
             R"("diagnosticPage":{"snapshot":{"available":true,"truncated":false,"jsonl":""},"token":"x"})")},
        {"policy of 129 rules", body(R"("policy":)" + rules(129))},
        {"policy with an extra key", body(R"("policy":{"rules":[],"x":1})")},
        {"policy as an array", body(R"("policy":[])")},
        {"repeated known key", body(R"("connected":false)")},
        {"repeated unknown key", body(R"("future":1,"future":2)")},
        {"repeated key in a nested record",
         body(R"("updateProgress":{"phase":"x","phase":"y","version":"y","percent":1})")},
        {"second object", body() + "{}"},
        {"trailing garbage", body() + " x"},
        {"form feed after the body", body() + "\f"},
        {"byte-order mark", "\xEF\xBB\xBF" + body()},
        {"not an object", "[" + body() + "]"},
        {"empty body", ""},
        {"nested too deep", body(R"("future":)" + std::string(200, '[') + std::string(200, ']'))},
    };
    for (const auto& [name, text] : cases) {
        auto reply = read_reply(text);
        ASSERT_TRUE(reply.is_error()) << name;
        EXPECT_EQ(reply.error(), codes::invalid_response) << name;
    }
}

TEST(ReadSignedUpdate, RefusesUnknownKeysUnlikeProgress) {
    // value() needs text that parses, so the cases are well-formed JSON and a refusal comes from
    // the record reader.
    auto read = [](std::string_view text) {
        return read_signed_update(read_json(text, codes::update_invalid).value());
    };
    EXPECT_EQ(read(R"({"signature":"s","payload":"p"})").value(), (SignedUpdate{"p", "s"}));
    for (std::string_view text :
         {R"({"payload":"p","signature":"s","x":1})", R"({"payload":"p"})",
          R"({"payload":"p","signature":null})", R"({"payload":1,"signature":"s"})", R"("p")"}) {
        auto update = read(text);
        ASSERT_TRUE(update.is_error()) << text;
        EXPECT_EQ(update.error(), codes::update_invalid) << text;
    }
    auto progress = read_progress(
        read_json(R"({"phase":"a","version":"b","percent":3,"x":1})", codes::invalid_response)
            .value());
    ASSERT_TRUE(progress.has_value());
    EXPECT_EQ(progress.value(), (Progress{"a", "b", 3, std::nullopt}));
}

TEST(ReadSnapshot, ReadsASnapshotValueAsTheReplyDoes) {
    auto read = [](std::string_view text) {
        return read_snapshot(read_json(text, codes::invalid_response).value());
    };
    EXPECT_EQ(read(R"({"jsonl":"{}\n","truncated":true,"available":true,"more":{"x":[]}})").value(),
              (Snapshot{true, true, "{}\n"}));
    // Unlike the optional members of a reply, a snapshot member may not be null: a null jsonl is
    // refused just as a missing one is.
    for (std::string_view text :
         {R"({"available":true,"truncated":false})",
          R"({"available":true,"truncated":false,"jsonl":null})",
          R"({"available":"true","truncated":false,"jsonl":""})", R"([])", R"(null)"}) {
        auto snapshot = read(text);
        ASSERT_TRUE(snapshot.is_error()) << text;
        EXPECT_EQ(snapshot.error(), codes::invalid_response) << text;
    }
}

TEST(ReadReply, NestedIntegersBuiltInCodeReadByValue) {
    for (const auto& form : testing::integer_forms()) {
        SCOPED_TRACE(form.name);
        // The same forms feed percent and nextOffset. percent ends at 255, as the refusal of 256
        // shows, so a form with as_unsigned set must fit that range or the assertion below fails.
        auto progress = read_progress({{"phase", "a"}, {"version", "b"}, {"percent", form.value}});
        auto page =
            read_page({{"snapshot", {{"available", true}, {"truncated", false}, {"jsonl", ""}}},
                       {"nextOffset", form.value}});
        // These two assertions must come first, because the code below dereferences the results or
        // asks for their errors according to as_unsigned.
        ASSERT_EQ(progress.has_value(), form.as_unsigned.has_value());
        ASSERT_EQ(page.has_value(), form.as_unsigned.has_value());
        if (form.as_unsigned) {
            EXPECT_EQ(progress->percent, *form.as_unsigned);
            EXPECT_EQ(page->next_offset, form.as_unsigned);
        } else {
            EXPECT_EQ(progress.error(), codes::invalid_response);
            EXPECT_EQ(page.error(), codes::invalid_response);
        }
    }
}

TEST(SerializeRecords, SortedKeysAndErrorAlwaysPresent) {
    // The records pass through nlohmann::json, which sorts object keys, so the text does not
    // follow the order of the struct members.
    EXPECT_EQ(write_json_compact(serialize_snapshot({true, false, "{\"a\":1}\n"})),
              R"({"available":true,"jsonl":"{\"a\":1}\n","truncated":false})");
    // An absent error is written as null instead of being left out.
    EXPECT_EQ(write_json_compact(serialize_progress({"downloading", "0.2.36", 42, std::nullopt})),
              R"({"error":null,"percent":42,"phase":"downloading","version":"0.2.36"})");
    EXPECT_EQ(write_json_compact(serialize_progress({"failed", "0.2.36", 255, "updateFailed"})),
              R"({"error":"updateFailed","percent":255,"phase":"failed","version":"0.2.36"})");
}

TEST(WriteErrorValueField, WritesNullOrTextAndReplaces) {
    // The object starts with an old error because the call must overwrite that key and leave the
    // others alone.
    auto object = nlohmann::json::object({{"error", "old"}, {"other", 1}});
    write_error_value_field(object, std::nullopt);
    EXPECT_EQ(write_json_compact(object), R"({"error":null,"other":1})");
    write_error_value_field(object, "busy");
    EXPECT_EQ(write_json_compact(object), R"({"error":"busy","other":1})");
}

// Absent members are not treated alike: deviceID, error, filteringEnabled, policy and
// updateProgress are written as null, while diagnostics and diagnosticPage are left out of the
// object.
TEST(SerializeReply, WrittenFormGolden) {
    Reply reply = read_reply(body()).value();
    EXPECT_EQ(write_json_compact(serialize_reply(reply)),
              R"({"connected":true,"deviceID":null,"error":null,"filteringEnabled":null,)"
              R"("phase":"connected","policy":null,"receivedBytes":18446744073709551615,)"
              R"("sentBytes":0,"statisticsAvailable":true,"supportsDiagnosticTrace":false,)"
              R"("updateProgress":null,"version":"0.9.1"})");

    reply.error = "dnsUnavailable";
    reply.policy = PolicyInput{{make_default_rules()[1]}};
    reply.filtering_enabled = true;
    reply.device_id = Uuid::parse("6f1c2a9e-3b1d-4c5e-9f00-112233445566");
    reply.diagnostics = Snapshot{true, false, ""};
    // Within a page, by contrast, a missing token and a missing offset are both written as null.
    reply.diagnostic_page = Page{{false, false, "x"}, std::nullopt, std::nullopt};
    reply.update_progress = Progress{"ready", "0.2.36", 100, std::nullopt};
    EXPECT_EQ(
        write_json_compact(serialize_reply(reply)),
        R"({"connected":true,"deviceID":"6f1c2a9e-3b1d-4c5e-9f00-112233445566",)"
        R"("diagnosticPage":{"nextOffset":null,"snapshot":{"available":false,"jsonl":"x",)"
        R"("truncated":false},"token":null},"diagnostics":{"available":true,"jsonl":"",)"
        R"("truncated":false},"error":"dnsUnavailable","filteringEnabled":true,"phase":"connected",)"
        R"("policy":{"rules":[{"enabled":true,"id":"be200000-0000-4000-8000-000000000003",)"
        R"("pattern":"*.ru"}]},"receivedBytes":18446744073709551615,"sentBytes":0,)"
        R"("statisticsAvailable":true,"supportsDiagnosticTrace":false,)"
        R"("updateProgress":{"error":null,"percent":100,"phase":"ready","version":"0.2.36"},)"
        R"("version":"0.9.1"})");

    // The written form reads back as the same reply.
    auto again = read_reply(write_json_compact(serialize_reply(reply)));
    // The round trip relies on null reading as absent: the nulls for token, nextOffset and the
    // progress error must come back as empty optionals for the replies to be equal.
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again.value(), reply);
}

}  // namespace
}  // namespace vpn
