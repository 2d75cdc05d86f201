/*
 * Checks strict JSON reading and the typed field access built on top of it. read_json_detailed
 * turns text into a value, or into an error with a kind, a byte offset and a detail; read_json
 * replaces that error with the code its caller passes. ObjectReader then wraps one parsed object,
 * returns fields by key and type, and keeps its latest failure together with the path, which
 * nested readers share with the outer one. finish belongs after the reads, because in Refuse mode
 * it reports a key that was not asked for.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/integer_forms.h"

namespace vpn {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// The brackets balance, so depth is the only possible reason to refuse the text: a depth of 3
// gives [[[]]].
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Each level adds the five bytes {"a": in front, so counting from zero the object at level n opens
// at offset 5n. The refusal table uses this for the 129th object: 128 * 5 = 640.
std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
        text += "{\"a\":";
    }
    text += "1";
    text += std::string(depth, '}');
    return text;
}

struct RefusalCase {
    // Becomes part of the GoogleTest test name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    std::string name;
    // A std::string because some cases contain NUL bytes; the s suffix on those literals keeps
    // what follows the NUL.
    std::string text;
    JsonErrorKind kind;
    // Counted in bytes from zero, not in characters.
    std::size_t offset;
};

class ReaderRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ReaderRefuses, WithKindAndOffset) {
    const RefusalCase& c = GetParam();
    JsonReadResult result = read_json_detailed(c.text);
    ASSERT_TRUE(result.is_error()) << c.name;
    // Compared as text so that a mismatch prints the names of the kinds.
    EXPECT_EQ(to_string(result.error().kind), to_string(c.kind));
    EXPECT_EQ(result.error().offset, c.offset);
}

// The offset is the byte at which reading could not go on. For {"a":1 that is the end of the text,
// 6. A lone high surrogate is noticed at the closing quote, 7, where the second half should have
// begun. A number out of range is reported at its last digit: 5 in [1e400]. In 01 the 0 is already
// a complete number, so the 1 is trailing data and not a syntax error. The generator at the end
// names the tests after their cases.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderRefuses,
    ::testing::Values(
        // Whitespace: only space, tab, LF and CR.
        RefusalCase{"Empty", "", JsonErrorKind::Syntax, 0},
        RefusalCase{"OnlyWhitespace", " \n", JsonErrorKind::Syntax, 2},
        RefusalCase{"LeadingFormFeed", "\f{}", JsonErrorKind::Syntax, 0},
        RefusalCase{"LeadingVerticalTab", "\v1", JsonErrorKind::Syntax, 0},
        RefusalCase{"LeadingNoBreakSpace", "\xC2\xA0{}", JsonErrorKind::Syntax, 0},
        RefusalCase{"TrailingFormFeed", "{}\f", JsonErrorKind::TrailingData, 2},
        RefusalCase{"TrailingNoBreakSpace", "{} \xC2\xA0", JsonErrorKind::TrailingData, 3},
        RefusalCase{"TrailingNul", "{}\0"s, JsonErrorKind::TrailingData, 2},
        RefusalCase{"NulThenData", "[1] \0[2]"s, JsonErrorKind::TrailingData, 4},
        RefusalCase{"LeadingNul", "\0{}"s, JsonErrorKind::Syntax, 0},
        RefusalCase{"NulInString", "\"a\0\""s, JsonErrorKind::Syntax, 2},
        // Byte-order marks.
        RefusalCase{"ByteOrderMark", "\xEF\xBB\xBF{}", JsonErrorKind::ByteOrderMark, 0},
        RefusalCase{"ByteOrderMarkAlone", "\xEF\xBB\xBF", JsonErrorKind::ByteOrderMark, 0},
        RefusalCase{"BrokenByteOrderMark", "\xEF\xBB{}", JsonErrorKind::Syntax, 2},
        RefusalCase{"ByteOrderMarkAfterSpace", " \xEF\xBB\xBF{}", JsonErrorKind::Syntax, 1},
        // Anything after the value.
        RefusalCase{"SecondObject", "{}{}", JsonErrorKind::TrailingData, 2},
        RefusalCase{"WordAfterObject", "{} x", JsonErrorKind::TrailingData, 3},
        RefusalCase{"ExtraBracket", "[1]\n]", JsonErrorKind::TrailingData, 4},
        RefusalCase{"SecondNumber", "1 2", JsonErrorKind::TrailingData, 2},
        RefusalCase{"LetterAfterNumber", "12x", JsonErrorKind::TrailingData, 2},
        RefusalCase{"SecondString", "\"a\"\"b\"", JsonErrorKind::TrailingData, 3},
        RefusalCase{"SecondLiteral", "true false", JsonErrorKind::TrailingData, 5},
        // Syntax, strings and numbers.
        RefusalCase{"Unclosed", "{\"a\":1", JsonErrorKind::Syntax, 6},
        RefusalCase{"TrailingComma", "[1,]", JsonErrorKind::Syntax, 3},
        RefusalCase{"Comment", "/**/1", JsonErrorKind::Syntax, 0},
        RefusalCase{"LoneHighSurrogate", "\"\\ud800\"", JsonErrorKind::Syntax, 7},
        RefusalCase{"LoneLowSurrogate", "\"\\udc00\"", JsonErrorKind::Syntax, 6},
        RefusalCase{"InvalidUtf8", "\"\xFF\"", JsonErrorKind::Syntax, 1},
        RefusalCase{"OverlongUtf8", "\"\xC0\xAF\"", JsonErrorKind::Syntax, 1},
        RefusalCase{"EncodedSurrogate", "\"\xED\xA0\x80\"", JsonErrorKind::Syntax, 2},
        RefusalCase{"RawControlCharacter", "\"\x01\"", JsonErrorKind::Syntax, 1},
        RefusalCase{"LeadingZero", "01", JsonErrorKind::TrailingData, 1},
        RefusalCase{"Nan", "NaN", JsonErrorKind::Syntax, 0},
        RefusalCase{"HugeExponent", "[1e400]", JsonErrorKind::NumberOutOfRange, 5},
        RefusalCase{"HugeNegativeExponent", "-1e400", JsonErrorKind::NumberOutOfRange, 5},
        // Repeated keys, at the offset of the second key's opening quote.
        RefusalCase{"RepeatedAtRoot", R"({"a":1,"a":2})", JsonErrorKind::RepeatedKey, 7},
        RefusalCase{"RepeatedWithOtherValueTypes", R"({"a":null,"a":{}})",
                    JsonErrorKind::RepeatedKey, 10},
        RefusalCase{"RepeatedThroughEscape", R"({"a":1,"\u0061":2})", JsonErrorKind::RepeatedKey,
                    7},
        RefusalCase{"RepeatedWithEscapedQuote", R"({"a\"":1, "a\"":2})", JsonErrorKind::RepeatedKey,
                    10},
        RefusalCase{"RepeatedNested", R"({"x":{"b":1,"b":2}})", JsonErrorKind::RepeatedKey, 12},
        RefusalCase{"RepeatedInArray", R"([{"a":1},{"b":[{"c":1,"c":1}]}])",
                    JsonErrorKind::RepeatedKey, 22},
        RefusalCase{"RepeatedEmptyKey", R"({"":1,"":1})", JsonErrorKind::RepeatedKey, 6},
        // Depth: 128 containers are fine, the 129th is refused where it opens.
        RefusalCase{"ArraysTooDeep", nested_arrays(129), JsonErrorKind::TooDeep, 128},
        RefusalCase{"ObjectsTooDeep", nested_objects(129), JsonErrorKind::TooDeep, 128 * 5},
        RefusalCase{"HostileDepth", std::string(100000, '['), JsonErrorKind::TooDeep, 128},
        RefusalCase{"HostileBalancedDepth", nested_arrays(100000), JsonErrorKind::TooDeep, 128}),
    [](const auto& test) { return test.param.name; });

