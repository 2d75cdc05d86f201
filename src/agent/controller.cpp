/*
 * Carries out one agent command against the host application and answers with an outcome or an
 * error code, together with the state it was judged on. execute_agent_command reads the state,
 * lets a plan function either answer at once or produce a single host request, sends that request
 * and judges the answer; tunnel and filtering changes are then polled until they are confirmed,
 * contradicted or out of time. On the host's side, forward_agent_request_to_host runs the
 * operation and adds the helper's status under "network", which the checks here depend on. State
 * stays JSON throughout, and a missing or wrongly typed field matches no expected value.
 */
#include "agent/controller.h"

#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/sha256.h"
#include "base/unicode.h"
#include "base/url.h"
#include "base/uuid.h"

namespace vpn::agent {

using nlohmann::json;

namespace {

// The pointer leads into state, so it is good only while that value is neither changed nor
// destroyed. Null covers both a missing key and a state that is not an object.
const json* member(const json& state, std::string_view key) {
    if (!state.is_object()) {
        return nullptr;
    }
    auto found = state.find(key);
    return found == state.end() ? nullptr : &*found;
}

// A missing or non-boolean field is false for either wanted value. So !is_bool(s, k, true) is not
// the same as is_bool(s, k, false); the callers below choose between them on purpose.
bool is_bool(const json& state, std::string_view key, bool wanted) {
    const json* value = member(state, key);
    return value != nullptr && value->is_boolean() && value->get<bool>() == wanted;
}

bool is_true(const json& state, std::string_view key) {
    return is_bool(state, key, true);
}

bool is_text(const json& state, std::string_view key, std::string_view wanted) {
    const json* value = member(state, key);
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == wanted;
}

// Null for a missing field and for any other type, so "error": null reads as no error.
const std::string* text_of(const json& state, std::string_view key) {
    const json* value = member(state, key);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The shared null value lets a reference be returned when there is no "network"; since it is not
// an object, every lookup in it finds nothing.
const json& network_of(const json& state) {
    static const json none;
    const json* network = member(state, "network");
    return network != nullptr ? *network : none;
}

// A host operation is running or the app has not finished loading.
bool not_ready(const json& state) {
    return is_text(state, "phase", "loading") || is_true(state, "busy");
}

AgentReply fail(std::string_view code, json state) {
    return make_agent_error(code, std::move(state));
}

AgentReply fail(ErrorCode code, json state) {
    return make_agent_error(code.text(), std::move(state));
}

// The code of a state that carries an error: its rules are waiting, or the mapped host code.
std::optional<AgentReply> state_error_reply(const json& status) {
    const std::string* error = text_of(status, "error");
    if (error == nullptr) {
        return std::nullopt;
    }
    // Waiting rules take precedence over the error's own code, so the agent learns that its change
    // is stored but not yet in force.
    if (is_true(status, "rulesPending")) {
        return fail(agent_codes::rules_pending, status);
    }
    return fail(map_host_error_to_agent_code(*error), status);
}

// The steps of a single command that reach outside: bridge, pause, clock and random source. It
// keeps a reference to the environment, which must outlive it, and dereferences clock and random
// without a test, so both must be set.
class CommandRun {
public:
    explicit CommandRun(const AgentControllerEnvironment& environment)
        : environment_(environment) {}

    Result<json> read() { return fetch_app_status_for_agent(environment_.bridge); }

    void pause() {
        // An environment that supplies no pause function gets a real sleep of the same length.
        if (environment_.pause) {
            environment_.pause(agent_state_pause);
        } else {
            std::this_thread::sleep_for(agent_state_pause);
        }
    }

    std::chrono::nanoseconds now() { return environment_.clock->now(); }

    Result<json> send(const json& request) {
        return call_agent_host_bridge(environment_.bridge, request);
    }

    RandomSource& random() { return *environment_.random; }

    // The shared tail of both watches: past the deadline the change is not verified; otherwise
    // wait, read the state again and stop on a failed read or a state that carries an error.
    std::optional<AgentReply> wait_and_read(json& current, std::chrono::nanoseconds deadline) {
        // The time is tested after the caller has judged the current state, so even a late state
        // is judged once. A read begun just before the deadline may end after it, and its result
        // still counts.
        if (now() >= deadline) {
            return fail(agent_codes::not_verified, std::move(current));
        }
        pause();
        Result<json> next = read();
        if (next.is_error()) {
            // After a failed read the last known state may be out of date, so the reply carries
            // null instead.
            return fail(next.error(), nullptr);
        }
        current = next.release_value();
        if (const std::string* error = text_of(current, "error")) {
            return fail(map_host_error_to_agent_code(*error), std::move(current));
        }
        return std::nullopt;
    }

    // Algorithm of the tunnel watch: done, the wish moved, the service's error, or the deadline.
    AgentReply verify_tunnel(bool want_connected, json current, std::chrono::nanoseconds deadline) {
        for (;;) {
            // Success is tested first: a state that meets the goal is reported as applied before
            // any other field can turn it into a failure.
            if (tunnel_done(current, want_connected)) {
                return make_agent_reply(agent_outcomes::applied, std::move(current));
            }
            // Someone else reversed the wish during the watch, so waiting longer would serve no
            // purpose. A missing desiredConnected stops the watch as well.
            if (!is_bool(current, "desiredConnected", want_connected)) {
                return fail(agent_codes::state_changed, std::move(current));
            }
            // The service's own code goes out as it is here.
            if (const std::string* error = text_of(network_of(current), "error")) {
                return fail(std::string_view(*error), std::move(current));
            }
            if (auto stop = wait_and_read(current, deadline)) {
                return std::move(*stop);
            }
        }
    }

    // `before` is the state read ahead of the request and `current` starts as the host's answer.
    // `before` decides whether there was a tunnel to apply the change to; `current` is replaced on
    // each round.
    AgentReply verify_filtering(bool enabled, const json& before, json current,
                                std::chrono::nanoseconds deadline) {
        // With the tunnel down the change only waits for the next connection.
        const bool tunnel_was_down =
            !is_text(before, "phase", "connected") && !is_requested_state_reached(before);
        for (;;) {
            // Comes before the tunnel test, so even a change that is merely saved must show the
            // requested value in the host's answer.
            if (!is_bool(current, "filteringEnabled", enabled)) {
                return fail(agent_codes::state_changed, std::move(current));
            }
            if (tunnel_was_down) {
                return make_agent_reply(agent_outcomes::saved, std::move(current));
            }
            if (const std::string* error = text_of(network_of(current), "error")) {
                return fail(map_host_error_to_agent_code(*error), std::move(current));
            }
            // The stored switch alone is not enough: the tunnel must be up for this device, report
            // the same applied value and have no rules waiting. With filteringEnabled true but
            // appliedFilteringEnabled still false, the watch goes on.
            if (is_requested_state_reached(current) &&
                is_bool(current, "appliedFilteringEnabled", enabled) &&
                !is_true(current, "rulesPending")) {
                return make_agent_reply(agent_outcomes::applied, std::move(current));
            }
            // Once the connection is no longer wanted, the applied value cannot be expected to
            // follow. Here an explicit false is needed; a missing field lets the watch go on.
            if (is_bool(current, "desiredConnected", false)) {
                return fail(agent_codes::state_changed, std::move(current));
            }
            if (auto stop = wait_and_read(current, deadline)) {
                return std::move(*stop);
            }
        }
    }

private:
    // A disconnect needs positive proof: an available service that reports connected as false, no
    // error and a resting phase. {"available": false, "connected": false} is not done, because a
    // service that cannot be reached says nothing about the tunnel.
    static bool tunnel_done(const json& state, bool want_connected) {
        if (want_connected) {
            return is_requested_state_reached(state) && is_true(state, "desiredConnected");
        }
        const json& network = network_of(state);
        const json* error = member(network, "error");
        return network.is_object() && is_true(network, "available") &&
               is_bool(network, "connected", false) && (error == nullptr || error->is_null()) &&
               (is_text(network, "phase", "disconnected") || is_text(network, "phase", "idle")) &&
               is_bool(state, "desiredConnected", false);
    }

    const AgentControllerEnvironment& environment_;
};

// The preconditions of each change and the one host request it sends, or the answer that makes
// the request unnecessary.
struct Planned {
    // When set, the request stays null and is not sent.
    std::optional<AgentReply> answer;
    json request;
};

// The order decides which answer wins. A tunnel that is already up is "unchanged" even if an
// update is due, and a signed-out user is told to log in before hearing of updates or setup. A
// missing setupComplete counts as not set up.
Planned plan_connect(const json& s) {
    if (is_requested_state_reached(s) && is_true(s, "desiredConnected")) {
        return {make_agent_reply(agent_outcomes::unchanged, s), {}};
    }
    if (is_text(s, "phase", "signedOut")) {
        return {fail(agent_codes::login_required, s), {}};
    }
    if (is_true(s, "updateRequired") || is_true(s, "remoteUpdateRequired")) {
        return {fail(agent_codes::update_required, s), {}};
    }
    if (!is_true(s, "setupComplete")) {
        return {fail(agent_codes::setup_required, s), {}};
    }
    return {std::nullopt, json{{"operation", "connect"}}};
}

Planned plan_filtering(const json& s, bool enabled) {
    const json* current = member(s, "filteringEnabled");
    if (current == nullptr || !current->is_boolean()) {
        return {fail(agent_codes::invalid_response, s), {}};
    }
    // With rules still waiting, the same value is sent again, since the stored switch does not yet
    // describe what is in force.
    if (current->get<bool>() == enabled && !is_true(s, "rulesPending")) {
        return {make_agent_reply(agent_outcomes::unchanged, s), {}};
    }
    if (is_true(s, "updateRequired")) {
        return {fail(agent_codes::update_required, s), {}};
    }
    // The request carries a revision of the rules, so without a rule list it cannot be built.
    const json* rules = member(s, "rules");
    if (rules == nullptr || !rules->is_array()) {
        return {fail(agent_codes::invalid_response, s), {}};
    }
    return {std::nullopt,
            json{{"operation", "filtering"},
                 {"filteringEnabled", enabled},
                 {"expectedRulesRevision", compute_rules_revision_from_json(*rules)}}};
}

// Edits a copy of the rule list and compares it with the original, so adding and removing share
// one test for "nothing to do". The pattern is normalised first because rules are matched by exact
// text.
Planned plan_bypass(const json& s, std::string_view pattern, bool add, RandomSource& random) {
    Result<std::string> normalized = normalize_agent_domain_pattern(pattern);
    if (normalized.is_error()) {
        return {fail(agent_codes::invalid_domain, s), {}};
    }
    const std::string& wanted = normalized.value();
    const json* rules = member(s, "rules");
    if (rules == nullptr || !rules->is_array()) {
        return {fail(agent_codes::invalid_response, s), {}};
    }
    json changed = *rules;
    if (!add) {
        // Removing drops every rule with the pattern, while adding switches on the first match and
        // keeps its id. A new id is drawn only when no rule matches.
        remove_rules_by_pattern(changed, wanted);
    } else if (json* rule = find_rule_by_pattern(changed, wanted)) {
        (*rule)["enabled"] = true;
    } else {
        Result<Uuid> id = Uuid::generate_v4(random);
        if (id.is_error()) {
            return {fail(id.error(), s), {}};
        }
        changed.push_back(
            json{{"id", id.value().to_string()}, {"pattern", wanted}, {"enabled", true}});
    }
    // Adding a pattern that is already enabled, or removing one that is absent, leaves the copy
    // equal. Waiting rules still cause the list to be sent again.
    if (changed == *rules && !is_true(s, "rulesPending")) {
        return {make_agent_reply(agent_outcomes::unchanged, s), {}};
    }
    // Counts the list after the change: at exactly max_agent_rules a new pattern is refused, but
    // switching on an existing rule passes.
    if (changed.size() > max_agent_rules) {
        return {fail(agent_codes::too_many_domains, s), {}};
    }
    // The revision comes from the list as it was read, not from the changed copy, so it names the
    // state this edit was based on.
    return {std::nullopt,
            json{{"operation", "rules"},
                 {"rules", std::move(changed)},
                 {"expectedRulesRevision", compute_rules_revision_from_json(*rules)}}};
}

bool is_read_command(const AgentCommand& command) {
    return std::holds_alternative<AgentCommand::Status>(command.value) ||
           std::holds_alternative<AgentCommand::BypassList>(command.value) ||
           std::holds_alternative<AgentCommand::FilteringStatus>(command.value);
}

}  // namespace

Result<json> forward_agent_request_to_host(const AgentHostFunctions& functions,
                                           const json& request) {
    const bool status_read = is_text(request, "operation", "status");
    // A failed operation returns here, so nothing is published and the helper is not asked.
    json state = TRY(functions.run_host_operation(request));
    // The windows follow the agent's changes; a status read changes nothing worth showing.
    if (!status_read && functions.publish_state) {
        // Runs before "network" is added, so the windows get the host's state without the helper's
        // status.
        functions.publish_state(state);
    }
    // Replaces any "network" the host's state already had. A state that is not an object passes
    // through unchanged, as it has no place for the field.
    if (state.is_object() && functions.query_helper_status) {
        state["network"] = functions.query_helper_status();
    }
    return state;
}

// The functions move into the closure, so the returned bridge owns them and the caller need not
// keep them. What they refer to must still outlive the bridge.
AgentHostBridge box_agent_host_request(AgentHostFunctions functions) {
    return [functions = std::move(functions)](const json& request) {
        return forward_agent_request_to_host(functions, request);
    };
}

Result<json> call_agent_host_bridge(const AgentHostBridge& bridge, const json& request) {
    return bridge(request);
}

// The answer to a change goes through build_agent_status_json too, so both states have the same
// shape and the same checks work on them.
Result<json> fetch_app_status_for_agent(const AgentHostBridge& bridge) {
    json state = TRY(call_agent_host_bridge(bridge, json{{"operation", "status"}}));
    return build_agent_status_json(state);
}

AgentReply execute_agent_command(const AgentCommand& command,
                                 const AgentControllerEnvironment& environment) {
    CommandRun run(environment);
    Result<json> first = run.read();
    if (first.is_error()) {
        return fail(first.error(), nullptr);
    }
    json s = first.release_value();
    // Comes before the readiness test, so a read is answered while the app is loading or busy. All
    // three read commands return the whole state.
    if (is_read_command(command)) {
        return make_agent_reply(agent_outcomes::observed, std::move(s));
    }

    const bool connect = std::holds_alternative<AgentCommand::Connect>(command.value);
    // Only a connect waits for the app to settle; other changes answer "busy" at once.
    for (int round = 0; connect && not_ready(s) && round < agent_readiness_rounds; ++round) {
        // The state has just been read, so the pause comes before the next read. For other
        // commands `connect` is false and the loop does not run.
        run.pause();
        Result<json> next = run.read();
        if (next.is_error()) {
            return fail(next.error(), nullptr);
        }
        s = next.release_value();
    }
    // Also ends a connect whose rounds ran out before the app settled.
    if (not_ready(s)) {
        return fail(agent_codes::busy, std::move(s));
    }

    Planned planned;
    if (connect) {
        planned = plan_connect(s);
    } else if (std::holds_alternative<AgentCommand::Disconnect>(command.value)) {
        // A disconnect has no preconditions and no "unchanged" shortcut: it is sent even when the
        // tunnel is down, and the watch then reports it as applied.
        planned.request = json{{"operation", "disconnect"}};
    } else if (const auto* set = std::get_if<AgentCommand::FilteringSet>(&command.value)) {
        planned = plan_filtering(s, set->enabled);
    } else if (const auto* add = std::get_if<AgentCommand::BypassAdd>(&command.value)) {
        planned = plan_bypass(s, add->pattern, true, run.random());
    } else if (const auto* remove = std::get_if<AgentCommand::BypassRemove>(&command.value)) {
        planned = plan_bypass(s, remove->pattern, false, run.random());
    } else {
        // The endpoint answers "operation" itself.
        return fail(agent_codes::invalid_arguments, std::move(s));
    }
    if (planned.answer) {
        return std::move(*planned.answer);
    }

    Result<json> answered = run.send(planned.request);
    if (answered.is_error()) {
        // A refused request leaves the state as it was read.
        return fail(answered.error(), std::move(s));
    }
    // The clock starts once the host has answered, so the time the request itself took does not
    // shorten the watch.
    const auto deadline = run.now() + agent_verification_limit;
    json a = build_agent_status_json(answered.value());
    if (std::optional<AgentReply> failed = state_error_reply(a)) {
        return std::move(*failed);
    }
    // Bypass changes are not polled: the host's answer is judged once and gives either applied or
    // saved.
    if (std::holds_alternative<AgentCommand::BypassAdd>(command.value) ||
        std::holds_alternative<AgentCommand::BypassRemove>(command.value)) {
        if (is_true(a, "rulesPending")) {
            return fail(agent_codes::rules_pending, std::move(a));
        }
        // Only an explicit false marks filtering as off. A state without these fields counts as
        // applied if the tunnel is up; with the tunnel down or filtering off, the rules are merely
        // saved.
        const bool applied = is_requested_state_reached(a) &&
                             !is_bool(a, "filteringEnabled", false) &&
                             !is_bool(a, "appliedFilteringEnabled", false);
        return make_agent_reply(applied ? agent_outcomes::applied : agent_outcomes::saved,
                                std::move(a));
    }
    if (const auto* set = std::get_if<AgentCommand::FilteringSet>(&command.value)) {
        // `s` still holds the state from before the request, which shows whether the tunnel was up
        // at the time.
        return run.verify_filtering(set->enabled, s, std::move(a), deadline);
    }
    // Only connect and disconnect get this far, so a false `connect` means the tunnel should go
    // down.
    return run.verify_tunnel(connect, std::move(a), deadline);
}

// Tests that the tunnel is up and belongs to this device; desiredConnected is not looked at, so
// callers that care test it themselves. A tunnel with another deviceID does not count, nor does a
// state whose deviceID is missing or not a string.
bool is_requested_state_reached(const json& state) {
    const json& network = network_of(state);
    if (!network.is_object() || !is_true(network, "connected") || !is_true(network, "available")) {
        return false;
    }
    const json* device = member(state, "deviceID");
    const json* network_device = member(network, "deviceID");
    return device != nullptr && device->is_string() && network_device != nullptr &&
           *device == *network_device;
}

// Hashes one line per rule, in list order, so reordering changes the revision. The id "AB-1" with
// the enabled pattern "a.com" gives "ab-1|a.com|1" and a line break; ASCII letters of the id are
// folded, the pattern is not. Missing fields leave their place empty, and a value that is not an
// array hashes like an empty list. Whoever compares revisions must build exactly this text.
std::string compute_rules_revision_from_json(const json& rules) {
    std::string text;
    if (rules.is_array()) {
        for (const json& rule : rules) {
            const std::string* id = text_of(rule, "id");
            const std::string* pattern = text_of(rule, "pattern");
            if (id != nullptr) {
                for (char c : *id) {
                    text += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
                }
            }
            text += '|';
            if (pattern != nullptr) {
                text += *pattern;
            }
            text += is_true(rule, "enabled") ? "|1\n" : "|0\n";
        }
    }
    return sha256_hex(text);
}

// Translates three host codes; any other goes to the agent unchanged.
std::string map_host_error_to_agent_code(std::string_view host_code) {
    if (host_code == "stateChanged") {
        return std::string(agent_codes::state_changed.text());
    }
    if (host_code == "signInRequired") {
        return std::string(agent_codes::login_required.text());
    }
    if (host_code == "approvalRequired") {
        return std::string(agent_codes::setup_required.text());
    }
    return std::string(host_code);
}

// Letters, digits and inner hyphens, 1 to 63 bytes: "a-b" passes, while "-a", "a_b" and an empty
// label fail. Non-ASCII names must be converted before they get here.
bool is_valid_dns_label(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
        return false;
    }
    for (char c : label) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-') {
            return false;
        }
    }
    return true;
}

