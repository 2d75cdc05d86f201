/*
 * Front door for host requests: each one is dispatched under a trace id, timed, offered to the
 * runtime journal and given a list of network conflicts, or stripped of it. The public and
 * internal entry points differ only in their access to diagnostics. The host is loaded on first
 * demand by get_host, which keeps one instance behind a mutex and starts the maintenance loop for
 * it. The free functions at the end share one entry for the process.
 */
#include "host/host_entry.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fresh_thread.h"
#include "base/trace_scope.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "base/verify.h"
#include "host/dispatcher.h"
#include "journal/allow_lists.h"

namespace vpn {

using nlohmann::json;

namespace {

// All parts must hold: the phase is "disconnected" and the error is one of three that another
// network program could explain. A missing phase or a non-string error counts as no conflict.
bool is_conflict_error(const json& state) {
    auto phase = state.find("phase");
    auto error = state.find("error");
    if (phase == state.end() || *phase != "disconnected" || error == state.end() ||
        !error->is_string()) {
        return false;
    }
    const auto& text = error->get_ref<const std::string&>();
    return text == "routingFailed" || text == "dnsUnavailable" || text == "conflictingNetwork";
}

// A name read from the process table need not be text; such an entry cannot be shown.
std::optional<json> conflicts_to_json(const std::vector<NetworkConflict>& conflicts) {
    json out = json::array();
    for (const NetworkConflict& conflict : conflicts) {
        // One undecodable entry discards the whole list, because the JSON library throws by
        // default when it serialises invalid UTF-8.
        if (decode_utf8(conflict.name).is_error() || decode_utf8(conflict.process).is_error() ||
            decode_utf8(conflict.evidence).is_error()) {
            return std::nullopt;
        }
        out.push_back(json{{"name", conflict.name},
                           {"process", conflict.process},
                           {"pid", conflict.pid},
                           {"evidence", conflict.evidence}});
    }
    return out;
}

}  // namespace

HostEntry::HostEntry(HostDependencies dependencies) : dependencies_(std::move(dependencies)) {
    const HostDependencies& d = dependencies_;
    // Checked once here, so a forgotten hook shows at construction and not at its first call. The
    // update check is not in the list because the executor handles its absence.
    VPN_VERIFY(d.service_pipe && d.wall && d.monotonic && d.random && d.sleep &&
               d.start_host_journal && d.record_host_event && d.flush_host_journal &&
               d.collect_host_journal_records && d.offer_runtime_record &&
               d.scan_network_conflicts && d.execute_host_command && d.spawn_maintenance_loop &&
               d.spawn_detached && d.service_manager && d.update_check.build_transport);
}

Result<json> HostEntry::run_host_operation(const json& request) {
    return run(request, DiagnosticsAccess::Refused);
}

Result<json> HostEntry::run_internal_host_operation(const json& request) {
    return run(request, DiagnosticsAccess::Allowed);
}

Result<json> HostEntry::run(const json& request, DiagnosticsAccess access) {
    // Used only for the journal; a request without a readable operation is still dispatched.
    std::string operation = "unknown";
    if (request.is_object()) {
        auto found = request.find("operation");
        if (found != request.end() && found->is_string()) {
            operation = found->get<std::string>();
        }
    }
    // Taken from the monotonic clock, so a change of the system time does not distort the
    // duration.
    const auto started = dependencies_.monotonic->now();

    Result<json> result = codes::unavailable;
    {
        // Without random bytes the request still runs, only untraced: losing a disconnect to
        // a missing diagnostic tag would be the worse failure.
        std::optional<TraceScope> scope;
        auto trace_id = Uuid::generate_v4(*dependencies_.random);
        if (trace_id.has_value()) {
            scope.emplace(trace_id.value());
        }
        result = dispatch_host_operation(*this, request, access);
    }
    const auto elapsed = dependencies_.monotonic->now() - started;

    bool failed = result.is_error();
    // A dispatch can succeed and still return a state that carries an error; the journal counts
    // that as failed too.
    if (!failed && result->is_object()) {
        auto error = result->find("error");
        failed = error != result->end() && !error->is_null();
    }
    // Keeps routine polling out of the journal: a status answered in 40 ms without an error is
    // skipped, while one that takes a full second or reports an error is recorded.
    const bool quick_status = operation == "status" && elapsed < std::chrono::seconds(1) && !failed;
    if (!quick_status) {
        record_ipc_finished(operation, elapsed, failed);
    }

    if (result.is_error()) {
        return result;
    }
    json& value = result.value();
    if (value.is_object()) {
        if (is_conflict_error(value)) {
            attach_network_conflicts(value);
        } else {
            // Removes a list that no longer fits the state, so the key appears only together with
            // a conflict error.
            value.erase("networkConflicts");
        }
    }
    return result;
}

void HostEntry::record_ipc_finished(std::string_view operation, std::chrono::nanoseconds elapsed,
                                    bool failed) {
    std::uint64_t duration_ms = 0;
    // A negative duration cast to unsigned would become a huge number, so it stays 0. Fractions
    // are cut off: 2.9 ms is recorded as 2.
    if (elapsed.count() > 0) {
        duration_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }
    json record = json::object();
    record["schemaVersion"] = 2;
    record["timestampMs"] = dependencies_.wall->unix_millis();
    record["event"] = "ipcFinished";
    // The operation text comes from the request, so the record takes what the lookup returns for
    // it and not the text itself.
    record["action"] = std::string(lookup_diagnostic_value(operation));
    record["durationMs"] = duration_ms;
    record["outcome"] = failed ? "failed" : "successful";
    // A refused record is simply lost; the request does not depend on the journal.
    (void)dependencies_.offer_runtime_record(std::move(record));
}

void HostEntry::attach_network_conflicts(json& state) {
    // The scan blocks, so it gets its own thread and a time limit. If it fails, runs late or finds
    // an unreadable name, the state gets an empty array.
    auto conflicts = run_on_fresh_thread<std::vector<NetworkConflict>>(
        dependencies_.scan_network_conflicts, fresh_thread_limit);
    std::optional<json> list;
    if (conflicts) {
        list = conflicts_to_json(*conflicts);
    }
    state["networkConflicts"] = list ? std::move(*list) : json::array();
}

// Two first callers may both load a host. The one that locks first stores its own; the other drops
// what it loaded, returns the stored one and starts no second maintenance loop.
Result<std::shared_ptr<Host>> HostEntry::get_host() {
    if (auto host = existing_host()) {
        return host;
    }
    // The journal first, so that the load's own events are kept; it starts once per process.
    dependencies_.start_host_journal();
    // Loaded without the cell lock, so a slow disk never blocks callers that find a host.
    std::shared_ptr<Host> loaded = TRY(load_host_state(dependencies_.load));
    bool stored = false;
    std::shared_ptr<Host> kept;
    {
        std::lock_guard lock(cell_mutex_);
        if (!host_) {
            host_ = loaded;
            stored = true;
        }
        kept = host_;
    }
    // Started after the mutex is released, so the loop's start cannot hold up callers looking for
    // the host.
    if (stored) {
        dependencies_.spawn_maintenance_loop(kept, dependencies_);
    }
    return kept;
}

// Returns a shared copy taken under the lock, or null before the first load has been stored.
std::shared_ptr<Host> HostEntry::existing_host() const {
    std::lock_guard lock(cell_mutex_);
    return host_;
}

HostEntry& host_entry() {
    // Never destroyed: the maintenance loop and detached workers may outlive static teardown.
    static HostEntry* entry = new HostEntry(production_host_dependencies());
    return *entry;
}

Result<json> run_host_operation(const json& request) {
    return host_entry().run_host_operation(request);
}

Result<json> run_internal_host_operation(const json& request) {
    return host_entry().run_internal_host_operation(request);
}

Result<std::shared_ptr<Host>> get_host() {
    return host_entry().get_host();
}

}  // namespace vpn
