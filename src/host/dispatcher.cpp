/*
 * Takes one host request from its operation word to the state object that answers it. Diagnostics
 * requests branch off early; the others load the host, pass admission, run in the executor and end
 * in a rendering, even when the operation failed. A failure therefore reaches the caller mostly
 * through the stored state, with a separate override for a busy answer. The host's state lock
 * guards the state while it is read or changed and is free while the executor is called. The
 * revision and pending counters tie an operation to later ones that may overtake it.
 */
#include "host/dispatcher.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/trace_scope.h"
#include "base/uuid.h"
#include "domain/rules.h"
#include "host/admission.h"
#include "host/diagnostics_operations.h"
#include "host/host_error.h"
#include "host/host_operation.h"
#include "journal/host_read_back.h"

namespace vpn {

using nlohmann::json;

namespace {

// The result points into the request and is valid only while that object lives unchanged. Null
// covers a request that is no object, a missing member and a member that is not text.
const std::string* operation_text(const json& request) {
    if (!request.is_object()) {
        return nullptr;
    }
    auto found = request.find("operation");
    if (found == request.end() || !found->is_string()) {
        return nullptr;
    }
    return &found->get_ref<const std::string&>();
}

std::uint64_t whole_millis(std::chrono::nanoseconds elapsed) {
    // A negative span would turn into a huge number in the unsigned cast. Positive spans are cut,
    // not rounded: 1,999,999 ns gives 1 ms.
    if (elapsed.count() < 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Operation events carry the trace id inside a scope and always an operation id.
struct OperationJournal {
    // The dependencies are held by reference and the action as a view, so neither is owned and the
    // object must not outlive them.
    const HostDependencies& deps;
    std::string_view action;
    std::optional<Uuid> trace_id;
    std::optional<Uuid> operation_id;

    void record(HostEventKind kind, std::optional<std::uint64_t> duration_ms,
                std::optional<ErrorCode> code) const {
        HostEvent event;
        event.event = kind;
        event.timestamp_ms = deps.wall->unix_millis();
        event.action = std::string(action);
        event.trace_id = trace_id;
        event.operation_id = operation_id;
        event.duration_ms = duration_ms;
        if (code) {
            // The code is looked up in the journal's list of allowed words instead of being copied
            // as it stands.
            event.code = std::string(lookup_allowed_word(code->text(), host_journal_codes));
        }
        deps.record_host_event(std::move(event));
    }
};

void record_state_changed(const HostDependencies& deps, std::string_view phase,
                          std::string_view error) {
    HostEvent event;
    event.event = HostEventKind::state_changed;
    event.timestamp_ms = deps.wall->unix_millis();
    event.phase = std::string(lookup_allowed_word(phase, host_journal_phases));
    if (!error.empty()) {
        event.code = std::string(lookup_allowed_word(error, host_journal_codes));
    }
    event.trace_id = TraceScope::current();
    // The trace id doubles as the operation id here. Outside a trace scope both stay empty, since
    // no fresh id is made for a state change.
    event.operation_id = event.trace_id;
    deps.record_host_event(std::move(event));
}

}  // namespace

bool rules_pending(const HostState& state) {
    if (state.phase != Phase::Connected) {
        return false;
    }
    const json& map = state.status_map;
    auto applied_rules = map.find("appliedRules");
    const json applied = applied_rules == map.end() ? json(nullptr) : *applied_rules;
    // The comparison uses the effective policy, not the stored rules, because preferences can make
    // the two differ. If the service has reported no rules, null stands in for them.
    if (convert_rules_to_json(effective_policy(state.preferences).rules) != applied) {
        return true;
    }
    // The service's filtering is on unless it said otherwise.
    auto applied_filtering = map.find("appliedFilteringEnabled");
    const bool filtering = applied_filtering == map.end() || !applied_filtering->is_boolean() ||
                           applied_filtering->get<bool>();
    // With no report from the service its filtering counts as on, so a user who switched filtering
    // off has a pending change until the service says otherwise.
    return state.preferences.filtering_enabled != filtering;
}

json render_vpn_state(Host& host, const HostDependencies& deps, AnswerOverride answer) {
    json out;
    {
        // One lock spans the copy, the journal decision and the revision step, so two renderings
        // at once cannot give a higher revision to older content.
        std::lock_guard lock(host.state_lock());
        HostState& state = host.state();
        out = state.status_map;
        const std::string phase(render_phase_word(state.phase));
        out["phase"] = phase;

        if (state.phase == Phase::Connected) {
            auto since = out.find("connectedSince");
            // An existing start time is kept and only a missing or unusable one is replaced by the
            // current time.
            if (since == out.end() || !json_u64(*since)) {
                out["connectedSince"] = deps.wall->unix_seconds();
            }
        } else {
            out["connectedSince"] = nullptr;
        }
        // Storing the value back makes it stick: a connection first rendered at second 1000 still
        // shows 1000 at second 1060. Storing null when not connected lets the next connection
        // start afresh.
        state.status_map["connectedSince"] = out["connectedSince"];

        auto error = out.find("error");
        std::string error_text =
            error != out.end() && error->is_string() ? error->get<std::string>() : std::string();
        // A state event is recorded only when the phase or the error differs from the last
        // rendering, so repeated polling of an unchanged state adds nothing. The first rendering
        // has nothing to compare with and is recorded.
        if (!state.last_phase_and_error || state.last_phase_and_error->first != phase ||
            state.last_phase_and_error->second != error_text) {
            record_state_changed(deps, phase, error_text);
            state.last_phase_and_error = std::make_pair(phase, std::move(error_text));
        }

        state.state_revision += 1;
        const Preferences& prefs = state.preferences;
        out["revision"] = state.state_revision;
        // A dispatched operation has been released before its answer is rendered, so this reports
        // work that others still have pending.
        out["busy"] = host.pending_counter().load() != 0;
        out["desiredConnected"] = state.desired_connected;
        out["language"] = prefs.language;
        out["autoConnect"] = prefs.auto_connect;
        out["launchAtLogin"] = prefs.launch_at_login;
        out["showTrafficSpeed"] = prefs.show_traffic_speed;
        // These are the rules as the user stored them, while rulesPending below judges the
        // effective policy.
        out["rules"] = convert_rules_to_json(prefs.policy.rules);
        out["filteringEnabled"] = prefs.filtering_enabled;
        out["rulesNotice"] = prefs.rules_notice ? json(*prefs.rules_notice) : json(nullptr);
        out["pendingPromo"] = prefs.pending_promo;
        out["rulesPending"] = rules_pending(state);
    }
    // The override is applied to the copy, after the stored error was compared and journaled. A
    // refused request thus shows "busy" to its own caller without changing what the next rendering
    // shows.
    if (answer == AnswerOverride::Busy) {
        out["error"] = std::string(codes::busy.text());
    } else if (answer == AnswerOverride::QuitSucceeded) {
        out["error"] = nullptr;
    }
    return out;
}

namespace {

// The journal of one request: its action word and the trace scope's id, else a fresh one.
OperationJournal operation_journal(const HostDependencies& deps, std::string_view text) {
    OperationJournal journal{deps, lookup_allowed_word(text, host_journal_actions),
                             TraceScope::current(), std::nullopt};
    journal.operation_id = journal.trace_id;
    // Outside a trace scope a random id ties the started and finished events together. If the
    // random source fails, the id stays empty and the request goes on.
    if (!journal.operation_id) {
        auto fresh = Uuid::generate_v4(*deps.random);
        if (fresh.has_value()) {
            journal.operation_id = fresh.value();
        }
    }
    return journal;
}

// Reads the operation word, admits it and lets the executor carry it out. "status" only renders.
Result<void> admit_and_execute(Host& host, HostDependencies& deps, const json& request,
                               const std::string& text) {
    auto operation = visit_host_operation(text);
    if (operation.is_error()) {
        return codes::invalid_request;
    }
    // Leaving before admission keeps a status poll from counting as pending work and from clearing
    // the stored error below.
    if (operation.value() == HostOperation::Status) {
        return ok();
    }
    const Admission admission = admit_host_operation(host, operation.value());
    // Only an admitted operation goes on to the release at the end; the other three outcomes
    // return without it, so a new outcome must be sorted into one of these groups.
    switch (admission.outcome) {
        case AdmissionOutcome::NoOp:
            return ok();
        case AdmissionOutcome::Busy:
            return codes::busy;
        case AdmissionOutcome::Cancelled:
            return codes::cancelled;
        case AdmissionOutcome::Admitted:
            break;
    }
    {
        // The error of an earlier operation is cleared before the new one runs. The inner block
        // ends the lock here, because the executor may take long and renderings need the same
        // lock.
        std::lock_guard lock(host.state_lock());
        host.state().status_map["error"] = nullptr;
    }
    Result<void> result =
        deps.execute_host_command(host, deps, request, operation.value(), admission.revision);
    // A cancelling operation admitted meanwhile owns the state now.
    if (result.is_error() && host.revision_counter().load() == admission.revision) {
        apply_host_error(host, deps, result.error());
    }
    // Reached after success and failure alike, and after the error is stored, so the operation
    // still counts as pending while its failure is written.
    release_host_operation(host);
    return result;
}

}  // namespace

Result<json> dispatch_host_operation(HostEntry& entry, const json& request,
                                     DiagnosticsAccess access) {
    HostDependencies& deps = entry.dependencies();
    deps.start_host_journal();

    const std::string* word = operation_text(request);
    if (word != nullptr && (*word == "diagnostics" || *word == "reportDiagnostics")) {
        if (access != DiagnosticsAccess::Allowed) {
            return codes::forbidden;
        }
        // Neither creates the host: diagnostics of a client that never loaded are still useful.
        if (*word == "diagnostics") {
            return answer_diagnostics(entry.existing_host(), deps);
        }
        return answer_report_diagnostics(entry.existing_host(), request);
    }

    // The size is taken from the request written out again, so spaces in the text it came from do
    // not count. Exactly 65,536 bytes is still accepted.
    if (write_json_compact(request).size() > max_host_request_bytes) {
        return codes::invalid_request;
    }
    std::shared_ptr<Host> host = TRY(entry.get_host());

    // A missing or non-text operation becomes an empty word and takes the normal path, so the
    // caller still receives the state.
    const std::string text = word != nullptr ? *word : std::string();
    const bool quit = text == "quit";
    // "status" is polled all the time; it leaves no journal events.
    const bool journaled = text != "status";

    const OperationJournal journal = operation_journal(deps, text);
    const auto started = deps.monotonic->now();
    if (journaled) {
        journal.record(HostEventKind::operation_started, std::nullopt, std::nullopt);
    }
    const Result<void> result = admit_and_execute(*host, deps, request, text);
    if (journaled) {
        std::optional<ErrorCode> code;
        if (result.is_error()) {
            code = result.error();
        }
        journal.record(HostEventKind::operation_finished,
                       whole_millis(deps.monotonic->now() - started), code);
    }
    // The flush follows the finished event so that the quit's own outcome is among the events
    // flushed.
    if (quit) {
        deps.flush_host_journal();
    }

    AnswerOverride answer = AnswerOverride::None;
    // Busy needs the override because a refused operation leaves the stored state alone. A quit
    // that succeeded hides the stored error, while a failed quit leaves it visible.
    if (result.is_error() && result.error() == codes::busy) {
        answer = AnswerOverride::Busy;
    } else if (quit && result.has_value()) {
        answer = AnswerOverride::QuitSucceeded;
    }
    return render_vpn_state(*host, deps, answer);
}

}  // namespace vpn
