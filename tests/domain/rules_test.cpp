/*
 * Exercises rule lists from typed text to stored revision. Patterns are normalised while JSON is
 * read, validation then looks at the list as a whole, and an accepted list is written as JSON or
 * hashed. Pattern cases come from a JSON Lines file, while the other tests build their rules in
 * code with small numbered ids. Failures are compared by error code, so the tables also settle
 * which code is reported when a list is wrong in several ways.
 */
#include "domain/rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/sha256.h"
#include "deployment_config.h"

namespace vpn {
namespace {

// The tests treat a row as a refusal when error is non-empty and ignore output for it.
struct PatternCase {
    std::string name;
    std::string input;
    std::string output;  // empty when refused
    std::string error;
};

// The same file drives the page's domain check, so both sides agree on every case.
std::vector<PatternCase> load_pattern_cases() {
    auto path = std::filesystem::path(VPN_TEST_DATA_DIR) / "domain_patterns.jsonl";
    std::ifstream file(path);
    // ASSERT cannot be used in a function that returns a value. With a missing file the loop reads
    // nothing, and the caller gets an empty list along with a recorded failure.
    EXPECT_TRUE(file.good()) << path;
    std::vector<PatternCase> cases;
    std::string line;
    while (std::getline(file, line)) {
        auto row = nlohmann::json::parse(line);
        // name and input are required, and at throws without them. output and error fall back to
        // an empty string, so an accepted row may leave out error.
        cases.push_back(
            {row.at("name"), row.at("input"), row.value("output", ""), row.value("error", "")});
    }
    return cases;
}

Uuid id(std::string_view text) {
    auto parsed = Uuid::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(Uuid{});
}

// Zero-pads the number into the last twelve digits: 7 gives 00000000-0000-4000-8000-000000000007.
// That is 36 characters plus the terminator, within the 40-byte buffer.
Uuid numbered_id(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return id(text);
}

TEST(NormalizeDomainPattern, SharedCaseTable) {
    auto cases = load_pattern_cases();
    // Without this check an empty or truncated table would let the loop below pass unnoticed.
    ASSERT_GT(cases.size(), 50u);
    for (const auto& c : cases) {
        auto result = normalize_domain_pattern(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value()) << c.name;
            EXPECT_EQ(result.value(), c.output) << c.name;
        } else {
            // The streamed value() is evaluated only if the assertion fails, when the result does
            // hold a value.
            ASSERT_TRUE(result.is_error()) << c.name << " gave " << result.value();
            EXPECT_EQ(result.error().text(), c.error) << c.name;
        }
    }
}

// The normal form must be a fixed point, because validate_rules refuses a stored pattern that
// differs from its own normalised form.
TEST(NormalizeDomainPattern, IsIdempotentOnEveryAcceptedForm) {
    for (const auto& c : load_pattern_cases()) {
        if (!c.error.empty())
            continue;
        // The accepted output and some spellings that must land on it.
        for (const std::string& variant :
             {c.output, " " + c.output + "\u3000", c.output + ".", "https://" + c.output + "/x"}) {
            // For an output such as *.ru the URL spelling would put a wildcard in the host, so
            // that variant is left out. The other three are still tested.
            if (variant.starts_with("https://*"))
                continue;
            auto once = normalize_domain_pattern(variant);
            ASSERT_TRUE(once.has_value()) << c.name << ": " << variant;
            EXPECT_EQ(once.value(), c.output) << c.name << ": " << variant;
            auto twice = normalize_domain_pattern(once.value());
            ASSERT_TRUE(twice.has_value()) << c.name;
            EXPECT_EQ(twice.value(), once.value()) << c.name;
        }
    }
}

TEST(NormalizeDomainPattern, InvalidUtf8IsRefused) {
    // 0xFF occurs nowhere in UTF-8, and 0xC3 opens a two-byte sequence that is cut off here. The
    // first hex escape ends at m, which is not a hex digit, so the byte is exactly 0xFF.
    for (const char* text : {"exa\xffmple.com", "\xc3"}) {
        auto result = normalize_domain_pattern(text);
        ASSERT_TRUE(result.is_error()) << text;
        EXPECT_EQ(result.error(), codes::invalid_domain) << text;
    }
}

TEST(ValidateRules, CountLimitComesBeforeAnyRule) {
    std::vector<RuleInput> rules;
    // Ids and hosts differ throughout, from r1.example to r128.example, so the list is valid and
    // sits exactly at the limit.
    for (int i = 1; i <= 128; ++i) {
        std::string host = "r";
        host += std::to_string(i);
        host += ".example";
        rules.push_back({numbered_id(i), host, true});
    }
    EXPECT_TRUE(validate_rules(rules).has_value());
    // The 129th rule is invalid in every way, yet only the count is reported.
    rules.push_back({Uuid{}, "NOT NORMAL", true});
    ASSERT_TRUE(validate_rules(rules).is_error());
    EXPECT_EQ(validate_rules(rules).error(), codes::too_many_domains);
    EXPECT_TRUE(validate_rules({}).has_value());
}

// Validation reports the first rule that fails, whether as invalid or as a duplicate. The last two
// rows show it: a, a, then an invalid rule gives duplicate_domain, while a, an invalid rule, then
// a gives invalid_domain.
TEST(ValidateRules, FirstFailureInListOrder) {
    const RuleInput a{numbered_id(1), "a.com", true};
    const RuleInput b{numbered_id(2), "b.com", false};
    struct Case {
        const char* name;
        std::vector<RuleInput> rules;
        std::optional<ErrorCode> expected;
    };
    // Ids and patterns must each be unique, and the enabled flag plays no part in that comparison.
    // C.com is refused because stored patterns must already be in normal form; the normaliser's
    // readiness to fix typed input does not apply here.
    const Case cases[] = {
        {"valid", {a, b}, std::nullopt},
        {"name and its wildcard are different",
         {a, {numbered_id(3), "*.a.com", true}},
         std::nullopt},
        {"nil id", {a, {Uuid{}, "c.com", true}}, codes::invalid_domain},
        {"stored pattern not normalised",
         {a, {numbered_id(3), "C.com", true}},
         codes::invalid_domain},
        {"stored pattern refused", {a, {numbered_id(3), "c_d.com", true}}, codes::invalid_domain},
        {"duplicate id", {a, {a.id, "c.com", true}}, codes::duplicate_domain},
        {"duplicate pattern, other flag",
         {a, {numbered_id(3), "a.com", false}},
         codes::duplicate_domain},
        {"duplicate before a later invalid rule",
         {a, a, {Uuid{}, "x", true}},
         codes::duplicate_domain},
        {"invalid before a later duplicate", {a, {Uuid{}, "x", true}, a}, codes::invalid_domain},
    };
    for (const auto& c : cases) {
        auto result = validate_rules(c.rules);
        if (!c.expected) {
            EXPECT_TRUE(result.has_value()) << c.name;
        } else {
            ASSERT_TRUE(result.is_error()) << c.name;
            EXPECT_EQ(result.error(), *c.expected) << c.name;
        }
    }
}

TEST(ReadPolicyInput, RefusesMalformedRecords) {
    // A valid rule for the rows that go wrong outside it, so the refusal cannot come from the rule
    // itself.
    const std::string rule =
        R"({"id":"00000000-0000-4000-8000-000000000001","pattern":"a.com","enabled":true})";
    struct Case {
        const char* name;
        std::string json;
        ErrorCode expected;
    };
    const Case cases[] = {
        {"extra key in a rule",
         R"({"rules":[{"id":"00000000-0000-4000-8000-000000000001","pattern":"a.com","enabled":true,"x":1}]})",
         codes::invalid_domain},
        {"missing key in a rule",
         R"({"rules":[{"id":"00000000-0000-4000-8000-000000000001","pattern":"a.com"}]})",
         codes::invalid_domain},
        {"repeated key in a rule",
         R"({"rules":[{"id":"00000000-0000-4000-8000-000000000001","pattern":"a.com","pattern":"b.com","enabled":true}]})",
         codes::invalid_domain},
        {"nil id",
         R"({"rules":[{"id":"00000000-0000-0000-0000-000000000000","pattern":"a.com","enabled":true}]})",
         codes::invalid_domain},
        {"id that is not a UUID", R"({"rules":[{"id":"rule-1","pattern":"a.com","enabled":true}]})",
         codes::invalid_domain},
        {"enabled as a string",
         R"({"rules":[{"id":"00000000-0000-4000-8000-000000000001","pattern":"a.com","enabled":"true"}]})",
         codes::invalid_domain},
        {"pattern not a string",
         R"({"rules":[{"id":"00000000-0000-4000-8000-000000000001","pattern":5,"enabled":true}]})",
         codes::invalid_domain},
        {"pattern refused",
         R"({"rules":[{"id":"00000000-0000-4000-8000-000000000001","pattern":"*","enabled":true}]})",
         codes::invalid_domain},
        {"patterns that differ only by case and blanks",
         R"({"rules":[{"id":"00000000-0000-4000-8000-000000000001","pattern":"A.com","enabled":true},)"
         R"({"id":"00000000-0000-4000-8000-000000000002","pattern":" a.com ","enabled":false}]})",
         codes::duplicate_domain},
        {"same id in two spellings",
         R"({"rules":[{"id":"00000000-0000-4000-8000-00000000000A","pattern":"a.com","enabled":true},)"
         R"({"id":"{00000000-0000-4000-8000-00000000000a}","pattern":"b.com","enabled":true}]})",
         codes::duplicate_domain},
        {"extra key beside rules", "{\"rules\":[" + rule + "],\"version\":1}",
         codes::invalid_domain},
        {"repeated rules key", "{\"rules\":[],\"rules\":[" + rule + "]}", codes::invalid_domain},
        {"missing rules key", "{}", codes::invalid_domain},
        {"rules not an array", R"({"rules":{}})", codes::invalid_domain},
        {"not an object", "[]", codes::invalid_domain},
    };
    for (const auto& c : cases) {
        // The explicit string_view selects the text overload. There is also one for parsed values,
        // and a std::string converts to nlohmann::json too.
        auto result = read_policy_input(std::string_view(c.json));
        ASSERT_TRUE(result.is_error()) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name;
    }
}

// Keys may come in any order, and a URN or 32 bare hex digits read as the same id as the
// hyphenated form. Scheme, path, blanks and capitals are dropped from patterns, and Cyrillic
// labels take their xn-- form.
TEST(ReadPolicyInput, ReadsAnyUuidFormAndStoresNormalisedPatterns) {
    auto result = read_policy_input(std::string_view(
        R"({"rules":[{"enabled":false,"pattern":" HTTPS://Shop.Example.COM/cart ","id":"URN:UUID:0000000A-0000-4000-8000-000000000001"},)"
        R"({"id":"0000000b000040008000000000000002","pattern":"*.Пример.рф","enabled":true}]})"));
    ASSERT_TRUE(result.has_value());
    const PolicyInput expected{{
        {id("0000000a-0000-4000-8000-000000000001"), "shop.example.com", false},
        {id("0000000b-0000-4000-8000-000000000002"), "*.xn--e1afmkfd.xn--p1ai", true},
    }};
    EXPECT_EQ(result.value(), expected);
}

TEST(ReadPolicyInput, TooManyRulesRefusedWhateverTheyHold) {
    std::string json = "{\"rules\":[";
    // Each empty object would fail with invalid_domain by itself, so too_many_domains shows that
    // the count is checked before the rules.
    for (int i = 0; i < 129; ++i)
        json += std::string(i ? "," : "") + "{}";
    json += "]}";
    auto result = read_policy_input(std::string_view(json));
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error(), codes::too_many_domains);
}