TEST(ReaderAccepts, WhitespaceKindsAndNesting) {
    // The near misses of the refusal table: a depth of exactly 128, keys that differ only in case,
    // and the same key in separate objects, which is no repeat.
    const std::vector<std::string> texts = {
        " \t\r\n{} \t\r\n",           nested_arrays(128),
        nested_objects(128),          R"({"a":1,"A":2,"b":{"a":3},"c":[{"a":1},{"a":2}]})",
        R"("\ud83d\ude00 \u00e9 é")", "null",
    };
    // The message shows just the first 60 bytes, since the nested texts are long, and reads the
    // detail only if there is an error to read it from.
    for (const std::string& text : texts) {
        JsonReadResult result = read_json_detailed(text);
        EXPECT_TRUE(result.has_value())
            << text.substr(0, 60) << ": " << (result.is_error() ? result.error().detail : "");
    }
}

TEST(ReaderAccepts, BuildsTheValue) {
    JsonReadResult result =
        read_json_detailed(R"({"s":"\ud83d\ude00\n","l":[true,null,{"k":[]}],"o":{"x":-1}})");
    ASSERT_TRUE(result.has_value());
    const json expected = {{"s", "\xF0\x9F\x98\x80\n"},
                           {"l", json::array({true, nullptr, {{"k", json::array()}}})},
                           {"o", {{"x", -1}}}};
    EXPECT_EQ(result.value(), expected);
}

