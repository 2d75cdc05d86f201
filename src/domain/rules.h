#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "base/result.h"
#include "base/uuid.h"

namespace vpn {

// One bypass rule. `pattern` is always normalised when the rule came through a reader.
struct RuleInput {
    Uuid id;
    std::string pattern;
    bool enabled = false;

    friend bool operator==(const RuleInput&, const RuleInput&) = default;
};

struct PolicyInput {
    std::vector<RuleInput> rules;

    friend bool operator==(const PolicyInput&, const PolicyInput&) = default;
};

inline constexpr std::size_t max_rule_count = 128;
// Checked after trimming and before any parsing, so a huge pattern costs nothing.
inline constexpr std::size_t max_pattern_bytes = 4096;

// A host name in lower-case ASCII, optionally behind "*.", or "invalid_domain".
Result<std::string> normalize_domain_pattern(std::string_view text);

// The first failure in list order: "too_many_domains", "invalid_domain" or "duplicate_domain".
Result<void> validate_rules(std::span<const RuleInput> rules);

// Exactly {"id","pattern","enabled"} per rule, patterns replaced by their normalised text. Every
// failure is "invalid_domain"; the list itself is not validated.
Result<std::vector<RuleInput>> read_rule_list(const nlohmann::json& value);

// Exactly {"rules":[...]}, then validate_rules. Failures: "invalid_domain" for anything malformed,
// otherwise the validation code.
Result<PolicyInput> read_policy_input(const nlohmann::json& value);
// The same from JSON text, read by the strict reader.
Result<PolicyInput> read_policy_input(std::string_view json_text);

// Writes the member "policy" as {"rules":[{"id","pattern","enabled"},...]} without validating.
// Instantiated for JsonWriter and SecureJsonWriter.
template <typename String>
void write_policy_field(BasicJsonWriter<String>& writer, const PolicyInput& policy);

std::vector<RuleInput> make_default_rules();

// Replaces the list with make_default_rules() only when it is exactly the older built-in list.
void migrate_legacy_default_rules(std::vector<RuleInput>& rules);

// SHA-256 over "id|pattern|1 or 0\n" per rule, as 64 lower-case hexadecimal characters.
std::string compute_rules_revision(std::span<const RuleInput> rules);

// Generic objects, so their keys come out sorted: enabled, id, pattern.
nlohmann::json convert_rules_to_json(std::span<const RuleInput> rules);

}  // namespace vpn
