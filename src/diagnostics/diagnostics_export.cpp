/*
 * Runs a diagnostics export from the user's click to the saved ZIP. After the caller check and the
 * claim on a process-wide flag, the user picks a target; then the service and the host are queried
 * on two threads while the calling thread collects the rest. `complete_bundle` joins the three
 * results, passing host and helper state through fixed lists of keys, and the archive writer turns
 * the bundle into the file. A silent service or host only makes the result poorer, whereas a
 * failed collection or write ends the export with an error.
 */
#include "diagnostics/diagnostics_export.h"

#include <array>
#include <future>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/threads.h"
#include "journal/allow_lists.h"
#include "journal/runtime_events.h"

namespace vpn::diagnostics {

namespace {

using nlohmann::json;

// Returns a shared null for a missing key or a non-object, so calls can be nested without checks.
// Otherwise the reference points into `object`, which must outlive it.
const json& member(const json& object, std::string_view key) {
    static const json none;
    if (!object.is_object())
        return none;
    auto found = object.find(key);
    return found == object.end() ? none : *found;
}

// Only the JSON value true passes; the string "true", the number 1 and a missing key do not.
bool is_true(const json& object, std::string_view key) {
    return member(object, key) == true;
}

// A journal extract as the host or the service handed it; its text is moved out.
LogSource log_source_from(json& extract) {
    LogSource source;
    source.available = is_true(extract, "available");
    source.truncated = is_true(extract, "truncated");
    if (auto text = extract.find("jsonl"); text != extract.end() && text->is_string())
        source.jsonl = std::move(text->get_ref<std::string&>());
    if (const json& legacy = member(extract, "legacy"); legacy.is_boolean())
        source.legacy = legacy.get<bool>();
    return source;
}

// Clears the single-export flag however the export ends.
class ExportAdmission {
public:
    // Takes over a flag that is already set. Built before the flag was won, it would clear the
    // flag of the export still running.
    explicit ExportAdmission(std::atomic<bool>& flag) : flag_(flag) {}
    ExportAdmission(const ExportAdmission&) = delete;
    ExportAdmission& operator=(const ExportAdmission&) = delete;
    ~ExportAdmission() { flag_.store(false, std::memory_order_release); }

private:
    std::atomic<bool>& flag_;
};

// A branch of the export on a named thread of its own, or run by get() on the waiting thread when
// no thread could start. Dropping it joins the thread, so no branch outlives the export.
// Not a Completion: it owns and joins its thread, so it needs no shared slot and no wait limit.
template <typename Work>
class Branch {
public:
    using Value = std::invoke_result_t<Work&>;

    // The thread works through `this`, so a Branch can be neither copied nor moved. Members are
    // initialised in the order they are declared, so the task and its future exist before the
    // thread starts.
    Branch(std::string_view name, Work work)
        : task_(std::move(work)),
          result_(task_.get_future()),
          thread_(start_stoppable_thread(
              name, [this](std::stop_token) { task_(); }, IfNoThread::Report)) {}
    Branch(const Branch&) = delete;
    Branch& operator=(const Branch&) = delete;

