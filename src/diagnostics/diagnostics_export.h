#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "diagnostics/diagnostics_archive.h"
#include "diagnostics/evidence_collectors.h"
#include "diagnostics/host_call.h"
#include "diagnostics/service_journal.h"
#include "domain/storage_context.h"
#include "host/host_entry.h"
#include "host/service_queries.h"
#include "webview/app.h"

namespace vpn::diagnostics {

namespace export_codes {
// The evidence could not be collected or the archive could not be written.
inline constexpr ErrorCode export_failed{"export_failed"};
}  // namespace export_codes

inline constexpr std::chrono::milliseconds host_snapshot_limit{8'000};
// Strings copied from the host's state into the archive are kept only up to this length.
inline constexpr std::size_t max_observed_string_bytes = 512;

// Whether the calling window may export: a trusted window showing the app's own page.
using TrustedCallerCheck = std::function<bool(webview::App& app, webview::Window& window)>;

// Set while an export runs: one at a time in the whole process.
std::atomic<bool>& export_in_progress();

// Everything the export reaches outside itself; the defaults are the process's own.
struct ExportContext {
    // The host's internal entry, the one road that answers "diagnostics".
    HostCall host = [](const nlohmann::json& request) {
        return run_internal_host_operation(request);
    };
    // The service, outside the host's admission; unset means the host's own pipe client.
    ServiceCommandSender service;
    // The operating-system evidence and the desktop journals; an error fails the export.
    std::function<Result<CollectedSources>()> collect = []() -> Result<CollectedSources> {
        return collect_diagnostic_sources();
    };
    // The runtime journal's entry for "exportFinished".
    std::function<void(std::string_view event, std::string_view stage)> record;
    WallClock* clock = &system_wall_clock();
    // Folders, file steps and randomness for the archive's temporary file.
    StorageContext storage;
    std::chrono::milliseconds service_limit = service_journal_limit;
    std::chrono::milliseconds host_limit = host_snapshot_limit;
    std::atomic<bool>* flag = &export_in_progress();
};

// The save dialog's title for the page's language ("ru" exactly for Russian).
std::string export_dialog_title(std::string_view language);
// "TalvoVPN-diagnostics-<unix seconds>.zip".
std::string export_file_name(std::uint64_t unix_seconds);

// The members the archive shows of the app's state: "observedHelper" from the service's status,
// and the host state's flags, words (through the value list) and short identifiers.
nlohmann::json observed_state(const nlohmann::json& host_state,
                              const nlohmann::json& helper_status);

// Adds to the collected bundle what only the export knows: its time, the host's client journal
// when the journal folder could not be read, the service's journal, the observed state and
// "liveState".
void complete_bundle(CollectedSources& bundle, nlohmann::json host_snapshot,
                     nlohmann::json helper_extract, nlohmann::json helper_status,
                     std::uint64_t now_ms);
// The same, with the service's journal already made a source by service_log_source.
void complete_bundle(CollectedSources& bundle, nlohmann::json host_snapshot, LogSource helper,
                     nlohmann::json helper_status, std::uint64_t now_ms);

// The service's journal extract as a source, each of its lines already judged
// (prepare_log_source), so that the costly part can run beside the collection.
LogSource service_log_source(nlohmann::json extract);

// Writes the archive and, once it is saved, shows it in the file manager; a failed reveal
// changes nothing. Answers what the archive writer answers.
Result<nlohmann::json> write_diagnostics_archive_and_reveal(CollectedSources&& bundle,
                                                            const std::filesystem::path& path,
                                                            webview::DesktopServices& services,
                                                            const StorageContext& storage = {});

// The page's save command: admits one export at a time from a trusted window, asks where to
// save, gathers the evidence, the service's journal and the host's snapshot side by side, writes
// the archive and reveals it. Answers {"status":"saved"|"partial"|"cancelled"}, or "forbidden",
// "busy" or "export_failed". Blocks for the whole export; never call it on the main thread.
Result<nlohmann::json> export_diagnostics(webview::App& app, webview::Window& window,
                                          std::string_view language,
                                          const TrustedCallerCheck& is_trusted_caller,
                                          webview::DesktopServices& services,
                                          const ExportContext& context = {});

}  // namespace vpn::diagnostics
