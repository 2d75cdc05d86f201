/*
 * Turns text a user or peer supplies into bypass rules in one fixed spelling, and writes such
 * rules back out as JSON or as a hash. Both JSON readers end in normalize_domain_pattern for each
 * pattern, and validate_rules then runs the same function again to prove that a stored pattern is
 * already in its final form. Rule order is significant: the revision hash and the migration of the
 * older built-in list both compare rules in sequence. Failures travel as error codes, and a list
 * is returned whole or not at all.
 */
#include "domain/rules.h"

#include <algorithm>
#include <set>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/sha256.h"
#include "base/unicode.h"
#include "base/url.h"
#include "deployment_config.h"

namespace vpn {

namespace {

// Covers the C0 range, DEL and the C1 range. It works on decoded code points because a C1 control
// takes two bytes in UTF-8, which a byte test would misread.
bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The host of an http or https URL as the URL serialises it; port, path, query and fragment are
// dropped. Credentials are refused in every spelling, an empty user name included.
Result<std::string> host_of_url(std::string_view text) {
    // Call this only with text that contains "://", since the offsets below are computed from that
    // separator without testing for its absence.
    auto head = parse_url_head(text);
    if (head.is_error())
        return codes::invalid_domain;
    if (head->scheme != "http" && head->scheme != "https")
        return codes::invalid_domain;
    if (!head->username.empty() || !head->password.empty())
        return codes::invalid_domain;

    // The raw authority right after "://", and the one the parser used after skipping any further
    // slashes: an "@" in either is userinfo, even when the parser found it empty.
    std::string_view after_separator = text.substr(text.find("://") + 3);
    if (after_separator.substr(0, after_separator.find_first_of("/?#")).find('@') !=
        std::string_view::npos)
        return codes::invalid_domain;
    std::string_view after_scheme = text.substr(text.find(':') + 1);
    after_scheme.remove_prefix(std::min(after_scheme.find_first_not_of('/'), after_scheme.size()));
    if (after_scheme.substr(0, after_scheme.find_first_of("/?#")).find('@') !=
        std::string_view::npos)
        return codes::invalid_domain;

    if (!head->host || head->host->kind == HostKind::empty)
        return codes::invalid_domain;
    return serialize_host(*head->host);
}

bool is_label_char(char c) {
    return (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-';
}

// Walks the labels between dots. "a..b" fails on its empty middle label and "-a.com" on its
// leading hyphen, while a single label such as "ru" passes. Upper case is refused, so the text
// must be lowered first.
bool labels_are_valid(std::string_view candidate) {
    std::size_t start = 0;
    while (true) {
        auto dot = candidate.find('.', start);
        std::string_view label = candidate.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        if (!std::all_of(label.begin(), label.end(), is_label_char))
            return false;
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

// One digit short of a full UUID: builtin_id appends the last character. A digit that does not
// complete a valid UUID trips VPN_VERIFY, so pass hexadecimal digits only.
constexpr std::string_view legacy_id_template = "be200000-0000-4000-8000-00000000000";

Uuid builtin_id(char digit) {
    auto id = Uuid::parse(std::string(legacy_id_template) + digit);
    VPN_VERIFY(id.has_value());
    return *id;
}

}  // namespace

Result<std::string> normalize_domain_pattern(std::string_view input) {
    auto trimmed = trim_unicode_white_space(input);
    if (trimmed.is_error())
        return codes::invalid_domain;
    std::string_view text = trimmed.value();
    if (text.empty())
        return codes::invalid_domain;
    if (text.find('\\') != std::string_view::npos)
        return codes::invalid_domain;
    if (text.size() > max_pattern_bytes)
        return codes::invalid_domain;
    auto code_points = decode_utf8(text);
    if (code_points.is_error())
        return codes::invalid_domain;
    // White space at the ends is already gone, so this catches what is left inside, as in "exa
    // mple.com".
    for (char32_t c : code_points.value()) {
        if (is_unicode_white_space(c) || is_control(c))
            return codes::invalid_domain;
    }

    std::string work(text);
    if (work.find("://") != std::string::npos)
        work = TRY(host_of_url(work));

    bool wildcard = false;
    if (work.starts_with("*.")) {
        wildcard = true;
        work.erase(0, 2);
    }

    auto lowered = to_lower_utf8(work);
    if (lowered.is_error())
        return codes::invalid_domain;
    work = lowered.release_value();

    if (work.empty())
        return codes::invalid_domain;
    // Drops a single root dot, so "example.com." and "example.com" become the same pattern. A
    // second dot would leave an empty last label, which is refused.
    if (work.back() == '.') {
        work.pop_back();
        if (work.empty())
            return codes::invalid_domain;
    }
    // Without "://" nothing has cut off a port or path, so "example.com:443" is refused here
    // rather than shortened to its host. The "*" also stops a second wildcard, as in "*.*.com".
    if (work.find_first_of("/\\:@?#[]%*") != std::string::npos)
        return codes::invalid_domain;

    // Accepts nothing but a host classed as a domain, so an address literal cannot become a
    // pattern.
    auto host = parse_host(work, SchemeKind::special);
    if (host.is_error() || host->kind != HostKind::domain)
        return codes::invalid_domain;
    std::string candidate = std::move(host->name);
    std::transform(candidate.begin(), candidate.end(), candidate.begin(), ascii_lower);

    // The limit of 253 applies to the name alone; with "*." in front the returned text can reach
    // 255 characters.
    if (candidate.size() > 253 || !labels_are_valid(candidate))
        return codes::invalid_domain;
    return wildcard ? "*." + candidate : candidate;
}

Result<void> validate_rules(std::span<const RuleInput> rules) {
    if (rules.size() > max_rule_count)
        return codes::too_many_domains;
    // The pattern set holds views into the caller's rules, so the span must stay unchanged while
    // the loop runs.
    std::set<Uuid> ids;
    std::set<std::string_view> patterns;
    for (const RuleInput& rule : rules) {
        if (rule.id.is_nil())
            return codes::invalid_domain;
        // Normalising must leave the pattern as it was: "Example.com" gives "example.com" and is
        // refused, not corrected. Without this, two spellings of one host could slip past the
        // duplicate test.
        auto normalized = normalize_domain_pattern(rule.pattern);
        if (normalized.is_error() || normalized.value() != rule.pattern)
            return codes::invalid_domain;
        if (!ids.insert(rule.id).second)
            return codes::duplicate_domain;
        // The enabled flag plays no part, so a disabled rule still blocks a second one with the
        // same pattern. "ru" and "*.ru" count as different.
        if (!patterns.insert(rule.pattern).second)
            return codes::duplicate_domain;
    }
    return ok();
}

namespace {

Result<RuleInput> read_rule(const nlohmann::json& value) {
    auto reader = TRY(ObjectReader::open(value, UnknownKeys::Refuse, codes::invalid_domain));
    RuleInput rule;
    auto id = Uuid::parse(TRY(reader.required_string("id")));
    if (!id || id->is_nil())
        return codes::invalid_domain;
    rule.id = *id;
    rule.pattern = TRY(normalize_domain_pattern(TRY(reader.required_string("pattern"))));
    rule.enabled = TRY(reader.required_bool("enabled"));
    TRY(reader.finish());
    return rule;
}

}  // namespace

Result<std::vector<RuleInput>> read_rule_list(const nlohmann::json& value) {
    if (!value.is_array())
        return codes::invalid_domain;
    std::vector<RuleInput> rules;
    rules.reserve(value.size());
    for (const nlohmann::json& element : value)
        rules.push_back(TRY(read_rule(element)));
    return rules;
}

Result<PolicyInput> read_policy_input(const nlohmann::json& value) {
    auto reader = TRY(ObjectReader::open(value, UnknownKeys::Refuse, codes::invalid_domain));
    const nlohmann::json* rules = TRY(reader.required_array("rules"));
    TRY(reader.finish());
    // Bounded before any rule is normalised, so an oversized list costs nothing.
    if (rules->size() > max_rule_count)
        return codes::too_many_domains;
    PolicyInput policy{TRY(read_rule_list(*rules))};
    // The patterns are stored normalised by now, so "A.com" and "a.com" in the input meet here as
    // equal text and give the duplicate code.
    TRY(validate_rules(policy.rules));
    return policy;
}

Result<PolicyInput> read_policy_input(std::string_view json_text) {
    auto value = TRY(read_json(json_text, codes::invalid_domain));
    return read_policy_input(value);
}

// "*.ru" keeps the id it has in the older list below, while "*.by" has an id that list does not
// use.
std::vector<RuleInput> make_default_rules() {
    return {
        RuleInput{builtin_id('4'), "*.by", true},
        RuleInput{builtin_id('3'), "*.ru", true},
    };
}

void migrate_legacy_default_rules(std::vector<RuleInput>& rules) {
    static_assert(deployment::legacy_marketplace_domains.size() == 2);
    const RuleInput legacy[] = {
        {builtin_id('1'), "*." + std::string(deployment::legacy_marketplace_domains[0]), true},
        {builtin_id('2'), "*." + std::string(deployment::legacy_marketplace_domains[1]), true},
        {builtin_id('3'), "*.ru", true},
    };
    // The four-iterator form also compares lengths, so a list with one rule added, removed,
    // reordered or disabled is kept. The new defaults have two rules against three here, so a
    // repeated call changes nothing.
    if (std::equal(rules.begin(), rules.end(), std::begin(legacy), std::end(legacy)))
        rules = make_default_rules();
}

// Reordering rules or flipping one flag gives a different revision, because both enter the hashed
// text. Normalised patterns hold neither "|" nor a newline, which keeps the boundaries between
// fields unambiguous. Changing this layout changes the revision of every non-empty list.
std::string compute_rules_revision(std::span<const RuleInput> rules) {
    std::string text;
    for (const RuleInput& rule : rules) {
        text += rule.id.to_string();
        text += '|';
        text += rule.pattern;
        text += rule.enabled ? "|1\n" : "|0\n";
    }
    return sha256_hex(text);
}

template <typename String>
void write_policy_field(BasicJsonWriter<String>& writer, const PolicyInput& policy) {
    // Adds a member, so the caller must already have an object open on the writer and must close
    // it afterwards.
    writer.begin_object_field("policy");
    writer.begin_array_field("rules");
    for (const RuleInput& rule : policy.rules) {
        writer.begin_object();
        write_uuid_field(writer, "id", rule.id);
        writer.string_field("pattern", rule.pattern);
        write_bool_field(writer, "enabled", rule.enabled);
        writer.end_object();
    }
    writer.end_array();
    writer.end_object();
}

// The template body is in this source file, so another string type needs its own line here or its
// callers fail to link.
template void write_policy_field(JsonWriter&, const PolicyInput&);
template void write_policy_field(SecureJsonWriter&, const PolicyInput&);

nlohmann::json convert_rules_to_json(std::span<const RuleInput> rules) {
    // Starting from an explicit array makes an empty list come out as [] and not null.
    auto array = nlohmann::json::array();
    for (const RuleInput& rule : rules) {
        array.push_back(nlohmann::json::object(
            {{"id", rule.id.to_string()}, {"pattern", rule.pattern}, {"enabled", rule.enabled}}));
    }
    return array;
}

}  // namespace vpn