struct NumberCase {
    std::string text;
    json::value_t type;
};

TEST(ReaderNumbers, KeepUnsignedSignedAndFractionalApart) {
    // The type depends on how the number is written as well as on its value. A point or an
    // exponent makes it a float even when it is whole, and so does -0, because an integer can't
    // keep the sign. Integers without a minus are unsigned up to 2^64 - 1 and those with one are
    // signed down to -2^63; one step beyond either limit falls back to float.
    const std::vector<NumberCase> cases = {
        {"0", json::value_t::number_unsigned},
        {"-0", json::value_t::number_float},
        {"1.0", json::value_t::number_float},
        {"1e3", json::value_t::number_float},
        {"1E+0", json::value_t::number_float},
        {"-1", json::value_t::number_integer},
        {"9223372036854775807", json::value_t::number_unsigned},
        {"9223372036854775808", json::value_t::number_unsigned},
        {"18446744073709551615", json::value_t::number_unsigned},
        {"18446744073709551616", json::value_t::number_float},
        {"-9223372036854775808", json::value_t::number_integer},
        {"-9223372036854775809", json::value_t::number_float},
    };
    for (const NumberCase& c : cases) {
        // Both at the root and inside containers, where the parser takes a different path.
        for (const std::string& text : {c.text, "[" + c.text + "]", "{\"n\":" + c.text + "}"}) {
            JsonReadResult result = read_json_detailed(text);
            ASSERT_TRUE(result.has_value()) << text;
            // A number starts with a digit or a minus, so the first character tells which wrapping
            // was used and where the value sits.
            const json& value = text[0] == '['   ? result.value()[0]
                                : text[0] == '{' ? result.value()["n"]
                                                 : result.value();
            EXPECT_EQ(value.type(), c.type) << text;
        }
    }
    // The type alone would not show rounding: through a double, 2^64 - 1 would turn into 2^64.
    EXPECT_EQ(read_json_detailed("18446744073709551615").value().get<std::uint64_t>(),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(read_json_detailed("-9223372036854775808").value().get<std::int64_t>(),
              std::numeric_limits<std::int64_t>::min());
}

TEST(ReaderRepeatedKeys, KeepLaterOnlyWhereTheCallerSays) {
    JsonReadOptions options;
    // Allows repeats only among the direct keys of the object at this path, not at the path itself
    // or deeper down.
    options.on_repeated_key = keep_later_at("/identities");

    JsonReadResult kept = read_json_detailed(
        R"({"identities":{"7":{"id":"old","extra":[1]},"8":1,"7":{"id":"new"}}})", options);
    ASSERT_TRUE(kept.has_value());
    // The later value replaces the earlier one whole. Nothing is merged, so "extra" from the first
    // "7" is gone.
    EXPECT_EQ(kept.value(), json::parse(R"({"identities":{"7":{"id":"new"},"8":1}})"));

    // Each text misses the permitted place in its own way: the repeat is of "identities" itself in
    // the root, one level too deep, in another object, or under an array, where the path is
    // /0/identities.
    const std::vector<std::string> refused = {
        R"({"identities":{},"identities":{}})",
        R"({"identities":{"7":{"id":1,"id":2}}})",
        R"({"other":{"7":1,"7":2}})",
        R"([{"identities":{"7":1,"7":2}}])",
    };
    for (const std::string& text : refused) {
        JsonReadResult result = read_json_detailed(text, options);
        ASSERT_TRUE(result.is_error()) << text;
        EXPECT_EQ(result.error().kind, JsonErrorKind::RepeatedKey) << text;
    }
}

TEST(ReaderRepeatedKeys, PolicySeesThePathOfTheObject) {
    std::vector<std::string> seen;
    JsonReadOptions options;
    // The policy gets the path of the object that holds the key, and the key separately. It fills
    // seen by reference, so the options must not be used after seen is gone.
    options.on_repeated_key = [&](const json::json_pointer& path, std::string_view key) {
        seen.push_back(path.to_string() + " " + std::string(key));
        return RepeatedKeyAction::KeepLater;
    };
    JsonReadResult result = read_json_detailed(
        R"({"k":1,"a":[0,{"b/c":{"k":1,"k":2}}],"k":3,"d":{"~":{"x":0,"x":1}}})", options);
    ASSERT_TRUE(result.has_value());
    // Repeats are reported in the order they are met: the one nested in "a" comes before the
    // second "k" of the root. The root path is empty, hence the leading space. JSON Pointer
    // escapes a slash as ~1 and a tilde as ~0, so "b/c" shows as b~1c and "~" as ~0.
    EXPECT_EQ(seen, (std::vector<std::string>{"/a/1/b~1c k", " k", "/d/~0 x"}));
    EXPECT_EQ(result.value()["k"], 3);
}

TEST(ReaderRepeatedKeys, DetailNamesTheKey) {
    JsonReadResult result = read_json_detailed(R"({"x":{"name":1,"name":2}})");
    ASSERT_TRUE(result.is_error());
    // For a repeated key the detail is the key alone, without path or values.
    EXPECT_EQ(result.error().detail, "name");
}

TEST(ReaderErrors, DetailNeverQuotesTheInput) {
    // A bad escape, a raw control character, a bare word and a number out of range, each next to
    // text that must not leak. The parse errors of nlohmann/json quote the last token read, so
    // passing them on unchanged would put that text into the detail.
    for (const std::string text :
         {R"({"token":"s3cret\x"})", "{\"token\":\"s3cret\x01\"}", "s3cret", "[1e400999]"}) {
        JsonReadResult result = read_json_detailed(text);
        ASSERT_TRUE(result.is_error()) << text;
        EXPECT_FALSE(result.error().detail.empty()) << text;
        EXPECT_EQ(result.error().detail.find("s3cret"), std::string::npos) << result.error().detail;
        EXPECT_EQ(result.error().detail.find("400999"), std::string::npos) << result.error().detail;
    }
}

TEST(ReadJson, MapsEveryRefusalToTheRecordsCode) {
    // One text each for bad syntax, a byte-order mark, trailing data and a repeated key. The kind
    // is lost here: the caller sees only the code it passed in.
    for (const std::string text : {"{", "\xEF\xBB\xBF{}", "{} 1", R"({"a":1,"a":1})"}) {
        Result<json> result = read_json(text, codes::invalid_response);
        ASSERT_TRUE(result.is_error()) << text;
        EXPECT_EQ(result.error(), codes::invalid_response);
    }
    Result<json> accepted = read_json(R"({"a":[1]})", codes::invalid_response);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted.value(), json::parse(R"({"a":[1]})"));
}