    // Call it once: the future gives up its value on the first call. An exception thrown by the
    // work is kept by the task and thrown again here.
    Value get() {
        // A finished thread is still joinable until it is joined, so this asks whether one ever
        // started, not whether it is running. Without a thread, the work first runs here.
        if (!thread_.joinable())
            task_();
        return result_.get();
    }

private:
    std::packaged_task<Value()> task_;
    std::future<Value> result_;
    // Last, so it is joined before the task it runs goes away.
    std::jthread thread_;
};

struct ServiceEvidence {
    LogSource helper;
    json status;
};

ServiceCommandSender production_service_sender() {
    return service_command_sender(host_entry().dependencies().service_pipe);
}

// Returns nothing and gives up quietly, since the archive is already saved and a failed reveal
// must not turn the export into a failure.
void reveal_saved_file(const std::filesystem::path& path, webview::DesktopServices& services) {
    const std::string& text = path.native();
    if (text.empty() || text.find('\0') != std::string::npos)
        return;
    std::string absolute;
    // Paths with this verbatim prefix are passed on untouched; others are made absolute, using the
    // overload that reports an error instead of throwing.
    if (text.starts_with(R"(\\?\)")) {
        absolute = text;
    } else {
        std::error_code error;
        auto full = std::filesystem::absolute(path, error);
        if (error)
            return;
        absolute = full.string();
    }
    // The file is saved whatever the file manager does.
    (void)services.reveal_file(absolute);
}

}  // namespace

std::atomic<bool>& export_in_progress() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::string export_dialog_title(std::string_view language) {
    return language == "ru" ? "Сохранить диагностику" : "Save diagnostic logs";
}

std::string export_file_name(std::uint64_t unix_seconds) {
    return "TalvoVPN-diagnostics-" + std::to_string(unix_seconds) + ".zip";
}

// Builds the state from fixed lists of keys, so anything else in the host's or helper's answer
// stays out of the archive. A value of the wrong type is left out, not converted, and
// "observedHelper" is present even when it is empty.
json observed_state(const json& host_state, const json& helper_status) {
    auto helper = json::object();
    for (const char* key :
         {"available", "connected", "ready", "dnsReady", "proxyReady", "filteringEnabled"}) {
        if (const json& value = member(helper_status, key); value.is_boolean())
            helper[key] = value;
    }
    for (const char* key : {"phase", "error"}) {
        // Free text is not copied as it came; it goes through the diagnostic value lookup, as the
        // host's phase, setupState and error do below.
        if (const json& value = member(helper_status, key); value.is_string())
            helper[key] = lookup_diagnostic_value(value.get_ref<const std::string&>());
    }
    auto state = json::object({{"observedHelper", std::move(helper)}});
    // The host's flags may arrive as booleans or as the strings "true" and "false", and both end
    // up as booleans. "false" becomes false, while "yes" is left out.
    for (const char* key : {"setupComplete", "helperInstalled", "approvalGranted", "updateRequired",
                            "desiredConnected", "filteringEnabled", "autoConnect"}) {
        const json& value = member(host_state, key);
        if (value.is_boolean())
            state[key] = value;
        else if (value == "true" || value == "false")
            state[key] = value == "true";
    }
    for (const char* key : {"phase", "setupState", "error"}) {
        if (const json& value = member(host_state, key); value.is_string())
            state[key] = lookup_diagnostic_value(value.get_ref<const std::string&>());
    }
    // These identifiers are copied word for word, so their size is limited; a longer one is
    // dropped whole, not cut.
    for (const char* key : {"subject", "username", "deviceID"}) {
        const json& value = member(host_state, key);
        if (value.is_string() &&
            value.get_ref<const std::string&>().size() <= max_observed_string_bytes)
            state[key] = value;
    }
    return state;
}

// Takes the extract by value because its journal text is moved out. An unavailable one gives a
// default source and skips the preparation.
LogSource service_log_source(json extract) {
    if (!is_true(extract, "available"))
        return LogSource{};
    return prepare_log_source(log_source_from(extract));
}

// For callers that hold the service's raw answer; the export uses the other overload, as its
// service branch has already prepared the source.
void complete_bundle(CollectedSources& bundle, json host_snapshot, json helper_extract,
                     json helper_status, std::uint64_t now_ms) {
    complete_bundle(bundle, std::move(host_snapshot), service_log_source(std::move(helper_extract)),
                    std::move(helper_status), now_ms);
}

void complete_bundle(CollectedSources& bundle, json host_snapshot, LogSource helper,
                     json helper_status, std::uint64_t now_ms) {
    // Anything but an object becomes an empty one, because setting a key on a string or a number
    // would throw.
    json snapshot = host_snapshot.is_object() ? std::move(host_snapshot) : json::object();
    snapshot["helperState"] = std::move(helper_status);
    bundle.now_ms = now_ms;

    // The host's own read of the client journal stands in only when the folder read failed.
    if (auto client = snapshot.find("client");
        client != snapshot.end() && is_true(*client, "available") &&
        member(member(bundle.collection, "client"), "status") == "unavailable")
        collect_log_source(bundle, "client", log_source_from(*client));
    // When the helper's journal is unavailable, the collection keeps what it already says about
    // that source.
    if (helper.available)
        collect_log_source(bundle, "helper", std::move(helper));

    // Points into `snapshot` or to the shared null, so `snapshot` has to stay in place until the
    // live state is written below.
    const json& host_state = member(snapshot, "state");
    json observed = observed_state(host_state, snapshot["helperState"]);
    // Moves values in key by key, so other keys already in the bundle's state survive.
    for (auto& [key, value] : observed.items())
        bundle.state[key] = std::move(value);
    bundle.collection["liveState"] =
        json::object({{"status", host_state.is_object() ? "collected" : "unavailable"}});
}

Result<json> write_diagnostics_archive_and_reveal(CollectedSources&& bundle,
                                                  const std::filesystem::path& path,
                                                  webview::DesktopServices& services,
                                                  const StorageContext& storage) {
    json answer = TRY(write_diagnostics_archive(std::move(bundle), path, storage));
    reveal_saved_file(path, services);
    return answer;
}

// The checks run in a fixed order: caller, flag, then dialog. A refused caller therefore neither
// takes the flag nor sees a dialog, and a missing check counts as a refusal.
Result<json> export_diagnostics(webview::App& app, webview::Window& window,
                                std::string_view language,
                                const TrustedCallerCheck& is_trusted_caller,
                                webview::DesktopServices& services, const ExportContext& context) {
    if (!is_trusted_caller || !is_trusted_caller(app, window))
        return codes::forbidden;
    // Testing and setting in one step means two calls at the same moment cannot both get through.
    // The flag stays taken while the dialog is open, so a second request in that time gets "busy".
    if (context.flag->exchange(true, std::memory_order_acq_rel))
        return codes::busy;
    ExportAdmission admission(*context.flag);

    auto chosen = services.save_file_dialog(&window, export_dialog_title(language),
                                            export_file_name(context.clock->unix_seconds()),
                                            {webview::FileFilter{"ZIP", {"zip"}}});
    if (chosen.is_error())
        return export_codes::export_failed;
    // Closing the dialog without a choice is a normal answer, not an error, and no event is
    // recorded for it.
    if (!chosen.value())
        return json::object({{"status", "cancelled"}});
    const std::filesystem::path target = *chosen.value();

    // The three branches run side by side and are all awaited; only the collection and the
    // writer can fail the export.
    ServiceCommandSender send = context.service ? context.service : production_service_sender();
    Branch service_branch("export-service", [send, limit = context.service_limit] {
        ServiceEvidence evidence;
        json extract = read_service_journal(send, limit);
        evidence.status = query_helper_status(send);
        // Judging the journal's lines here keeps that work beside the collection.
        evidence.helper = service_log_source(std::move(extract));
        return evidence;
    });
    // A host that fails or runs out of time gives an empty object, which later shows as an
    // "unavailable" live state and makes the archive partial.
    Branch host_branch("export-host", [host = context.host, limit = context.host_limit] {
        auto answer =
            call_host_with_limit(host, json::object({{"operation", "diagnostics"}}), limit);
        return answer.has_value() ? answer.value() : json::object();
    });
    // Runs on the calling thread while both branches work. Its error is looked at only after both
    // results are in.
    Result<CollectedSources> bundle = context.collect();
    ServiceEvidence service = service_branch.get();
    json host_snapshot = host_branch.get();
    if (bundle.is_error())
        return export_codes::export_failed;

    complete_bundle(bundle.value(), std::move(host_snapshot), std::move(service.helper),
                    std::move(service.status), context.clock->unix_millis());

    Result<json> written = write_diagnostics_archive_and_reveal(bundle.release_value(), target,
                                                                services, context.storage);
    auto record =
        context.record ? context.record : [](std::string_view event, std::string_view stage) {
            record_runtime_event(event, stage);
        };
    // Recorded after the archive is written, so the file does not contain its own outcome.
    record("exportFinished", written.has_value() ? "successful" : "failed");
    if (written.is_error())
        return export_codes::export_failed;
    return written;
}

}  // namespace vpn::diagnostics