Result<std::string> normalize_agent_domain_pattern(std::string_view pattern) {
    constexpr ErrorCode invalid = agent_codes::invalid_domain;
    Result<std::string_view> trimmed_read = trim_unicode_white_space(pattern);
    if (trimmed_read.is_error()) {
        return invalid;
    }
    const std::string_view trimmed = trimmed_read.value();
    if (trimmed.empty() || trimmed.size() > max_agent_pattern_bytes) {
        return invalid;
    }
    Result<std::u32string> code_points = decode_utf8(trimmed);
    if (code_points.is_error()) {
        return invalid;
    }
    // Must come before URL parsing, which by the URL standard drops tabs and line breaks and reads
    // a backslash in a web address as '/'. Tested afterwards, such input would have turned into a
    // different host unnoticed.
    for (char32_t c : code_points.value()) {
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U' ' || c == U'\\' ||
            is_unicode_white_space(c)) {
            return invalid;
        }
    }

    std::string candidate;
    // Without "://" the text is taken as a bare domain, so "example.com:443" is not parsed and
    // fails later on its colon.
    if (trimmed.find("://") != std::string_view::npos) {
        Result<Url> url = parse_url(trimmed);
        if (url.is_error()) {
            return invalid;
        }
        const Url& parsed = url.value();
        // A user name or password is refused, whereas port, path and query are dropped, because
        // only the host is kept.
        if ((parsed.scheme != "http" && parsed.scheme != "https") || !parsed.username.empty() ||
            !parsed.password.empty() || !parsed.host || parsed.host->kind == HostKind::empty) {
            return invalid;
        }
        candidate = serialize_host(*parsed.host);
    } else {
        candidate = std::string(trimmed);
    }

    // The prefix is set aside because '*' is refused below and is not a valid label. Just one is
    // taken off, so "*.*.example.com" fails.
    const bool wildcard = candidate.starts_with("*.");
    if (wildcard) {
        candidate.erase(0, 2);
    }
    // A final dot marks the DNS root and names the same domain; left in place, it would produce an
    // empty last label.
    while (!candidate.empty() && candidate.back() == '.') {
        candidate.pop_back();
    }
    // Refuses ports, paths and bracketed IPv6 hosts, as well as '%', before the conversion to
    // ASCII could interpret them.
    if (candidate.find_first_of("#%*/:?@[]") != std::string::npos) {
        return invalid;
    }
    Result<std::string> ascii = domain_to_ascii(candidate);
    if (ascii.is_error()) {
        return invalid;
    }
    const std::string& domain = ascii.value();
    // The limit applies to the ASCII form without the "*." prefix, so a non-ASCII name is measured
    // at its converted length.
    if (domain.empty() || domain.size() > 253) {
        return invalid;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = domain.find('.', start);
        // For the last label `dot` is npos, which substr takes as "to the end". "a..b" yields an
        // empty middle label, which the check refuses.
        const std::string_view label =
            std::string_view(domain).substr(start, dot == std::string::npos ? dot : dot - start);
        if (!is_valid_dns_label(label)) {
            return invalid;
        }
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    return wildcard ? "*." + domain : domain;
}

// Returns the first exact match as a pointer into rules, so the caller can edit it in place.
// Adding or removing rules may invalidate it.
json* find_rule_by_pattern(json& rules, std::string_view pattern) {
    if (!rules.is_array()) {
        return nullptr;
    }
    for (json& rule : rules) {
        if (is_text(rule, "pattern", pattern)) {
            return &rule;
        }
    }
    return nullptr;
}

// Keeps the order of the remaining rules, including those without a text pattern. If nothing
// matches, the rebuilt list equals the old one, which is how plan_bypass recognises a removal that
// changes nothing.
void remove_rules_by_pattern(json& rules, std::string_view pattern) {
    if (!rules.is_array()) {
        return;
    }
    json kept = json::array();
    for (json& rule : rules) {
        if (!is_text(rule, "pattern", pattern)) {
            kept.push_back(std::move(rule));
        }
    }
    rules = std::move(kept);
}

}  // namespace vpn::agent