// ---------------------------------------------------------------------------------------------
// ObjectReader

const json& record() {
    // Parsed once and alive until the program ends, so it outlives any reader opened on it. The
    // numbers sit on the limits of the getters: u is 2^64 - 1, small is 255 and port is 65535,
    // while f, e and neg0 are stored as floats.
    static const json value =
        read_json(R"({"s":"text","b":true,"u":18446744073709551615,"i":-5,"n":null,"small":255,
                      "port":65535,"f":1.0,"e":1e3,"neg0":-0,"obj":{"x":1},"arr":[1,2]})",
                  codes::invalid_request)
            .release_value();
    return value;
}

// Uses a code other than the one record is parsed with, so a test can tell that a field error
// carries the code given to open. Skip is the default because the tests read only some of the
// keys.
ObjectReader open_record(UnknownKeys unknown_keys = UnknownKeys::Skip) {
    return ObjectReader::open(record(), unknown_keys, codes::invalid_domain).release_value();
}

// Drops the value but keeps the error code, so that getters with different result types fit the
// one function type in GetterCase.
template <typename T>
Result<void> drop_value(Result<T> result) {
    if (result.is_error()) {
        return result.error();
    }
    return ok();
}

struct GetterCase {
    std::string name;
    // Takes the reader by reference, because a refused read leaves its failure in the reader,
    // where the test looks for it.
    std::function<Result<void>(ObjectReader&)> read;
    std::optional<FieldProblem> problem;  // nullopt: the read succeeds
    // A JSON Pointer from the root of the record; left empty when the read succeeds.
    std::string path;
};

