/*
 * Builds, saves and reads back the user's settings. Saving serializes into a zeroing buffer,
 * resolves the per-user folder and then replaces the file atomically. Reading lays the keys found
 * in parsed JSON over a copy of the caller's defaults, and one bad key fails the whole read, so no
 * half-filled result gets out. The serializer and the reader mirror each other key by key and have
 * to change together.
 */
#include "domain/preferences.h"

#include "base/json_reader.h"
#include "domain/app_folders.h"
#include "domain/atomic_file.h"

namespace vpn {
namespace {

// Also handed to ObjectReader, so its refusals carry the same code as the checks written out
// below.
constexpr ErrorCode unreadable = codes::storage_unavailable;
// Bounds of the language list buffer, in UTF-16 units with its terminators.
constexpr std::size_t min_language_list = 2;
constexpr std::size_t max_language_list = 4096;

// The part before the first "-" or "_", ASCII folded to lower case; anything outside ASCII can
// never match, so it needs no decoding.
std::u16string language_part(std::u16string_view name) {
    // With no separator find_first_of() gives npos and the whole name is kept: "en-US" becomes
    // "en", "RU" becomes "ru".
    std::u16string part(name.substr(0, name.find_first_of(u"-_")));
    for (char16_t& c : part) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
    }
    return part;
}

template <typename String>
void write_optional_text(BasicJsonWriter<String>& writer, std::string_view name,
                         const std::optional<std::string>& text) {
    if (text) {
        writer.string_field(name, *text);
    } else {
        // The explicit null matters on reading: it clears the field, where a missing key would
        // leave the default in place.
        writer.null_field(name);
    }
}

}  // namespace

std::string default_language(UiLanguages& languages) {
    auto list = languages.preferred_ui_languages();
    // A list of exactly 2 units can be nothing but two NULs; it passes here, its first name is
    // empty, and the loop ends in "en".
    if (list.is_error() || list.value().size() < min_language_list ||
        list.value().size() > max_language_list) {
        return "en";
    }
    // Only a view into the list, which therefore has to outlive the loop.
    std::u16string_view rest = list.value();
    while (!rest.empty()) {
        auto end = rest.find(u'\0');
        auto name = rest.substr(0, end);
        if (name.empty()) {
            break;  // the list's closing NUL
        }
        auto part = language_part(name);
        if (part == u"ru") {
            return "ru";
        }
        if (part == u"en") {
            return "en";
        }
        // For "de-DE\0ru-RU\0\0" the first round matches nothing and moves on to "ru-RU", which
        // returns "ru". The npos case ends the loop after an unterminated last name; npos + 1
        // would wrap to 0 and read the same name forever.
        rest = end == std::u16string_view::npos ? std::u16string_view() : rest.substr(end + 1);
    }
    return "en";
}

// Fields not set here keep their member initializers, such as auto_connect true and policy_schema
// 2.
Preferences make_default_preferences(UiLanguages& languages) {
    Preferences preferences;
    preferences.language = default_language(languages);
    preferences.policy.rules = make_default_rules();
    return preferences;
}

template <typename String>
void write_policy_schema_field(BasicJsonWriter<String>& writer, std::uint8_t schema) {
    writer.u64_field("policySchema", schema);
}

// The template's body is visible only in this file, so another writer type needs its own
// instantiation here.
template void write_policy_schema_field(JsonWriter&, std::uint8_t);
template void write_policy_schema_field(SecureJsonWriter&, std::uint8_t);

