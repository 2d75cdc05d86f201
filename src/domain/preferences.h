#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "base/result.h"
#include "base/secure_bytes.h"
#include "domain/rules.h"
#include "domain/storage_context.h"
#include "platform/ui_language.h"

namespace vpn {

// The user's settings; the field order is the key order of preferences.json.
struct Preferences {
    std::string language;
    bool auto_connect = true;
    std::optional<bool> desired_connected;  // none: the user never said
    bool launch_at_login = false;
    std::string pending_promo;
    bool resume_after_update = false;
    bool show_traffic_speed = false;
    PolicyInput policy;
    bool filtering_enabled = true;
    std::uint8_t policy_schema = 2;
    std::optional<std::string> rules_notice;

    friend bool operator==(const Preferences&, const Preferences&) = default;
};

inline constexpr std::string_view preferences_file_name = "preferences.json";
inline constexpr std::size_t preferences_size_limit = 65'536;
inline constexpr std::uint8_t current_policy_schema = 2;

// "ru" or "en": the first preferred UI language whose part before "-" or "_" is either, in any
// case; "en" when none is or the list is unusable.
std::string default_language(UiLanguages& languages = system_ui_languages());

Preferences make_default_preferences(UiLanguages& languages = system_ui_languages());

// `"policySchema":N`, with the leading "," when it is not the object's first field.
template <typename String>
void write_policy_schema_field(BasicJsonWriter<String>& writer, std::uint8_t schema);

// The compact file text: all eleven keys in declared order, unset optionals as null. Not
// validated.
SecureString serialize_preferences(const Preferences& preferences);

// Key by key over a parsed file: unknown keys are skipped, "showSessionTime" is the older name of
// "showTrafficSpeed" (both together count as a repeat), an absent key takes its value from
// `defaults`, except "policySchema", which is 0 when absent. "policySchema" without "policy" is
// refused. Every failure is "storageUnavailable".
Result<Preferences> read_preferences(const nlohmann::json& value, const Preferences& defaults);

// The rules the service is to apply: the stored ones with filtering on, none with it off. Starts,
// policy changes and the "rules pending" test all use this one view.
PolicyInput effective_policy(const Preferences& preferences);

// Replaces preferences.json in the per-user folder. On failure the file is unchanged.
Result<void> save_preferences(const Preferences& preferences, const StorageContext& context = {});

}  // namespace vpn