// The table separates the kinds of problem. For an unsigned field a negative number or a float is
// WrongType, while an integer that is too large is OutOfRange. 1.0 is refused even by a signed
// field, yet -0 is accepted there. Nulls::Allow lets a required value be null but not absent;
// Nulls::Refuse on an optional one rejects null but still accepts absence.
TEST(ObjectReader, TypedGettersRefuseWrongTypesRangesAndGaps) {
    using P = FieldProblem;
    // clang-format off
    const std::vector<GetterCase> cases = {
        {"u64 max", [](auto& r) { return drop_value(r.required_u64("u")); }, std::nullopt, ""},
        {"u64 negative", [](auto& r) { return drop_value(r.required_u64("i")); }, P::WrongType, "/i"},
        {"u64 minus zero", [](auto& r) { return drop_value(r.required_u64("neg0")); }, P::WrongType, "/neg0"},
        {"u64 fraction", [](auto& r) { return drop_value(r.required_u64("f")); }, P::WrongType, "/f"},
        {"u64 exponent", [](auto& r) { return drop_value(r.required_u64("e")); }, P::WrongType, "/e"},
        {"u64 string", [](auto& r) { return drop_value(r.required_u64("s")); }, P::WrongType, "/s"},
        {"u64 absent", [](auto& r) { return drop_value(r.required_u64("gone")); }, P::Missing, "/gone"},
        {"u64 null", [](auto& r) { return drop_value(r.required_u64("n")); }, P::Null, "/n"},
        {"i64 negative", [](auto& r) { return drop_value(r.required_i64("i")); }, std::nullopt, ""},
        {"i64 minus zero", [](auto& r) { return drop_value(r.required_i64("neg0")); }, std::nullopt, ""},
        {"i64 above max", [](auto& r) { return drop_value(r.required_i64("u")); }, P::OutOfRange, "/u"},
        {"i64 fraction", [](auto& r) { return drop_value(r.required_i64("f")); }, P::WrongType, "/f"},
        {"u8 255", [](auto& r) { return drop_value(r.required_u8("small")); }, std::nullopt, ""},
        {"u8 256+", [](auto& r) { return drop_value(r.required_u8("port")); }, P::OutOfRange, "/port"},
        {"u8 fraction", [](auto& r) { return drop_value(r.required_u8("f")); }, P::WrongType, "/f"},
        {"u16 65535", [](auto& r) { return drop_value(r.required_u16("port")); }, std::nullopt, ""},
        {"u16 huge", [](auto& r) { return drop_value(r.required_u16("u")); }, P::OutOfRange, "/u"},
        {"u16 negative", [](auto& r) { return drop_value(r.required_u16("i")); }, P::WrongType, "/i"},
        {"bool from string", [](auto& r) { return drop_value(r.required_bool("s")); }, P::WrongType, "/s"},
        {"string from bool", [](auto& r) { return drop_value(r.required_string("b")); }, P::WrongType, "/b"},
        {"object from array", [](auto& r) { return drop_value(r.required_object("arr", UnknownKeys::Skip)); }, P::WrongType, "/arr"},
        {"array from object", [](auto& r) { return drop_value(r.required_array("obj")); }, P::WrongType, "/obj"},
        {"value null refused", [](auto& r) { return drop_value(r.required_value("n")); }, P::Null, "/n"},
        {"value null allowed", [](auto& r) { return drop_value(r.required_value("n", Nulls::Allow)); }, std::nullopt, ""},
        {"value absent", [](auto& r) { return drop_value(r.required_value("gone", Nulls::Allow)); }, P::Missing, "/gone"},
        {"optional wrong type", [](auto& r) { return drop_value(r.optional_string("u")); }, P::WrongType, "/u"},
        {"optional null refused", [](auto& r) { return drop_value(r.optional_bool("n", Nulls::Refuse)); }, P::Null, "/n"},
        {"optional absent, null refused", [](auto& r) { return drop_value(r.optional_bool("gone", Nulls::Refuse)); }, std::nullopt, ""},
        {"optional u8 range", [](auto& r) { return drop_value(r.optional_u8("port")); }, P::OutOfRange, "/port"},
        {"optional object type", [](auto& r) { return drop_value(r.optional_object("s", UnknownKeys::Skip)); }, P::WrongType, "/s"},
        {"optional array type", [](auto& r) { return drop_value(r.optional_array("obj")); }, P::WrongType, "/obj"},
    };
    // clang-format on
    for (const GetterCase& c : cases) {
        // A new reader for each case, since a failure stays in the reader and would show up in the
        // next case.
        ObjectReader reader = open_record();
        Result<void> result = c.read(reader);
        if (!c.problem) {
            EXPECT_TRUE(result.has_value()) << c.name;
            EXPECT_FALSE(reader.failure().has_value()) << c.name;
            // Skips the checks below, which dereference the problem that a successful case does
            // not have.
            continue;
        }
        ASSERT_TRUE(result.is_error()) << c.name;
        EXPECT_EQ(result.error(), codes::invalid_domain) << c.name;
        ASSERT_TRUE(reader.failure().has_value()) << c.name;
        EXPECT_EQ(to_string(reader.failure()->problem), to_string(*c.problem)) << c.name;
        EXPECT_EQ(reader.failure()->path, c.path) << c.name;
    }
}

