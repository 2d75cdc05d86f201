#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "diagnostics/diagnostics_archive.h"

namespace vpn::diagnostics {

// Limits of one collector run and of the whole collection.
inline constexpr std::chrono::milliseconds collection_deadline{30'000};
inline constexpr std::chrono::milliseconds collector_run_limit{10'000};
inline constexpr std::chrono::milliseconds collector_poll_interval{20};
inline constexpr std::chrono::milliseconds collector_reader_wait{500};
inline constexpr std::size_t collector_output_cap = 262'144;
inline constexpr std::size_t collector_file_limit = 2'097'152;
inline constexpr int max_collector_workers = 2;

// The text every collector script starts its own with, and the token the modules script carries
// in place of the process id.
inline constexpr std::string_view powershell_preamble =
    "$ErrorActionPreference='Stop'; [Console]::OutputEncoding=[Text.UTF8Encoding]::new(); ";
inline constexpr std::string_view shell_preamble = "set -eu; export LC_ALL=C.UTF-8; ";
inline constexpr std::string_view collector_pid_token = "COLLECTOR_PID";

// The program that runs collector scripts and how the script text is handed to it.
struct CollectorInterpreter {
    std::string program;
    // The arguments before the command text, which travels as the last argument.
    std::vector<std::string> arguments;
    std::string preamble;

    // The whole argument vector for one script.
    std::vector<std::string> argv(std::string_view script) const;
};

// Where Windows keeps its PowerShell, under `system_root` or C:\Windows when that is unset.
std::string powershell_path(const std::optional<std::string>& system_root);
CollectorInterpreter powershell_interpreter(const std::optional<std::string>& system_root);
// What this system runs the collectors with: the absolute /bin/sh (never looked up on PATH).
CollectorInterpreter shell_interpreter();

struct CollectorRunOptions {
    CollectorInterpreter interpreter = shell_interpreter();
    std::chrono::milliseconds run_limit = collector_run_limit;
    std::chrono::milliseconds poll_interval = collector_poll_interval;
    std::chrono::milliseconds reader_wait = collector_reader_wait;
};

// Runs one script and answers its result: {"status"} alone when the interpreter cannot be
// started, otherwise {"status","exitCode","durationMs","data"} with the output parsed as JSON (or
// null). Status words: collected, truncated, unavailable, timeout, notFound, permissionDenied.
nlohmann::json run_powershell_collector(std::string_view script,
                                        const CollectorRunOptions& options = {});

// The standard output of one run: read to its end, only the first bytes kept.
struct BoundedOutput {
    std::string bytes;
    bool cut = false;
    bool failed = false;
    bool ended = false;
};
// Reads what the non-blocking descriptor holds now into `output`, keeping one byte past the cap
// so that a cut can be told from an output of exactly the cap.
void read_bounded_stdout(int fd, BoundedOutput& output);

// Reduces the proxy addresses of the proxy collector's result to scheme, host and port, or
// "[redacted]" when they are not plain host names.
void redact_proxy_value(nlohmann::json& result);
std::string redact_proxy_text(std::string_view value);

// One row of the collector table. A collector that cannot answer at all gives an error, which
// the collection records as "unavailable".
struct EvidenceSource {
    std::string name;
    std::function<Result<nlohmann::json>()> collect;
};

// The ten collectors in the order they are started.
std::vector<EvidenceSource> evidence_sources(const CollectorRunOptions& options = {});
// The script text of one collector ("interfaces", ..., "service-events"), empty for another name;
// the modules script still holds its process id token.
std::string collector_script(std::string_view source);

nlohmann::json collect_interfaces(const CollectorRunOptions& options = {});
nlohmann::json collect_routes(const CollectorRunOptions& options = {});
nlohmann::json collect_dns_servers(const CollectorRunOptions& options = {});
nlohmann::json collect_proxy_settings(const CollectorRunOptions& options = {});
nlohmann::json collect_network_extensions(const CollectorRunOptions& options = {});
nlohmann::json collect_environment(const CollectorRunOptions& options = {});
nlohmann::json collect_service_state(const CollectorRunOptions& options = {});
nlohmann::json collect_os_incidents(const CollectorRunOptions& options = {});
nlohmann::json collect_modules(const CollectorRunOptions& options = {});
nlohmann::json collect_service_events(const CollectorRunOptions& options = {});

// Collector worker threads alive in the whole process: every export shares the one cap.
std::shared_ptr<std::atomic<int>> active_collector_workers();

struct CollectionOptions {
    std::vector<EvidenceSource> sources = evidence_sources();
    std::chrono::milliseconds deadline = collection_deadline;
    // Shared with the workers, which may outlive the collection.
    std::shared_ptr<std::atomic<int>> workers = active_collector_workers();
    WallClock* clock = &system_wall_clock();
    // The journals' folder, or none when it cannot be found.
    std::function<std::optional<std::filesystem::path>()> logs_folder;
};

// Runs the collectors on at most two workers until every source answered or the deadline, then
// reads the three desktop journals. Workers still busy at the deadline are left to finish alone.
CollectedSources collect_diagnostic_sources(const CollectionOptions& options = {});

}  // namespace vpn::diagnostics
