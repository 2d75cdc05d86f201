/*
 * Builds the in-memory host from two stored files and derives the phase shown to the user. Loading
 * reads the preferences, then the vault, computes the first status map and the wish to connect
 * from them, and hands the vault to the API client. An error at one step ends the load and is
 * returned. Later changes to the status map reach the phase through recompute_phase, which works
 * on shared state and so needs the state lock once the host is in use.
 */
#include "host/host_state.h"

#include <array>
#include <string>

#include "base/base64.h"
#include "base/json_reader.h"
#include "deployment_config.h"
#include "domain/app_folders.h"
#include "platform/stored_file.h"

namespace vpn {
namespace {

// One code for JSON that does not parse, a language outside the two supported and an unknown rule
// schema.
constexpr ErrorCode unreadable = codes::storage_unavailable;

// Returns a view, not a copy, so secrets stay in the buffer that wipes itself. The view must not
// outlive the bytes.
std::string_view text_of(const SecureBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A missing key, null or another type counts as false; get<bool> would throw on a value that is
// not a boolean.
bool is_true(const nlohmann::json& map, const char* key) {
    auto it = map.find(key);
    return it != map.end() && it->is_boolean() && it->get<bool>();
}

Result<std::string> random_token(RandomSource& random) {
    std::array<std::uint8_t, 32> bytes{};
    auto filled = random.fill(bytes);
    std::string token = filled.has_value() ? base64url_encode(bytes) : std::string();
    // Wiped before the error check, so that both the success and the failure path leave no random
    // bytes on the stack.
    wipe_memory(bytes.data(), bytes.size());
    if (filled.is_error()) {
        return filled.error();
    }
    return token;
}

}  // namespace

std::string_view render_phase_word(Phase phase) {
    // There is no default label, which lets a compiler warn when a new phase has no word.
    switch (phase) {
        case Phase::Loading:
            return "loading";
        case Phase::SignedOut:
            return "signedOut";
        case Phase::SigningIn:
            return "signingIn";
        case Phase::Access:
            return "access";
        case Phase::Setup:
            return "setup";
        case Phase::Update:
            return "update";
        case Phase::Disconnected:
            return "disconnected";
        case Phase::Connecting:
            return "connecting";
        case Phase::Connected:
            return "connected";
        case Phase::Disconnecting:
            return "disconnecting";
        case Phase::Updating:
            return "updating";
        case Phase::Restarting:
            return "restarting";
        case Phase::Uninstalled:
            return "uninstalled";
    }
    VPN_VERIFY(false && "a phase without a word");
    return "";
}

Result<PendingSignIn> make_pending_sign_in(bool account_switch, RandomSource& random,
                                           MonotonicClock& clock) {
    PendingSignIn pending;
    // TRY returns at the first failure, so a sign-in with only some of its values filled never
    // reaches the caller.
    pending.state = TRY(random_token(random));
    pending.verifier = TRY(random_token(random));
    pending.nonce = TRY(random_token(random));
    pending.started_at = clock.now();
    pending.account_switch = account_switch;
    return pending;
}

bool initial_desired_connected(const Preferences& preferences, const Vault& vault) {
    if (!vault.session) {
        return false;
    }
    // A wish never stated counts as wanting the tunnel.
    bool wants = preferences.auto_connect && preferences.desired_connected.value_or(true);
    // A pending resume outweighs the other settings: with auto_connect off and a stored wish of
    // false, resume_after_update still gives true.
    return wants || preferences.resume_after_update;
}

nlohmann::json make_initial_status_map(const Vault& vault, std::uint16_t default_ui_language) {
    nlohmann::json map = nlohmann::json::object();
    map["platform"] = "windows";
    map["appVersion"] = std::string(deployment::app_version);
    // The low ten bits of a LANGID hold the primary language, so regional variants match: 0x0409
    // and 0x0809 both give 0x09, English.
    switch (default_ui_language & 0x3FF) {
        case primary_language_english:
            map["systemLanguage"] = "en";
            break;
        case primary_language_russian:
            map["systemLanguage"] = "ru";
            break;
        default:
            map["systemLanguage"] = nullptr;
            break;
    }
    map["setupState"] = "unknown";
    map["setupComplete"] = false;
    map["helperInstalled"] = false;
    map["updateRequired"] = false;
    map["loginApprovalRequired"] = false;
    map["statisticsAvailable"] = false;
    map["receivedBytes"] = std::uint64_t{0};
    map["sentBytes"] = std::uint64_t{0};
    map["devices"] = nlohmann::json::array();
    if (vault.session) {
        map["username"] = vault.session->username;
    } else {
        map["username"] = nullptr;
    }
    return map;
}

// The first matching check decides. Passing phases such as SigningIn or Connecting are overwritten
// too, because the result is drawn from the map and service_connected alone.
void recompute_phase(HostState& state) {
    if (state.phase == Phase::Uninstalled) {
        return;
    }
    const auto& map = state.status_map;
    auto username = map.find("username");
    // Null is how both a fresh map without a session and apply_host_error mark a signed-out user.
    if (username == map.end() || !username->is_string()) {
        state.phase = Phase::SignedOut;
        return;
    }
    bool setup_complete = is_true(map, "setupComplete");
    bool update_required = is_true(map, "updateRequired");
    auto access = map.find("access");
    bool has_access = access != map.end() && access->is_string();
    // Known access other than "active" comes before a required update and unfinished setup.
    if (has_access && access->get_ref<const std::string&>() != "active") {
        state.phase = Phase::Access;
    } else if (!has_access && !setup_complete) {
        // A fresh signed-in host lands here, as its map has no "access" key and setupComplete is
        // false. Once setup is complete, unknown access no longer holds the user in this phase.
        state.phase = Phase::Access;
    } else if (update_required) {
        state.phase = Phase::Update;
    } else if (!setup_complete) {
        state.phase = Phase::Setup;
    } else {
        state.phase = state.service_connected ? Phase::Connected : Phase::Disconnected;
    }
}

void migrate_schema0_rules(Preferences& preferences) {
    std::vector<RuleInput> rules;
    // The unchecked dereference relies on migrated_rule_id being a well-formed UUID; keep it so
    // when changing the constant.
    rules.push_back(RuleInput{*Uuid::parse(migrated_rule_id), "*.by", true});
    for (auto& rule : make_default_rules()) {
        // Skips the built-in "*.by" rule, which would otherwise stand in the list twice, once
        // enabled and once disabled.
        if (rule.pattern != "*.by") {
            rule.enabled = false;
            rules.push_back(std::move(rule));
        }
    }
    preferences.policy.rules = std::move(rules);
    preferences.rules_notice = std::string(migrated_rules_notice);
    preferences.policy_schema = current_policy_schema;
}

Result<Preferences> load_preferences(const std::filesystem::path& file, UiLanguages& languages) {
    auto defaults = make_default_preferences(languages);
    nlohmann::json value;
    {
        auto bytes = TRY(read_stored_file(file, preferences_size_limit));
        if (!bytes) {
            // No file yet: the defaults as they are, with no migration and no rule check.
            return defaults;
        }
        // The file's buffer zeroes itself when this scope ends, whether or not it parsed.
        value = TRY(read_json(text_of(*bytes), unreadable));
    }
    auto preferences = TRY(read_preferences(value, defaults));
    if (preferences.language != "en" && preferences.language != "ru") {
        return unreadable;
    }
    // Schema 0 is converted and then carries the current number; any other mismatch, older or
    // newer, is refused.
    if (preferences.policy_schema == 0) {
        migrate_schema0_rules(preferences);
    } else if (preferences.policy_schema != current_policy_schema) {
        return unreadable;
    }
    // Runs on rules stored under the current schema and on those just rebuilt from schema 0.
    migrate_legacy_default_rules(preferences.policy.rules);
    return preferences;
}

Result<Vault> load_vault(const std::filesystem::path& file, DataProtection& protection) {
    auto blob = TRY(read_stored_file(file, credentials_size_limit));
    if (!blob) {
        return Vault{};
    }
    // Both buffers are zeroed on release, on every path.
    SecureBytes plain =
        TRY(protect_credentials_blob(*blob, ProtectDirection::Unprotect, protection));
    return read_vault(text_of(plain));
}

Result<std::shared_ptr<Host>> load_host_state(const HostLoadContext& context) {
    auto folder = TRY(resolve_app_data_dir(context.storage));
    auto preferences =
        TRY(load_preferences(folder / std::string(preferences_file_name), *context.languages));
    // The folder is resolved again for the second file; a failure here also discards the
    // preferences already read.
    folder = TRY(resolve_app_data_dir(context.storage));
    auto vault = TRY(load_vault(folder / std::string(credentials_file_name), *context.protection));

    HostState state;
    state.status_map = make_initial_status_map(vault, context.languages->default_ui_language());
    // This and the status map read the vault and the preferences, so both must come before the
    // moves below. The phase stays Loading, its default, until recompute_phase runs.
    state.desired_connected = initial_desired_connected(preferences, vault);
    state.preferences = std::move(preferences);

    auto api = build_http_client(std::move(vault), context.api);
    if (api.is_error()) {
        return codes::unavailable;
    }
    // Host holds mutexes and cannot be copied or moved, so it is constructed in place.
    return std::make_shared<Host>(std::shared_ptr<ApiClient>(api.release_value()),
                                  std::move(state));
}

}  // namespace vpn