TEST(ObjectReader, IntegersCountByValueWhateverBuiltThem) {
    // The parser stores a non-negative integer as unsigned, but a json built from a C++ int is
    // stored as signed. A getter that looked only at the stored type would refuse the second, so
    // the forms are compared by value.
    for (const auto& form : testing::integer_forms()) {
        SCOPED_TRACE(form.name);
        const json record = {{"n", form.value}};
        EXPECT_EQ(json_u64(form.value), form.as_unsigned);
        auto reader =
            ObjectReader::open(record, UnknownKeys::Refuse, codes::invalid_request).value();
        auto u64 = reader.required_u64("n");
        auto u16 = reader.required_u16("n");
        auto u8 = reader.required_u8("n");
        // The same number goes through all three widths, so a form with an unsigned reading has to
        // fit into 8 bits for this branch to pass.
        if (form.as_unsigned) {
            EXPECT_EQ(u64.value(), *form.as_unsigned);
            EXPECT_EQ(u16.value(), *form.as_unsigned);
            EXPECT_EQ(u8.value(), *form.as_unsigned);
        } else {
            EXPECT_TRUE(u64.is_error() && u16.is_error() && u8.is_error());
            // The reader holds one failure, so after three refused reads this looks at the latest.
            EXPECT_EQ(reader.failure()->problem, FieldProblem::WrongType);
        }
        // A signed field takes every one of them, "-0" as 0.
        const std::int64_t expected = form.as_unsigned        ? std::int64_t(*form.as_unsigned)
                                      : form.name == "int -1" ? -1
                                                              : 0;
        EXPECT_EQ(json_i64(form.value), expected);
        // Opened anew so that the signed read does not start from a reader that may already hold a
        // failure.
        auto fresh =
            ObjectReader::open(record, UnknownKeys::Refuse, codes::invalid_request).value();
        EXPECT_EQ(fresh.required_i64("n").value(), expected);
    }
}

