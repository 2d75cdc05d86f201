/*
 * Runs short scripts in child processes, turns each one's output into a JSON result with a status
 * word, and gathers these results and the desktop journals into one bundle. A table of named
 * sources fills a queue; detached workers take rows from it and post results through a channel to
 * the collecting thread, which waits no longer than the deadline. Queue, channel and worker count
 * are held by shared pointers because a worker may still be running when the collection returns. A
 * source without an answer by then is entered as "timeout", and the journals are read last.
 */
#include "diagnostics/evidence_collectors.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/threads.h"
#include "base/unicode.h"
#include "base/url.h"
#include "journal/runtime_journal.h"
#include "platform/process.h"

namespace vpn::diagnostics {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so 0.3 ms left gives 1 rather than 0, which would make poll return at once and the
// caller's loop spin. A deadline already past gives 0, because a negative timeout would make poll
// wait without limit.
int milliseconds_until(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
}

// Waits until the output or the process has something to say, at most `timeout_ms`.
void wait_for_output(int output_fd, int exit_fd, int timeout_ms) {
    std::array<pollfd, 2> polled{};
    nfds_t count = 0;
    // The caller passes -1 for an output that has ended or failed. Polling such a descriptor would
    // report it ready at once every time, and the wait would no longer pause.
    for (int fd : {output_fd, exit_fd}) {
        if (fd >= 0)
            polled[count++] = pollfd{fd, POLLIN, 0};
    }
    (void)::poll(polled.data(), count, timeout_ms);
}

// The output as text: invalid UTF-8 replaced, any byte-order marks in front removed.
std::string output_text(std::string_view bytes) {
    std::string text = replace_invalid_utf8(bytes);
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    std::size_t start = 0;
    // Each turn skips three matched bytes, so start never passes the end of the text; at the end
    // the comparison is with an empty piece and fails.
    while (text.compare(start, bom.size(), bom) == 0)
        start += bom.size();
    return text.substr(start);
}

}  // namespace

// Preamble and script become one argument with nothing put between them, so a preamble has to end
// with its own separator. For the shell this gives /bin/sh, -c, and the text "set -eu; export
// LC_ALL=C.UTF-8; " followed by the script.
std::vector<std::string> CollectorInterpreter::argv(std::string_view script) const {
    std::vector<std::string> all;
    all.push_back(program);
    all.insert(all.end(), arguments.begin(), arguments.end());
    all.push_back(preamble + std::string(script));
    return all;
}

std::string powershell_path(const std::optional<std::string>& system_root) {
    std::string path = system_root.value_or("C:\\Windows");
    if (!path.empty() && path.back() != '\\' && path.back() != '/')
        path += '\\';
    return path + "System32/WindowsPowerShell/v1.0/powershell.exe";
}

CollectorInterpreter powershell_interpreter(const std::optional<std::string>& system_root) {
    return {powershell_path(system_root),
            {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command"},
            std::string(powershell_preamble)};
}

CollectorInterpreter shell_interpreter() {
    return {"/bin/sh", {"-c"}, std::string(shell_preamble)};
}

// Goes on reading after the limit is reached and drops the surplus, so a talkative script is not
// blocked on a full pipe and can still come to its end.
void read_bounded_stdout(int fd, BoundedOutput& output) {
    std::array<char, 65'536> buffer;
    // One byte past the cap tells a cut output from one of exactly the cap.
    constexpr std::size_t keep_limit = collector_output_cap + 1;
    while (!output.ended && !output.failed) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            // With 262,140 bytes kept the room is 5, so a full chunk adds 5 bytes and later chunks
            // add none. The min keeps the unsigned subtraction from wrapping.
            std::size_t room = keep_limit - std::min(keep_limit, output.bytes.size());
            output.bytes.append(buffer.data(), std::min(room, static_cast<std::size_t>(n)));
            continue;
        }
        if (n == 0) {
            output.ended = true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Leaves before the cap check below, so the output may hold one byte too many until a
            // later call meets the end or a failure. A caller that gives up earlier has to drop
            // the bytes, as run_powershell_collector does.
            return;
        } else {
            output.failed = true;
        }
    }
    // 262,145 kept bytes are trimmed to 262,144 and marked as cut; exactly 262,144 are left
    // unmarked.
    if (output.bytes.size() > collector_output_cap) {
        output.bytes.resize(collector_output_cap);
        output.cut = true;
    }
}

