/*
 * Exercises the JSON string escaper, the streaming writer and the compact and pretty serializers
 * by comparing their output with exact texts, with the nlohmann library's own dump, and with what
 * the reader parses back. The writer tests drive a writer through begin, field, value and end
 * calls and then take the finished text, so one expected string checks order, commas and nesting
 * together. The sample identifier and the mixed document built here are reused across tests.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/json_reader.h"

namespace vpn {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// The quotes in the expected texts come from append_json_string itself. With an empty target to
// start from, the result is exactly one JSON string token.
std::string as_json_string(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

TEST(JsonString, EscapesTheStandardWay) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The s suffix builds a string with its full length, so the zero byte in the middle of a\0b is
    // kept; a plain literal would stop there and test only the letter a. Control characters
    // without a short escape become four lower-case hex digits, while DEL, the slash and non-ASCII
    // characters pass through as they are.
    const std::vector<Case> cases = {
        {"", R"("")"},
        {"plain / text", R"("plain / text")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"\x01\x1f\x0b"s, R"("\u0001\u001f\u000b")"},
        {"a\0b"s, R"("a\u0000b")"},
        {"\x7f", "\"\x7f\""},
        {"é ☃ 😀", "\"é ☃ 😀\""},
        {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},  // U+10FFFF, the last code point
    };
    for (const Case& c : cases) {
        EXPECT_EQ(as_json_string(c.in), c.out) << c.out;
    }
}

TEST(JsonString, MatchesTheLibraryForEveryAsciiCharacter) {
    for (int c = 0; c < 0x80; ++c) {
        // Built by length, so c = 0 is a real byte inside the text and not its end.
        const std::string text = "x"s + static_cast<char>(c) + "y";
        EXPECT_EQ(as_json_string(text), json(text).dump()) << "character " << c;
    }
}

TEST(JsonString, ReplacesBytesThatAreNotUtf8SoTheOutputStaysReadable) {
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string out;
    };
    // Each offending byte yields its own U+FFFD, not one for the whole bad sequence: ED A0 80
    // gives three and the truncated E2 98 gives two. In the last case the z that interrupts the
    // sequence must survive, so the escaper may not swallow the byte that revealed the error.
    const std::vector<Case> cases = {
        {"\xFF", replacement},
        {"a\x80z", "a" + replacement + "z"},
        {"\xC0\xAF", replacement + replacement},                    // overlong "/"
        {"\xED\xA0\x80", replacement + replacement + replacement},  // encoded surrogate
        {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},  // > U+10FFFF
        {"\xE2\x98", replacement + replacement},  // cut short at the end
        {"\xE2\x98z", replacement + replacement + "z"},
    };
    for (const Case& c : cases) {
        const std::string written = as_json_string(c.in);
        EXPECT_EQ(written, "\"" + c.out + "\"");
        EXPECT_TRUE(read_json_detailed(written).has_value());
    }
}

// Byte i holds i * 0x11, which ends at 15 * 0x11 = 0xff and so still fits a byte. All the bytes
// differ, so a swapped or dropped one would show in the text.
Uuid sample_uuid() {
    Uuid uuid;
    for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
        uuid.bytes[i] = static_cast<std::uint8_t>(i * 0x11);
    }
    return uuid;
}

TEST(JsonWriter, WritesFieldsInDeclaredOrderWithoutWhitespace) {
    JsonWriter w;
    w.begin_object();
    // The extremes of both 64-bit ranges would lose digits if they passed through a double.
    w.u64_field("z", std::numeric_limits<std::uint64_t>::max());
    w.i64_field("min", std::numeric_limits<std::int64_t>::min());
    write_bool_field(w, "enabled", false);
    write_uuid_field(w, "id", sample_uuid());
    w.string_field("s", "é\n");
    w.begin_array_field("list");
    w.u64(0);
    w.boolean(true);
    w.begin_object();
    w.end_object();
    w.begin_array();
    w.end_array();
    w.null();
    // An embedded json value comes out with a before b because the library keeps object members
    // sorted; fields written by direct calls keep their call order.
    w.value(json::parse(R"({"b":1,"a":[1.5]})"));
    w.end_array();
    w.null_field("none");
    w.value_field("map", json::parse(R"({"y":2,"x":-1})"));
    w.end_object();
    EXPECT_EQ(w.take(),
              R"({"z":18446744073709551615,"min":-9223372036854775808,"enabled":false,)"
              R"("id":"00112233-4455-6677-8899-aabbccddeeff","s":"é\n",)"
              R"("list":[0,true,{},[],null,{"a":[1.5],"b":1}],"none":null,"map":{"x":-1,"y":2}})");
}

TEST(JsonWriter, SharedFieldWritersPutACommaOnlyAfterTheFirstField) {
    JsonWriter w;
    w.begin_object();
    write_bool_field(w, "a", true);
    write_uuid_field(w, "b", Uuid{});
    // Comma state belongs to the nesting level: c is first inside nested and gets none, while
    // alone follows a closed object and gets one.
    w.begin_object_field("nested");
    write_uuid_field(w, "c", sample_uuid());
    write_bool_field(w, "d", false);
    w.end_object();
    w.begin_object_field("alone");
    write_bool_field(w, "e", true);
    w.end_object();
    w.end_object();
    EXPECT_EQ(w.take(), R"({"a":true,"b":"00000000-0000-0000-0000-000000000000",)"
                        R"("nested":{"c":"00112233-4455-6677-8899-aabbccddeeff","d":false},)"
                        R"("alone":{"e":true}})");
}

TEST(JsonWriter, KeysAreEscapedLikeValues) {
    JsonWriter w;
    w.begin_object();
    w.string_field("a\"b\x01", "x");
    w.end_object();
    EXPECT_EQ(w.take(), R"({"a\"b\u0001":"x"})");
}

TEST(JsonWriter, SecureWriterWritesTheSameText) {
    SecureJsonWriter w;
    w.begin_object();
    w.string_field("key", "secret\t");
    write_bool_field(w, "b", true);
    w.end_object();
    const SecureString text = w.take();
    EXPECT_EQ(std::string(text.data(), text.size()), R"({"key":"secret\t","b":true})");
}

TEST(JsonWriterDeathTest, MisuseIsABrokenInvariant) {
    // A value inside an object needs a key first, so a bare number must abort. The empty pattern
    // matches any output, which means only the death is checked, not the message.
    EXPECT_DEATH(
        {
            JsonWriter w;
            w.begin_object();
            w.u64(1);
        },
        "");
    // Closing an array as an object must abort too, so the writer has to know which kind of
    // container is open.
    EXPECT_DEATH(
        {
            JsonWriter w;
            w.begin_array();
            w.end_object();
        },
        "");
}

TEST(JsonCompact, OrdersMembersByBytes) {
    json value = json::object();
    // The insertion order is scrambled so that sorted output cannot come from it. Bytes compare as
    // unsigned: the underscore (0x5f) falls between B (0x42) and a (0x61), and C3 A4 comes before
    // C3 A9.
    for (const char* key : {"b", "B", "a", "A", "\xC3\xA9", "\xC3\xA4", "z", "_", "1", "", "aa"}) {
        value[key] = 0;
    }
    // Upper case before lower case, and every non-ASCII name after the ASCII ones.
    EXPECT_EQ(write_json_compact(value),
              "{\"\":0,\"1\":0,\"A\":0,\"B\":0,\"_\":0,\"a\":0,\"aa\":0,\"b\":0,\"z\":0,"
              "\"\xC3\xA4\":0,\"\xC3\xA9\":0}");
}

json varied_value() {
    return read_json_detailed(
               R"({"u":18446744073709551615,"i":-9223372036854775808,"m0":-0,"f":1.0,"e":1e3,
                   "s":"\u001f/é\"","n":null,"t":true,"a":[[],{},[1,[2,{"k":"v"}]]],
                   "o":{"Z":1,"a":{"b":{}}}})")
        .release_value();
}

TEST(JsonCompact, MatchesTheLibrarysCompactForm) {
    EXPECT_EQ(write_json_compact(json::parse(R"({"b":1,"a":"\u001f/é"})")),
              "{\"a\":\"\\u001f/é\",\"b\":1}");
    const json value = varied_value();
    EXPECT_EQ(write_json_compact(value), value.dump());
}

TEST(JsonCompact, RoundTripsThroughTheStrictReader) {
    const json value = varied_value();
    JsonReadResult again = read_json_detailed(write_json_compact(value));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again.value(), value);
    // The library's equality compares numbers across types, so an integer 1000 would pass for the
    // float 1000.0. These checks catch that loss: 1e3 is written as 1000.0, and the fraction keeps
    // it a float when read again.
    EXPECT_EQ(again.value()["u"].type(), json::value_t::number_unsigned);
    EXPECT_EQ(again.value()["i"].type(), json::value_t::number_integer);
    EXPECT_EQ(again.value()["e"].type(), json::value_t::number_float);
}

TEST(JsonPretty, IndentsByTwoSpaces) {
    // Empty containers stay on one line, and the bare scalar below gets neither indentation nor a
    // trailing newline.
    const json value = json::parse(R"({"b":{"c":null,"d":[1,"x"]},"a":[],"e":{}})");
    EXPECT_EQ(write_json_pretty(value),
              "{\n"
              "  \"a\": [],\n"
              "  \"b\": {\n"
              "    \"c\": null,\n"
              "    \"d\": [\n"
              "      1,\n"
              "      \"x\"\n"
              "    ]\n"
              "  },\n"
              "  \"e\": {}\n"
              "}");
    EXPECT_EQ(write_json_pretty(varied_value()), varied_value().dump(2));
    EXPECT_EQ(write_json_pretty(json(5)), "5");
}

}  // namespace
}  // namespace vpn