TEST(ObjectReader, ReadsValues) {
    ObjectReader r = open_record();
    EXPECT_EQ(r.required_string("s").value(), "text");
    EXPECT_TRUE(r.required_bool("b").value());
    EXPECT_EQ(r.required_u64("u").value(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(r.required_i64("i").value(), -5);
    EXPECT_EQ(r.required_u8("small").value(), 255);
    EXPECT_EQ(r.required_u16("port").value(), 65535);
    // The getter returns a pointer to the array, so it is dereferenced to compare the contents.
    EXPECT_EQ(*r.required_array("arr").value(), json::parse("[1,2]"));
    // In Refuse mode the nested reader finishes without error only because "x", its one key, is
    // read first.
    ObjectReader nested = r.required_object("obj", UnknownKeys::Refuse).release_value();
    EXPECT_EQ(nested.required_u64("x").value(), 1u);
    EXPECT_TRUE(nested.finish().has_value());
}

TEST(ObjectReader, NullAndAbsentMeanTheSameForOptionalValues) {
    ObjectReader r = open_record();
    // "n" is present and null, "gone" is not in the record at all; by default an optional getter
    // reports both as no value and not as an error.
    for (const char* key : {"n", "gone"}) {
        EXPECT_EQ(r.optional_string(key).value(), std::nullopt) << key;
        EXPECT_EQ(r.optional_bool(key).value(), std::nullopt) << key;
        EXPECT_EQ(r.optional_u64(key).value(), std::nullopt) << key;
        EXPECT_EQ(r.optional_i64(key).value(), std::nullopt) << key;
        EXPECT_EQ(r.optional_u8(key).value(), std::nullopt) << key;
        EXPECT_EQ(r.optional_u16(key).value(), std::nullopt) << key;
        EXPECT_FALSE(r.optional_object(key, UnknownKeys::Skip).value().has_value()) << key;
        // Arrays come back as a pointer, so here no value is nullptr and not an empty optional.
        EXPECT_EQ(r.optional_array(key).value(), nullptr) << key;
    }
    EXPECT_EQ(r.optional_u64("u").value(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(r.optional_string("s").value(), "text");
    EXPECT_EQ(r.optional_array("arr").value()->size(), 2u);
}

TEST(ObjectReader, FinishRefusesUnaskedKeysOnlyInRefuseMode) {
    const json value = json::parse(R"({"operation":"x","extra":{},"token":null})");

    ObjectReader skip =
        ObjectReader::open(value, UnknownKeys::Skip, codes::invalid_request).value();
    ASSERT_TRUE(skip.required_string("operation").has_value());
    // Passes although "extra" and "token" were never asked for.
    EXPECT_TRUE(skip.finish().has_value());

    ObjectReader refuse =
        ObjectReader::open(value, UnknownKeys::Refuse, codes::invalid_request).value();
    ASSERT_TRUE(refuse.required_string("operation").has_value());
    // Asking for an optional key makes it known even when it is null.
    ASSERT_FALSE(refuse.optional_string("token").value().has_value());
    // "operation" and "token" are known by now, which leaves "extra" as the one key to report.
    Result<void> finished = refuse.finish();
    ASSERT_TRUE(finished.is_error());
    EXPECT_EQ(finished.error(), codes::invalid_request);
    EXPECT_EQ(refuse.failure()->path, "/extra");
    EXPECT_EQ(refuse.failure()->problem, FieldProblem::UnknownKey);

    // allow makes the key known without reading it. finish can be called again and goes by the
    // keys known at that time, so the earlier error does not stick.
    refuse.allow("extra");
    EXPECT_TRUE(refuse.finish().has_value());
}

TEST(ObjectReader, NestedReadersKeepTheirOwnModeAndReportThePath) {
    const json value = json::parse(R"({"profile":{"port":1,"x":2},"skipped":{"y":3}})");
    ObjectReader outer =
        ObjectReader::open(value, UnknownKeys::Skip, codes::invalid_request).value();

    // "y" is never read, and finish still passes: each nested reader goes by the mode given when
    // it is opened.
    ObjectReader lenient = outer.required_object("skipped", UnknownKeys::Skip).release_value();
    EXPECT_TRUE(lenient.finish().has_value());

    // The outer reader skips unknown keys, but this one refuses them, so the unread "x" makes its
    // finish fail.
    ObjectReader strict = outer.required_object("profile", UnknownKeys::Refuse).release_value();
    ASSERT_TRUE(strict.required_u16("port").has_value());
    ASSERT_TRUE(strict.finish().is_error());
    // The failure is shared with the outer reader, so the record's caller sees it too.
    ASSERT_TRUE(outer.failure().has_value());
    // The path starts at the root of the outer object and not at the nested one.
    EXPECT_EQ(outer.failure()->path, "/profile/x");

    // "port" holds a number, so reading it as a string fails. The new failure replaces the one
    // about "x", and the outer reader sees the change.
    ASSERT_TRUE(strict.required_string("port").is_error());
    EXPECT_EQ(outer.failure()->path, "/profile/port");
    EXPECT_EQ(outer.failure()->problem, FieldProblem::WrongType);
}

TEST(ObjectReader, OpenRefusesAnythingButAnObject) {
    // The last text is a JSON string whose content looks like an object; its type is still string,
    // so it is refused like the others.
    for (const char* text : {"[]", "null", "1", "\"{}\""}) {
        Result<ObjectReader> reader =
            ObjectReader::open(json::parse(text), UnknownKeys::Skip, codes::invalid_response);
        ASSERT_TRUE(reader.is_error()) << text;
        EXPECT_EQ(reader.error(), codes::invalid_response);
    }
}

TEST(ObjectReader, ContainsDoesNotCountAsAsking) {
    const json value = json::parse(R"({"a":null})");
    ObjectReader r = ObjectReader::open(value, UnknownKeys::Refuse, codes::invalid_request).value();
    // Tests presence and not content, so a key with a null value counts as contained.
    EXPECT_TRUE(r.contains("a"));
    EXPECT_FALSE(r.contains("b"));
    // "a" was looked up but never read or allowed, so in Refuse mode it is still an unknown key.
    EXPECT_TRUE(r.finish().is_error());
}

}  // namespace
}  // namespace vpn