// Works in three steps: reads while the script runs, gives the remaining output a short extra
// wait, then kills the process group and reaps its leader. Only after that are the exit code, the
// status word and the data put together.
nlohmann::json run_powershell_collector(std::string_view script,
                                        const CollectorRunOptions& options) {
    const auto start = Clock::now();
    ProcessRequest request;
    request.argv = options.interpreter.argv(script);
    auto started = ChildProcess::start(request, ChildProcess::Output::CaptureStandardOutput);
    if (started.is_error()) {
        return nlohmann::json::object(
            {{"status", started.error() == process_codes::permission_denied ? "permissionDenied"
                                                                            : "notFound"}});
    }
    ChildProcess child = started.release_value();
    const int fd = child.standard_output().get();

    BoundedOutput output;
    bool timed_out = false;
    for (;;) {
        read_bounded_stdout(fd, output);
        if (child.has_ended())
            break;
        // Tested after has_ended, so a script that finished just past the limit still counts as
        // finished.
        if (Clock::now() - start > options.run_limit) {
            child.signal_group(SIGKILL);
            timed_out = true;
            break;
        }
        // An ended output is left out of the wait, which then depends on the exit descriptor
        // alone. The poll interval bounds each wait, so the run limit is checked even when the
        // script stays silent.
        wait_for_output(output.ended || output.failed ? -1 : fd, child.exit_fd(),
                        static_cast<int>(options.poll_interval.count()));
    }
    // The process may be gone while its last output is still in the pipe, or while a child it
    // started keeps the pipe open. The separate deadline lets the first case finish and keeps the
    // second from hanging the worker.
    const auto reader_deadline = Clock::now() + options.reader_wait;
    while (!output.ended && !output.failed && Clock::now() < reader_deadline) {
        wait_for_output(fd, -1, milliseconds_until(reader_deadline));
        read_bounded_stdout(fd, output);
    }
    bool read_failed = output.failed;
    if (!output.ended && !output.failed) {
        // Something the script started still holds the output open: what arrived is not
        // trusted as whole.
        read_failed = true;
        output.bytes.clear();
        output.cut = false;
    }
    // Ends whatever the script left running; its leader is not yet reaped, so the group id
    // still names only its own processes.
    child.signal_group(SIGKILL);
    // Needs no time limit, since SIGKILL can be neither caught nor ignored. For a leader that had
    // already ended, the status is that of its own ending, not of the late signal.
    const ProcessStatus status = child.wait_until(Clock::time_point::max()).value();

    // Stays null when a signal ended the script before the run limit. Null equals neither 0 nor
    // 127, so the word then becomes "unavailable".
    nlohmann::json exit_code = nullptr;
    if (timed_out) {
        // As a terminated process reports it.
        exit_code = 1;
    } else if (status.ending == ProcessStatus::Ending::Exited && status.exit_code >= 0) {
        exit_code = static_cast<std::int32_t>(status.exit_code);
    }

    // The order decides which cause is told: a timeout outranks a failed read, which outranks a
    // cut output, which outranks the exit code. A script that exits with 0 after too much output
    // is therefore "truncated", not "collected".
    std::string word;
    if (timed_out) {
        word = "timeout";
    } else if (read_failed) {
        word = "unavailable";
    } else if (output.cut) {
        word = "truncated";
    } else if (exit_code == 0) {
        word = "collected";
    } else if (exit_code == 127) {
        // The shell's answer for a program it cannot find.
        word = "notFound";
    } else {
        word = "unavailable";
    }

    auto result = nlohmann::json::object();
    result["exitCode"] = exit_code;
    result["durationMs"] = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    // Parsed whatever the word is, so a script that failed or timed out after printing complete
    // JSON still delivers its data. Output that is not JSON lowers only "collected"; the other
    // words already name a cause.
    auto parsed = read_json(output_text(output.bytes), codes::invalid_response);
    if (parsed.is_error()) {
        result["data"] = nullptr;
        if (word == "collected")
            word = "unavailable";
    } else {
        result["data"] = parsed.release_value();
        const nlohmann::json& data = result["data"];
        // A script can mark its own answer as shortened with "bounded": true, which replaces any
        // earlier word, even "timeout". The object test comes first in the condition below, so the
        // member is read only when data is an object.
        auto bounded = data.is_object() ? data.find("bounded") : data.end();
        if (data.is_object() && bounded != data.end() && *bounded == true)
            word = "truncated";
    }
    result["status"] = word;
    return result;
}

