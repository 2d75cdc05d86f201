/*
 * Reads the host journal's files back into one bounded text that can be handed on, copying only
 * known members and known words out of each line. The journal is flushed first, then files and
 * their lines are walked from newest to oldest, so the output budget goes to the latest records.
 * Each line is parsed, checked for schema, time and event name, and built anew; the kept lines are
 * reversed at the end to stand oldest first. A folder that cannot be used leaves the result
 * unavailable, while unreadable files, refused lines and lines over budget mark it truncated.
 */
#include "journal/host_read_back.h"

#include <algorithm>

#include "base/clock.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/uuid.h"
#include "journal/host_journal.h"
#include "journal/journal_files.h"
#include "journal/journal_limits.h"

namespace vpn {

namespace fs = std::filesystem;
using nlohmann::json;

// clang-format off
const std::array<std::string_view, 31> host_journal_actions = {
    "getClientAccount", "postClientPromoRedeem", "postClientDevice", "postClientRenew",
    "getClientDevices", "postClientRevoke", "signIn", "cancelSignIn", "signOut", "switchAccount",
    "admit", "redeemPromo", "setup", "uninstall", "connect", "disconnect", "settings", "rules",
    "filtering", "dismissRulesNotice", "devices", "revoke", "quit", "openBilling",
    "openSystemSettings", "checkUpdates", "update", "policy", "prepareUpdate", "installUpdate",
    "confirmUpdate",
};

// The length is part of the type declared in the header, so a new word changes the count in both
// places. A count larger than the words given would leave empty entries at the end, and an empty
// word would then match one of them instead of becoming "unknown".
const std::array<std::string_view, 19> host_journal_phases = {
    "idle", "signedOut", "signingIn", "access", "setup", "disconnected", "connecting", "connected",
    "disconnecting", "failed", "update", "updating", "restarting", "downloading", "ready",
    "installing", "rolledBack", "checking", "confirmed",
};

// The comparison is exact, so spellings such as "invalidResponse" and "invalid_response" are
// separate entries and each has to be listed to survive.
const std::array<std::string_view, 59> host_journal_codes = {
    "keychainUnavailable", "invalidResponse", "authenticationUnavailable", "authenticationTimedOut",
    "invite_required", "promo_invalid", "promo_not_eligible", "promo_already_redeemed",
    "promo_exists", "conflict", "capacity", "rate_limited", "addressInUse", "enginePanic",
    "engineError", "networkUnavailable", "conflictingNetwork", "setupRequired",
    "serviceUnavailable", "busy", "unavailable", "untrustedPeer", "invalidMessage", "tooLarge",
    "updateUnavailable", "updateInvalid", "updateFailed", "updateRolledBack", "updateNeedsSpace",
    "signInRequired", "approvalRequired", "installationRequired", "storageUnavailable",
    "permissionDenied", "invalid_request", "invalid_response", "invalidConfiguration",
    "routingFailed", "dnsUnavailable", "updateRequired", "cancelled", "duplicate_domain",
    "too_many_domains", "invalid_domain", "node_unavailable", "device_revoked", "not_found",
    "forbidden", "suspended", "expired", "unauthorized", "invalid_promo", "promo_expired",
    "promo_exhausted", "already_redeemed", "device_limit", "access_required", "state_changed",
    "timeout",
};

const std::array<std::string_view, 25> host_journal_stages = {
    "jobCreate", "jobConfigure", "spawn", "assignJob", "configWrite", "readyRead", "readyParse",
    "readyTimeout", "credentialRestore", "configRead", "coreEntry", "coreConfig", "coreCreate",
    "coreStart", "coreReady", "coreWaitDriverLoad", "coreWaitAdapter", "coreWaitTunSession",
    "coreWaitDnsConfig", "coreWaitTunConfig", "coreWaitTunStart", "coreWaitCache",
    "coreWaitWireguard", "coreWaitNetwork", "coreWaitOther",
};
// clang-format on

namespace {

// clang-format off
constexpr std::array<std::string_view, 23> accepted_events = {
    "heartbeat", "dnsEnabled", "dnsDisabled", "logsDropped", "nativeStage", "apiResponse",
    "stateChanged", "networkCheck", "healthFailed", "routingExited", "routingLaunch",
    "processStarted", "processStopped", "routingStarted", "routingStopped", "readinessProbe",
    "recoveryStarted", "routingFallback", "operationStarted", "operationFinished",
    "routingForcedStop", "routingDiagnostic", "routingConfiguration",
};
// clang-format on

constexpr std::uint64_t line_age_limit_ms = 86'400'000;
// Counted without the line feed; with it, the longest accepted line takes 4,096 bytes in the file.
constexpr std::size_t max_line_bytes = 4'095;
// Covers the rebuilt lines with their line feeds, not the bytes read from the files.
constexpr std::size_t output_budget = 24'000;

// The event must already be known to hold "timestampMs" and "event", because both are indexed on a
// const object without a lookup. The result starts empty and takes members by name, so a member
// not named here never reaches the output. There is a value on every path, which the caller relies
// on when it dereferences without a test.
std::optional<json> rebuild(const json& envelope, const json& event) {
    json out = json::object();
    out["schemaVersion"] = 1;
    out["timestampMs"] = event["timestampMs"];
    out["event"] = event["event"];
    // A string outside the list keeps its key with the value "unknown", so a reader still sees
    // that something was recorded; a value that is not a string loses its key.
    auto word = [&](const char* key, const auto& list) {
        if (const json* value = find_key(event, key); value && value->is_string()) {
            out[key] = std::string(lookup_allowed_word(value->get_ref<const std::string&>(), list));
        }
    };
    word("action", host_journal_actions);
    word("phase", host_journal_phases);
    word("code", host_journal_codes);
    word("stage", host_journal_stages);
    for (const char* key : {"durationMs", "value"}) {
        if (const json* value = find_key(event, key)) {
            if (auto number = json_i64(*value)) {
                out[key] = *number;
            }
        }
    }
    // Writes the parsed id's own text rather than the input's, and leaves the key out when parsing
    // fails. The separate output key is needed because "traceId" is read but "traceID" is written.
    auto uuid = [&](const json& from, const char* key, const char* out_key) {
        if (const json* value = find_key(from, key); value && value->is_string()) {
            if (auto id = Uuid::parse(value->get_ref<const std::string&>())) {
                out[out_key] = id->to_string();
            }
        }
    };
    uuid(event, "traceId", "traceID");
    uuid(event, "operationId", "operationId");
    uuid(envelope, "session", "session");
    for (const char* key : {"processID", "sequence", "elapsedMs"}) {
        if (const json* value = find_key(envelope, key)) {
            if (auto number = json_u64(*value)) {
                out[key] = *number;
            }
        }
    }
    if (const json* value = find_key(envelope, "version"); value && value->is_string()) {
        if (auto text = check_version_text(value->get_ref<const std::string&>())) {
            out["version"] = *text;
        }
    }
    if (const json* value = find_key(envelope, "component"); value && value->is_string()) {
        if (auto word_text = check_component_word(value->get_ref<const std::string&>())) {
            out["component"] = *word_text;
        }
    }
    return out;
}

}  // namespace

// Accepts at most 39 characters of digits, dots, plus and minus: "1.2.3-4" passes, "1.2.3-beta"
// does not. Empty text passes too, since there is no character to refuse.
std::optional<std::string> check_version_text(std::string_view text) {
    bool valid = text.size() < 40 && std::all_of(text.begin(), text.end(), [](char c) {
                     return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-';
                 });
    return valid ? std::optional<std::string>(text) : std::nullopt;
}

// Unlike the word lists, an unlisted component gives nothing, so its key is left out instead of
// reading "unknown".
std::optional<std::string> check_component_word(std::string_view text) {
    bool valid = text == "service" || text == "client" || text == "helper";
    return valid ? std::optional<std::string>(text) : std::nullopt;
}

LogSource read_host_journal_folder(const fs::path& logs_folder, std::uint64_t now_ms) {
    LogSource result;
    if (!is_plain_directory_chain(logs_folder)) {
        return result;
    }
    Result<std::vector<HostJournalFile>> files = list_host_journal_files(logs_folder);
    if (files.is_error()) {
        return result;
    }
    // Set only once the folder has been listed, so an empty folder counts as available with no
    // lines.
    result.available = true;
    std::vector<std::string> kept;
    std::size_t kept_bytes = 0;
    std::size_t visited = 0;
    // Skipped files count towards the 64 as well, since the counter moves with the iterator.
    for (auto file = files.value().rbegin(); file != files.value().rend() && visited < 64;
         ++file, ++visited) {
        // The future test comes first because the unsigned subtraction would wrap for a file time
        // after now.
        if (file->ms > now_ms || now_ms - file->ms >= journal_window_ms) {
            continue;
        }
        Result<std::string> bytes = read_regular_file_bounded(file->path, 1'048'576);
        if (bytes.is_error()) {
            result.truncated = true;
            continue;
        }
        // The pieces are views into the file's text, so `bytes` has to outlive the loop over them.
        std::vector<std::string_view> pieces;
        std::string_view text = bytes.value();
        std::size_t start = 0;
        // For "a\nb" the starts are 0, 2 and 4, giving "a" and "b" before 4 passes the size of 3.
        // Blank lines and the empty rest after a final line feed yield no piece, so they never
        // count as damage.
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos) {
                end = text.size();
            }
            if (end > start) {
                pieces.push_back(text.substr(start, end - start));
            }
            start = end + 1;
        }
        for (auto line = pieces.rbegin(); line != pieces.rend(); ++line) {
            if (line->size() > max_line_bytes) {
                result.truncated = true;
                continue;
            }
            JsonReadResult parsed = read_json_detailed(*line);
            if (parsed.is_error()) {
                result.truncated = true;
                continue;
            }
            const json* event = find_key(parsed.value(), "record");
            const json* schema = event ? find_key(*event, "schemaVersion") : nullptr;
            const json* timestamp = event ? find_key(*event, "timestampMs") : nullptr;
            std::optional<std::uint64_t> ts;
            if (timestamp != nullptr) {
                ts = json_u64(*timestamp);
            }
            // A schema version that is not an integer gives no number, which also differs from 1,
            // so the line is refused.
            if (!event || !event->is_object() || !schema || json_i64(*schema) != 1 || !ts) {
                result.truncated = true;
                continue;
            }
            // Lines outside the last 24 hours are left out without marking truncation, as they are
            // not missing from what was asked for. A line exactly 24 hours old stays. The file
            // window is wider, so an older file can be opened and still add nothing.
            if (*ts > now_ms || now_ms - *ts > line_age_limit_ms) {
                continue;
            }
            // An unlisted event name costs the whole line, where an unlisted action, phase, code
            // or stage only becomes "unknown".
            const json* name = find_key(*event, "event");
            if (!name || !name->is_string() ||
                std::find(accepted_events.begin(), accepted_events.end(),
                          name->get_ref<const std::string&>()) == accepted_events.end()) {
                result.truncated = true;
                continue;
            }
            std::string serialised = write_json_compact(*rebuild(parsed.value(), *event));
            // A line that does not fit is skipped and the walk goes on, so an older, shorter one
            // may still be kept. With 23,900 bytes used, a 150-byte line would make 24,051 and is
            // passed over, while a 99-byte line after it fills exactly 24,000.
            if (kept_bytes + serialised.size() + 1 > output_budget) {
                result.truncated = true;
                continue;
            }
            kept_bytes += serialised.size() + 1;
            kept.push_back(std::move(serialised));
        }
    }
    for (auto line = kept.rbegin(); line != kept.rend(); ++line) {
        result.jsonl += *line;
        result.jsonl += '\n';
    }
    return result;
}

// The flush has to come before the listing, or events still queued would be absent from the files;
// its wait is bounded, so the latest may be absent even so. The clock is read after the flush,
// because a line stamped later than the given time would be dropped as lying in the future.
Snapshot collect_host_journal_records(const std::function<Result<fs::path>()>& resolve_app_data) {
    flush_host_journal();
    Result<fs::path> root = resolve_app_data();
    if (root.is_error()) {
        return Snapshot{};
    }
    LogSource read =
        read_host_journal_folder(root.value() / "logs", system_wall_clock().unix_millis());
    return Snapshot{read.available, read.truncated, std::move(read.jsonl)};
}

}  // namespace vpn