// Patterns are normalised one by one, but checks across the list are left to validate_rules.
// A.com. and a.com become equal and share an id, yet reading succeeds, so callers must validate
// afterwards.
TEST(ReadRuleList, ReadsWithoutValidatingTheList) {
    auto value = nlohmann::json::parse(
        R"([{"id":"00000000-0000-4000-8000-000000000001","pattern":"A.com.","enabled":true},
            {"id":"00000000-0000-4000-8000-000000000001","pattern":"a.com","enabled":true}])");
    auto rules = read_rule_list(value);
    ASSERT_TRUE(rules.has_value());
    ASSERT_EQ(rules->size(), 2u);
    EXPECT_EQ(rules.value()[0].pattern, "a.com");
    EXPECT_EQ(validate_rules(rules.value()).error(), codes::duplicate_domain);
    EXPECT_EQ(read_rule_list(nlohmann::json::object()).error(), codes::invalid_domain);
}

TEST(WritePolicyField, WritesDeclaredKeyOrder) {
    JsonWriter writer;
    writer.begin_object();
    writer.string_field("before", "x");
    // Writes into an object the caller has already opened. The keys come out as id, pattern,
    // enabled, unlike the sorted generic objects.
    write_policy_field(writer, PolicyInput{make_default_rules()});
    writer.end_object();
    EXPECT_EQ(
        writer.text(),
        R"({"before":"x","policy":{"rules":[)"
        R"({"id":"be200000-0000-4000-8000-000000000004","pattern":"*.by","enabled":true},)"
        R"({"id":"be200000-0000-4000-8000-000000000003","pattern":"*.ru","enabled":true}]}})");

    JsonWriter empty;
    empty.begin_object();
    write_policy_field(empty, PolicyInput{});
    empty.end_object();
    EXPECT_EQ(empty.text(), R"({"policy":{"rules":[]}})");
}