// An address with a listed scheme is rebuilt from scheme, host and port alone, which leaves out
// user name, password, path and query. Other text is kept only if it passes the character test at
// the end.
std::string redact_proxy_text(std::string_view value) {
    static constexpr std::array<std::string_view, 4> schemes = {"http", "https", "socks", "socks5"};
    auto trimmed = trim_unicode_white_space(value);
    if (trimmed.has_value()) {
        auto url = parse_url(trimmed.value());
        if (url.has_value() &&
            std::find(schemes.begin(), schemes.end(), url->scheme) != schemes.end()) {
            std::string kept = url->scheme + "://";
            if (url->host)
                kept += serialize_host(*url->host);
            if (url->port)
                kept += ":" + std::to_string(*url->port);
            return kept;
        }
    }
    // "proxy:8080" is kept, while "a=b:80;c=d:80" becomes "[redacted]" because of '=' and ';'. An
    // empty value passes and stays empty.
    const bool plain = value.size() < 256 && std::all_of(value.begin(), value.end(), [](char c) {
                           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                  (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' ||
                                  c == '[' || c == ']';
                       });
    return plain ? std::string(value) : "[redacted]";
}

void redact_proxy_value(nlohmann::json& result) {
    auto data = result.find("data");
    // A script that could not be started has a result with no data, which is left as it is.
    if (data == result.end() || !data->is_object())
        return;
    for (const char* key : {"ProxyServer", "AutoConfigURL"}) {
        auto found = data->find(key);
        if (found != data->end() && found->is_string())
            *found = redact_proxy_text(found->get_ref<const std::string&>());
    }
}

nlohmann::json collect_interfaces(const CollectorRunOptions& options) {
    return run_powershell_collector(collector_script("interfaces"), options);
}
nlohmann::json collect_routes(const CollectorRunOptions& options) {
    return run_powershell_collector(collector_script("routes"), options);
}
nlohmann::json collect_dns_servers(const CollectorRunOptions& options) {
    return run_powershell_collector(collector_script("dns"), options);
}
nlohmann::json collect_proxy_settings(const CollectorRunOptions& options) {
    // Reduced here, before the result is returned, so the worker, the channel and the archive see
    // only the shortened addresses.
    nlohmann::json result = run_powershell_collector(collector_script("proxy"), options);
    redact_proxy_value(result);
    return result;
}
nlohmann::json collect_network_extensions(const CollectorRunOptions& options) {
    return run_powershell_collector(collector_script("networkExtensions"), options);
}
nlohmann::json collect_environment(const CollectorRunOptions& options) {
    return run_powershell_collector(collector_script("environment"), options);
}
nlohmann::json collect_service_state(const CollectorRunOptions& options) {
    return run_powershell_collector(collector_script("service"), options);
}
nlohmann::json collect_os_incidents(const CollectorRunOptions& options) {
    return run_powershell_collector(collector_script("os-incidents"), options);
}
nlohmann::json collect_modules(const CollectorRunOptions& options) {
    std::string script = collector_script("modules");
    const std::string pid = std::to_string(::getpid());
    // The search resumes behind the inserted number, so each token is replaced once and the loop
    // ends. The id is that of this process, not of the interpreter that runs the script.
    for (auto at = script.find(collector_pid_token); at != std::string::npos;
         at = script.find(collector_pid_token, at + pid.size())) {
        script.replace(at, collector_pid_token.size(), pid);
    }
    return run_powershell_collector(script, options);
}
nlohmann::json collect_service_events(const CollectorRunOptions& options) {
    return run_powershell_collector(collector_script("service-events"), options);
}

std::vector<EvidenceSource> evidence_sources(const CollectorRunOptions& options) {
    using Collector = nlohmann::json (*)(const CollectorRunOptions&);
    // The names also serve as keys of the collection, as file names such as "routes.json", and as
    // the mark by which answered sources are told from silent ones, so each has to be unique.
    const std::array<std::pair<const char*, Collector>, 10> table = {{
        {"interfaces", collect_interfaces},
        {"routes", collect_routes},
        {"dns", collect_dns_servers},
        {"proxy", collect_proxy_settings},
        {"networkExtensions", collect_network_extensions},
        {"environment", collect_environment},
        {"service", collect_service_state},
        {"os-incidents", collect_os_incidents},
        {"modules", collect_modules},
        {"service-events", collect_service_events},
    }};
    std::vector<EvidenceSource> sources;
    // Each closure holds its own copy of the options, since a worker may call it after the
    // caller's options are gone.
    for (const auto& [name, collect] : table)
        sources.push_back(
            {name, [collect, options]() -> Result<nlohmann::json> { return collect(options); }});
    return sources;
}

// --- scheduling --------------------------------------------------------------------------------

std::shared_ptr<std::atomic<int>> active_collector_workers() {
    // Every caller gets the same counter, and shared ownership keeps it valid for a detached
    // worker that gives its slot back late.
    static const auto workers = std::make_shared<std::atomic<int>>(0);
    return workers;
}

namespace {

// The rows not yet taken, shared with workers that may outlive the collection.
struct CollectorQueue {
    std::mutex mutex;
    std::deque<EvidenceSource> rows;
};

// Results travel one way; a worker never waits for the collection to take them.
struct ResultChannel {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<std::string, nlohmann::json>> results;
    // Workers of this collection that can still post a result. Zero with no result waiting tells
    // the collecting thread that nothing more will come.
    int senders = 0;
};

// The deadline is checked only between rows: a collector already running is not interrupted, and
// its late result stays in the channel until the last owner lets go.
void run_source_with_deadline(std::shared_ptr<CollectorQueue> queue, Clock::time_point deadline,
                              std::shared_ptr<ResultChannel> channel,
                              std::shared_ptr<std::atomic<int>> workers) {
    while (Clock::now() < deadline) {
        EvidenceSource row;
        {
            // Held only while a row is taken, so that the other worker can fetch its own while
            // this one collects.
            std::lock_guard lock(queue->mutex);
            if (queue->rows.empty())
                break;
            row = std::move(queue->rows.front());
            queue->rows.pop_front();
        }
        Result<nlohmann::json> collected = row.collect();
        nlohmann::json result = collected.has_value()
                                    ? collected.release_value()
                                    : nlohmann::json::object({{"status", "unavailable"}});
        std::lock_guard lock(channel->mutex);
        channel->results.emplace_back(row.name, std::move(result));
        channel->ready.notify_all();
    }
    {
        // Lowered under the mutex that guards the results and after the last of them is posted, so
        // a reader who sees zero senders also sees every result.
        std::lock_guard lock(channel->mutex);
        --channel->senders;
        channel->ready.notify_all();
    }
    workers->fetch_sub(1);
}

// Takes a worker slot only while fewer than the cap are alive in the whole process.
bool claim_worker_slot(std::atomic<int>& workers) {
    // A failed exchange reloads current, so the cap is tested again on the fresh value. If two
    // threads both read 1, one makes it 2 and the other then sees 2 and gives up.
    int current = workers.load();
    while (current < max_collector_workers) {
        if (workers.compare_exchange_weak(current, current + 1))
            return true;
    }
    return false;
}

}  // namespace

CollectedSources collect_diagnostic_sources(const CollectionOptions& options) {
    auto queue = std::make_shared<CollectorQueue>();
    queue->rows.assign(options.sources.begin(), options.sources.end());
    auto channel = std::make_shared<ResultChannel>();
    const auto deadline = Clock::now() + options.deadline;

    // When other exports hold all slots, no worker starts here; the wait below then ends at once
    // and the sources are entered as "timeout".
    for (int attempt = 0; attempt < max_collector_workers; ++attempt) {
        if (!claim_worker_slot(*options.workers))
            continue;
        {
            std::lock_guard lock(channel->mutex);
            // Counted before the thread starts; otherwise the wait below could see no senders and
            // stop before the worker had begun.
            ++channel->senders;
        }
        const bool started = spawn_detached(
            "evidence-worker",
            [queue, deadline, channel, workers = options.workers] {
                run_source_with_deadline(queue, deadline, channel, workers);
            },
            IfNoThread::Report);
        // No worker will run to lower the two counts, so both are taken back here. A slot left
        // claimed would shrink the cap for the rest of the process.
        if (!started) {
            std::lock_guard lock(channel->mutex);
            --channel->senders;
            options.workers->fetch_sub(1);
        }
    }

    std::vector<std::pair<std::string, nlohmann::json>> arrived;
    {
        std::unique_lock lock(channel->mutex);
        while (arrived.size() < options.sources.size()) {
            // Results already queued are still taken after the deadline, because the condition is
            // then true and the wait returns at once.
            channel->ready.wait_until(
                lock, deadline, [&] { return !channel->results.empty() || channel->senders == 0; });
            // Still empty after the wait means that the deadline passed or that no worker is left.
            if (channel->results.empty())
                break;
            arrived.push_back(std::move(channel->results.front()));
            channel->results.pop_front();
        }
    }
    for (const EvidenceSource& source : options.sources) {
        const bool answered = std::any_of(arrived.begin(), arrived.end(),
                                          [&](const auto& r) { return r.first == source.name; });
        if (!answered)
            arrived.emplace_back(source.name, nlohmann::json::object({{"status", "timeout"}}));
    }

    CollectedSources sources;
    for (auto& [name, result] : arrived) {
        // The data is moved out into a file of its own, so the collection entry keeps only the
        // status, exit code and duration. Null data makes no file.
        nlohmann::json data = nullptr;
        if (result.is_object()) {
            auto found = result.find("data");
            if (found != result.end()) {
                data = std::move(*found);
                result.erase(found);
            }
        }
        sources.collection[name] = std::move(result);
        if (data.is_null())
            continue;
        std::string text = write_json_pretty(data);
        // A file this large would crowd out the journals; its collection entry still tells.
        if (text.size() <= collector_file_limit)
            sources.entries.push_back({name + ".json", std::move(text)});
    }

    // One time is taken for the bundle and the three journal reads. These run after the
    // collectors' wait and are not bound by its deadline.
    sources.now_ms = options.clock->unix_millis();
    auto folder = options.logs_folder ? options.logs_folder() : journal_logs_folder();
    if (folder) {
        collect_log_source(sources, "client", read_journal_directory(*folder, sources.now_ms));
        collect_log_source(sources, "startup",
                           read_journal_directory(*folder / "runtime", sources.now_ms));
        collect_log_source(
            sources, "incidents",
            read_journal_directory(*folder / "runtime" / "incidents", sources.now_ms));
    }
    // The service is not asked here, so its entry says so; the export adds the service's journal
    // later through complete_bundle.
    sources.collection["helper"] =
        nlohmann::json::object({{"reason", "helper_not_collected"}, {"status", "unavailable"}});
    return sources;
}

}  // namespace vpn::diagnostics