SecureString serialize_preferences(const Preferences& preferences) {
    SecureJsonWriter writer;
    writer.begin_object();
    writer.string_field("language", preferences.language);
    write_bool_field(writer, "autoConnect", preferences.auto_connect);
    if (preferences.desired_connected) {
        write_bool_field(writer, "desiredConnected", *preferences.desired_connected);
    } else {
        writer.null_field("desiredConnected");
    }
    write_bool_field(writer, "launchAtLogin", preferences.launch_at_login);
    writer.string_field("pendingPromo", preferences.pending_promo);
    write_bool_field(writer, "resumeAfterUpdate", preferences.resume_after_update);
    write_bool_field(writer, "showTrafficSpeed", preferences.show_traffic_speed);
    write_policy_field(writer, preferences.policy);
    write_bool_field(writer, "filteringEnabled", preferences.filtering_enabled);
    write_policy_schema_field(writer, preferences.policy_schema);
    write_optional_text(writer, "rulesNotice", preferences.rules_notice);
    writer.end_object();
    return writer.take();
}

Result<Preferences> read_preferences(const nlohmann::json& value, const Preferences& defaults) {
    auto reader = TRY(ObjectReader::open(value, UnknownKeys::Skip, unreadable));
    // A file with neither key passes and ends up with the default policy and schema 0.
    if (reader.contains("policySchema") && !reader.contains("policy")) {
        return unreadable;
    }
    // Two names for one setting: having both is a repeated key.
    if (reader.contains("showTrafficSpeed") && reader.contains("showSessionTime")) {
        return unreadable;
    }
    Preferences p = defaults;
    // An absent key leaves the field as copied from the defaults, while a null is refused.
    auto text = [&](std::string_view key, std::string& field) -> Result<void> {
        if (auto read = TRY(reader.optional_string(key, Nulls::Refuse))) {
            field = std::move(*read);
        }
        return ok();
    };
    auto flag = [&](std::string_view key, bool& field) -> Result<void> {
        if (auto read = TRY(reader.optional_bool(key, Nulls::Refuse))) {
            field = *read;
        }
        return ok();
    };
    TRY(text("language", p.language));
    TRY(flag("autoConnect", p.auto_connect));
    // Tested first because an absent key and a null both read as an empty optional: absent must
    // keep the default, null must clear it.
    if (reader.contains("desiredConnected")) {
        p.desired_connected = TRY(reader.optional_bool("desiredConnected", Nulls::Allow));
    }
    TRY(flag("launchAtLogin", p.launch_at_login));
    TRY(text("pendingPromo", p.pending_promo));
    TRY(flag("resumeAfterUpdate", p.resume_after_update));
    TRY(flag("showTrafficSpeed", p.show_traffic_speed));
    // At most one of the two names is present after the check above, so the order of these two
    // calls does not matter.
    TRY(flag("showSessionTime", p.show_traffic_speed));
    if (reader.contains("policy")) {
        auto policy = read_policy_input(*TRY(reader.required_value("policy")));
        // The policy reader's own code is replaced, so that callers see one code for each bad
        // file.
        if (policy.is_error()) {
            return unreadable;
        }
        p.policy = policy.release_value();
    }
    TRY(flag("filteringEnabled", p.filtering_enabled));
    // An absent schema marks a file from before schemas existed.
    p.policy_schema = TRY(reader.optional_u8("policySchema", Nulls::Refuse)).value_or(0);
    if (reader.contains("rulesNotice")) {
        p.rules_notice = TRY(reader.optional_string("rulesNotice", Nulls::Allow));
    }
    return p;
}

Result<void> save_preferences(const Preferences& preferences, const StorageContext& context) {
    // Zeroed when released whatever happens below, like every buffer of a stored file.
    SecureString text = serialize_preferences(preferences);
    // A failure here returns before the file is touched, and its code, such as permission_denied,
    // is passed on as it is.
    auto folder = TRY(resolve_app_data_dir(context));
    return write_file_atomically(folder / std::string(preferences_file_name),
                                 std::string_view(text.data(), text.size()), context);
}

PolicyInput effective_policy(const Preferences& preferences) {
    // Switching filtering off hides the rules without erasing them; the stored policy applies
    // again once the flag is back on.
    return preferences.filtering_enabled ? preferences.policy : PolicyInput{};
}

}  // namespace vpn