TEST(WritePolicyField, WrittenPolicyReadsBack) {
    PolicyInput policy{{{numbered_id(7), "*.xn--n3h.com", false}, {numbered_id(8), "by", true}}};
    JsonWriter writer;
    writer.begin_object();
    write_policy_field(writer, policy);
    writer.end_object();
    auto value = read_json(writer.text(), codes::invalid_domain);
    ASSERT_TRUE(value.has_value());
    auto read = read_policy_input(value.value().at("policy"));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read.value(), policy);
}

TEST(ConvertRulesToJson, GenericObjectsWriteSortedKeys) {
    auto json = convert_rules_to_json(make_default_rules());
    EXPECT_EQ(write_json_compact(json),
              R"([{"enabled":true,"id":"be200000-0000-4000-8000-000000000004","pattern":"*.by"},)"
              R"({"enabled":true,"id":"be200000-0000-4000-8000-000000000003","pattern":"*.ru"}])");
    EXPECT_EQ(write_json_compact(convert_rules_to_json({})), "[]");
}

// Fixed digests pin the hashed format. A change of separator, field order or flag text would alter
// them, and revisions already stored would stop matching.
TEST(ComputeRulesRevision, GoldenValues) {
    EXPECT_EQ(compute_rules_revision(make_default_rules()),
              "44d9430d3fab30a2a34cbe9a21c920d1a25f1a6de3705e95605db8a67eead13a");
    EXPECT_EQ(compute_rules_revision({}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The list the schema-0 preferences migration produces.
    const std::vector<RuleInput> migrated = {
        {id("BE100000-0000-4000-8000-000000000001"), "*.by", true},
        {id("be200000-0000-4000-8000-000000000003"), "*.ru", false},
    };
    EXPECT_EQ(compute_rules_revision(migrated),
              "d5b871ec4f8c316564194ba40996c103e2860bac17e0954c9fe7ac097799544c");
}

TEST(ComputeRulesRevision, ChangesWithEveryPartAndMatchesTheJsonForm) {
    const auto base = make_default_rules();
    const std::string revision = compute_rules_revision(base);
    // Each copy differs from the base in one respect: a flag, the order, a pattern or an id.
    auto flipped = base;
    flipped[1].enabled = false;
    auto reordered = std::vector<RuleInput>{base[1], base[0]};
    auto renamed = base;
    renamed[0].pattern = "by";
    auto reidentified = base;
    reidentified[0].id = numbered_id(1);
    for (const auto& changed : {flipped, reordered, renamed, reidentified})
        EXPECT_NE(compute_rules_revision(changed), revision);

    // Whoever computes the revision from the JSON objects must get the same text.
    std::string text;
    // Each rule becomes one line ended by a newline, with the flag as 1 or 0. The first default
    // rule gives be200000-0000-4000-8000-000000000004|*.by|1.
    for (const auto& rule : convert_rules_to_json(base)) {
        text += rule.at("id").get<std::string>() + "|" + rule.at("pattern").get<std::string>() +
                "|" + (rule.at("enabled").get<bool>() ? "1" : "0") + "\n";
    }
    EXPECT_EQ(sha256_hex(text), revision);
}

// The older three-rule default list in its exact order. Its last rule has the same id and pattern
// as the second rule of the present defaults.
std::vector<RuleInput> legacy_rules() {
    return {
        {id("be200000-0000-4000-8000-000000000001"),
         "*." + std::string(deployment::legacy_marketplace_domains[0]), true},
        {id("be200000-0000-4000-8000-000000000002"),
         "*." + std::string(deployment::legacy_marketplace_domains[1]), true},
        {id("be200000-0000-4000-8000-000000000003"), "*.ru", true},
    };
}

// The list is edited in place. It is replaced when length, order, ids, patterns and flags all
// match the older defaults, and left untouched otherwise.
TEST(MigrateLegacyDefaultRules, ReplacesOnlyTheExactOlderList) {
    auto exact = legacy_rules();
    migrate_legacy_default_rules(exact);
    EXPECT_EQ(exact, make_default_rules());

    // Ids compare as UUIDs, so an upper-case spelling in the file is the same rule.
    auto upper = legacy_rules();
    upper[0].id = id("BE200000-0000-4000-8000-000000000001");
    migrate_legacy_default_rules(upper);
    EXPECT_EQ(upper, make_default_rules());

    auto disabled = legacy_rules();
    disabled[1].enabled = false;
    auto reordered = legacy_rules();
    std::swap(reordered[0], reordered[1]);
    auto other_id = legacy_rules();
    other_id[2].id = numbered_id(3);
    auto edited = legacy_rules();
    edited[0].pattern = std::string(deployment::legacy_marketplace_domains[0]);
    auto longer = legacy_rules();
    longer.push_back({numbered_id(4), "extra.example", true});
    auto shorter = legacy_rules();
    shorter.pop_back();
    // The loop variable is a copy because elements of an initializer list are const, while the
    // migration needs a list it can change.
    for (auto list : {disabled, reordered, other_id, edited, longer, shorter}) {
        const auto before = list;
        migrate_legacy_default_rules(list);
        EXPECT_EQ(list, before);
    }
}

TEST(MakeDefaultRules, IsAValidList) {
    auto rules = make_default_rules();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].id.to_string(), "be200000-0000-4000-8000-000000000004");
    EXPECT_TRUE(validate_rules(rules).has_value());
    // legacy_rules builds these patterns by plain concatenation, so they must already be in normal
    // form.
    for (std::string_view domain : deployment::legacy_marketplace_domains)
        EXPECT_EQ(normalize_domain_pattern("*." + std::string(domain)).value(),
                  "*." + std::string(domain));
}

}  // namespace
}  // namespace vpn
