#include "journal/runtime_journal.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "base/json_reader.h"
#include "base/random.h"
#include "base/uuid.h"
#include "deployment_config.h"
#include "platform/folders.h"
#include "platform/processes.h"

namespace vpn {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t ring_capacity = 256;
constexpr std::int64_t clock_jump_ms = 5'001;
constexpr auto incident_quiet = std::chrono::seconds(60);
constexpr std::uint64_t prune_total_bytes = 5'242'880;
constexpr auto heartbeat_interval = std::chrono::seconds(60);
constexpr auto acknowledgement_wait = std::chrono::milliseconds(250);

std::string key_text(const json& record, const char* key) {
    auto found = record.find(key);
    return found == record.end() ? "null" : to_compact_json(*found);
}

bool string_is(const json& record, const char* key, std::string_view word) {
    auto found = record.find(key);
    return found != record.end() && found->is_string() && found->get_ref<const std::string&>() == word;
}

// (a - b) - (c - d) on unsigned inputs without overflow, clamped to the signed 64-bit range.
std::int64_t clock_drift(std::uint64_t wall, std::uint64_t last_wall, std::uint64_t elapsed,
                         std::uint64_t last_elapsed) {
    __extension__ using Wide = __int128;
    Wide drift = (static_cast<Wide>(wall) - last_wall) - (static_cast<Wide>(elapsed) - last_elapsed);
    constexpr Wide low = std::numeric_limits<std::int64_t>::min();
    constexpr Wide high = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::clamp(drift, low, high));
}

std::optional<std::uint64_t> read_status_kib(const std::string& status, std::string_view key) {
    std::size_t at = status.find(key);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const char* start = status.c_str() + at + key.size();
    char* end = nullptr;
    unsigned long long kib = std::strtoull(start, &end, 10);
    if (end == start) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(kib) * 1024;
}

class ProcResourceSampler final : public ResourceSampler {
public:
    ResourceSample sample() override {
        ResourceSample out;
        std::ifstream file("/proc/self/status");
        std::string status((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        auto rss = read_status_kib(status, "VmRSS:");
        auto peak = read_status_kib(status, "VmHWM:");
        // Both or neither, as the memory query either answers or fails.
        if (rss && peak) {
            out.rss_bytes = rss;
            out.peak_rss_bytes = peak;
        }
        std::error_code error;
        std::uint32_t count = 0;
        for (auto it = fs::directory_iterator("/proc/self/fd", error);
             !error && it != fs::directory_iterator(); it.increment(error)) {
            ++count;
        }
        if (!error) {
            out.handle_count = count;
        }
        return out;
    }
};

}  // namespace

ResourceSampler& system_resource_sampler() {
    static ProcResourceSampler* sampler = new ProcResourceSampler();
    return *sampler;
}

RuntimeJournalWriter::RuntimeJournalWriter(fs::path folder, RuntimeJournalEnvironment environment,
                                           std::function<void()> acknowledge)
    : folder_(std::move(folder)), env_(environment), acknowledge_(std::move(acknowledge)) {}

std::string RuntimeJournalWriter::fresh_uuid() {
    Result<Uuid> id = Uuid::generate_v4(env_.random);
    // Without random bytes the name would collide with nothing useful; a nil id still makes a
    // valid, distinct-enough name because files are always created new.
    return id.has_value() ? id.value().to_string() : Uuid{}.to_string();
}

Result<void> RuntimeJournalWriter::start() {
    if (!existing_components_are_link_free(folder_)) {
        return codes::storage_unavailable;
    }
    std::error_code ignored;
    fs::create_directories(folder_, ignored);
    if (!is_plain_directory_chain(folder_)) {
        return codes::storage_unavailable;
    }
    run_id_ = TRY(Uuid::generate_v4(env_.random)).to_string();
    WallClock& wall = env_.sink.wall_clock();
    run_start_ms_ = wall.unix_millis();

    // Each earlier run's last record, and the runs already reported by an earlier start.
    std::map<std::string, json> last_by_run;
    std::set<std::string> reported;
    LogSource earlier = read_journal_directory(folder_, run_start_ms_, env_.lister,
                                               env_.sink.monotonic_clock());
    for (std::string_view line : split_journal_lines(earlier.jsonl)) {
        std::optional<json> record = parse_json_text(line);
        if (!record || !record->is_object()) {
            continue;
        }
        auto run_id = record->find("runID");
        if (run_id != record->end() && run_id->is_string()) {
            last_by_run[run_id->get<std::string>()] = *record;
        }
        auto session = record->find("session");
        if (string_is(*record, "event", "previousRunIncomplete") && session != record->end() &&
            session->is_string()) {
            reported.insert(session->get<std::string>());
        }
    }

    current_path_ = folder_ / ("run-" + std::to_string(run_start_ms_) + "-" + run_id_ + ".jsonl");
    current_ = TRY(AppendFile::create_new(current_path_));
    current_bytes_ = 0;
    current_opened_ms_ = run_start_ms_;

    last_incident_instant_ = env_.sink.monotonic_clock().now() - incident_quiet;
    last_incident_key_.reset();
    record_count_ = 0;
    last_wall_ms_ = run_start_ms_;
    last_elapsed_ms_ = 0;

    json started = json::object();
    started["schemaVersion"] = 2;
    started["timestampMs"] = run_start_ms_;
    started["event"] = "processStarted";
    started["stage"] = "earlyEntry";
    pending_.push_back(std::move(started));
    for (const auto& [run_id, last] : last_by_run) {
        if (string_is(last, "event", "processStopped") || reported.contains(run_id)) {
            continue;
        }
        json incomplete = json::object();
        incomplete["schemaVersion"] = 2;
        incomplete["timestampMs"] = run_start_ms_;
        incomplete["event"] = "previousRunIncomplete";
        incomplete["stage"] = "priorRunWithoutCleanMarker";
        incomplete["session"] = run_id;
        pending_.push_back(std::move(incomplete));
    }
    return ok();
}

void RuntimeJournalWriter::process_pending() {
    while (!pending_.empty()) {
        json next = std::move(pending_.front());
        pending_.pop_front();
        process(std::move(next));
    }
}

void RuntimeJournalWriter::handle(json record) {
    process(std::move(record));
    process_pending();
}

void RuntimeJournalWriter::handle_idle_timeout() {
    json heartbeat = json::object();
    heartbeat["schemaVersion"] = 2;
    heartbeat["timestampMs"] = env_.sink.wall_clock().unix_millis();
    heartbeat["event"] = "heartbeat";
    handle(std::move(heartbeat));
}

void RuntimeJournalWriter::close() { current_.close(); }

void RuntimeJournalWriter::stamp(json& record, std::uint64_t sequence) {
    std::uint64_t elapsed = env_.sink.elapsed_ms();
    std::uint64_t wall = env_.sink.wall_clock().unix_millis();
    std::int64_t drift = clock_drift(wall, last_wall_ms_, elapsed, last_elapsed_ms_);
    if (sequence >= 2 && (drift >= clock_jump_ms || drift <= -clock_jump_ms)) {
        json changed = json::object();
        changed["schemaVersion"] = 2;
        changed["timestampMs"] = wall;
        changed["event"] = "clockChanged";
        changed["value"] = drift;
        pending_.push_back(std::move(changed));
    }
    last_wall_ms_ = wall;

    record["component"] = "shell";
    record["runID"] = run_id_;
    record["processID"] = env_.process_id;
    record["version"] = std::string(deployment::app_version);
    record["sequence"] = sequence;
    record["elapsedMs"] = elapsed;
    static constexpr const char* age_keys[] = {"mainResponseAgeMs", "settingsResponseAgeMs",
                                               "welcomeResponseAgeMs"};
    for (std::size_t slot = 0; slot < 3; ++slot) {
        std::uint64_t reported = env_.sink.ui_slot(slot);
        if (reported != 0) {
            std::uint64_t at = reported - 1;
            record[age_keys[slot]] = elapsed >= at ? elapsed - at : 0;
        }
    }
    record["droppedRecords"] = env_.sink.take_dropped_records();
    if (string_is(record, "event", "processStarted") || string_is(record, "event", "heartbeat")) {
        ResourceSample sample = env_.sampler.sample();
        if (sample.rss_bytes && sample.peak_rss_bytes) {
            record["rssBytes"] = *sample.rss_bytes;
            record["peakRssBytes"] = *sample.peak_rss_bytes;
        }
        if (sample.handle_count) {
            record["handleCount"] = *sample.handle_count;
        }
    }
    last_elapsed_ms_ = elapsed;
}

void RuntimeJournalWriter::process(json record) {
    if (record.is_object() && string_is(record, "event", "flush")) {
        (void)current_.sync();
        auto value = record.find("value");
        env_.sink.set_flushed_up_to(value != record.end() ? json_u64(*value).value_or(0) : 0);
        return;
    }
    std::uint64_t sequence = ++record_count_;
    if (!record.is_object()) {
        return;
    }
    stamp(record, sequence);
    std::optional<json> normalised = normalize_diagnostic_record(record);
    if (!normalised) {
        return;
    }
    std::string line = to_compact_json(*normalised);
    line += '\n';
    std::uint64_t wall = last_wall_ms_;
    if (write_line(line, sequence, wall)) {
        line.pop_back();
        ring_.push_back(std::move(line));
        if (ring_.size() > ring_capacity) {
            ring_.pop_front();
        }
        if (!check_incident(*normalised, wall)) {
            return;
        }
    }
    if (string_is(*normalised, "event", "processStopped")) {
        (void)current_.sync();
    }
    prune_runtime_journal(folder_, runtime_journal_file_limit, current_path_, wall, env_.lister);
    prune_runtime_journal(incident_folder(), incident_file_limit, std::nullopt, wall, env_.lister);
}

bool RuntimeJournalWriter::write_line(const std::string& line, std::uint64_t sequence,
                                      std::uint64_t wall) {
    const std::uint64_t n = line.size();
    bool fits = current_bytes_ + n <= journal_rotation_bytes && wall >= current_opened_ms_ &&
                wall - current_opened_ms_ < journal_rotation_age_ms;
    if (!fits) {
        fs::path next = folder_ / ("run-" + std::to_string(wall) + "-" + run_id_ + "-" +
                                   fresh_uuid() + ".jsonl");
        Result<AppendFile> opened = AppendFile::create_new(next);
        if (opened.is_error()) {
            env_.sink.add_dropped_records(1);
            return false;
        }
        current_ = std::move(opened.value());
        current_path_ = std::move(next);
        current_bytes_ = 0;
        current_opened_ms_ = wall;
    }
    if (current_.write_all(line).is_error()) {
        env_.sink.add_dropped_records(1);
        return true;
    }
    current_bytes_ += n;
    if (sequence == 1) {
        (void)current_.sync();
        if (acknowledge_) {
            acknowledge_();
            acknowledge_ = nullptr;
        }
    }
    return true;
}

bool RuntimeJournalWriter::check_incident(const json& record, std::uint64_t wall) {
    const bool state_changed = string_is(record, "event", "stateChanged");
    if (state_changed && string_is(record, "code", "none")) {
        last_incident_key_.reset();
    }
    bool incident =
        (string_is(record, "event", "ipcFinished") && string_is(record, "outcome", "failed")) ||
        (state_changed && !string_is(record, "code", "none")) ||
        string_is(record, "event", "previousRunIncomplete") || string_is(record, "event", "panic") ||
        (string_is(record, "event", "uiEvent") &&
         (string_is(record, "stage", "uiContentTerminated") ||
          string_is(record, "stage", "unhandledRejection") ||
          string_is(record, "stage", "jsError")));
    if (!incident) {
        return true;
    }
    std::string key = key_text(record, "event") + ":" + key_text(record, "stage") + ":" +
                      key_text(record, "action") + ":" + key_text(record, "code") + ":" +
                      key_text(record, "session");
    if (last_incident_key_ == key) {
        return true;
    }
    auto now = env_.sink.monotonic_clock().now();
    if (now - last_incident_instant_ < incident_quiet) {
        return true;
    }
    fs::path folder = incident_folder();
    std::error_code ignored;
    fs::create_directory(folder, ignored);
    if (!is_plain_directory_chain(folder)) {
        return false;
    }
    Result<AppendFile> file = AppendFile::create_new(
        folder / ("incident-" + std::to_string(wall) + "-" + fresh_uuid() + ".jsonl"));
    if (file.has_value()) {
        std::string text;
        for (const std::string& line : ring_) {
            text += line;
            text += '\n';
        }
        (void)file.value().write_all(text);
        file.value().close();
        prune_runtime_journal(folder, incident_file_limit, std::nullopt, wall, env_.lister);
    }
    last_incident_key_ = std::move(key);
    last_incident_instant_ = now;
    return true;
}

void prune_runtime_journal(const fs::path& folder, std::size_t limit,
                           const std::optional<fs::path>& current, std::uint64_t now_ms,
                           DirectoryLister& lister) {
    if (!is_plain_directory_chain(folder)) {
        return;
    }
    Result<std::vector<std::string>> listing = lister.list(
        folder,
        [](std::string_view name) {
            return !name.starts_with("vpnlog-") && parse_journal_file_name(name).has_value();
        },
        journal_max_listed_names);
    if (listing.is_error()) {
        return;
    }
    std::vector<std::string> names = std::move(listing.value());
    auto is_current = [&](const std::string& name) { return current && folder / name == *current; };
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        bool a_current = is_current(a);
        bool b_current = is_current(b);
        if (a_current != b_current) {
            return b_current;
        }
        return a < b;
    });
    std::uint64_t total = 0;
    std::size_t index = 0;
    for (auto name = names.rbegin(); name != names.rend(); ++name, ++index) {
        fs::path path = folder / *name;
        std::optional<EntryInfo> info = stat_no_follow(path);
        if (!info || !info->is_regular) {
            continue;
        }
        std::uint64_t time = parse_journal_file_name(*name).value_or(now_ms);
        total += info->size;
        if (is_current(*name)) {
            continue;
        }
        bool too_old = now_ms > time && now_ms - time > journal_window_ms;
        if (index >= limit || total > prune_total_bytes || too_old) {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    }
}

void run_runtime_journal(std::shared_ptr<RuntimeRecordQueue> queue,
                         std::function<void()> acknowledge, fs::path folder,
                         RuntimeJournalEnvironment environment) {
    RuntimeJournalWriter writer(std::move(folder), environment, std::move(acknowledge));
    if (writer.start().is_error()) {
        queue->close_reader();
        return;
    }
    while (true) {
        writer.process_pending();
        json record;
        auto deadline = std::chrono::steady_clock::now() + heartbeat_interval;
        switch (queue->pop_until(deadline, record)) {
        case RuntimeRecordQueue::PopStatus::item:
            writer.handle(std::move(record));
            break;
        case RuntimeRecordQueue::PopStatus::timeout:
            writer.handle_idle_timeout();
            break;
        case RuntimeRecordQueue::PopStatus::closed:
            writer.close();
            return;
        }
    }
}

Result<void> start_runtime_journal(const fs::path& runtime_folder,
                                   RuntimeJournalEnvironment environment) {
    environment.sink.set_start_instant();
    auto queue = std::make_shared<RuntimeRecordQueue>(journal_queue_capacity);
    environment.sink.set_queue(queue);
    // The promise lives with the writer: when the writer gives up it is destroyed, which ends the
    // wait below at once.
    auto promise = std::make_shared<std::promise<void>>();
    std::future<void> acknowledged = promise->get_future();
    auto acknowledge = [promise]() mutable {
        if (promise) {
            promise->set_value();
            promise.reset();
        }
    };
    try {
        std::thread([queue, acknowledge = std::move(acknowledge), runtime_folder,
                     environment]() mutable {
            run_runtime_journal(queue, std::move(acknowledge), runtime_folder, environment);
        }).detach();
    } catch (const std::system_error&) {
        queue->close_reader();
        return codes::unavailable;
    }
    promise.reset();
    if (acknowledged.wait_for(acknowledgement_wait) != std::future_status::ready) {
        return codes::unavailable;
    }
    try {
        acknowledged.get();
    } catch (const std::future_error&) {
        // The writer gave up before its first record.
        return codes::storage_unavailable;
    }
    return ok();
}

void start_runtime_journal(const fs::path& runtime_folder) {
    RuntimeJournalEnvironment environment{runtime_event_sink(), system_random(),
                                          system_resource_sampler(),
                                          current_process_id(),
                                          system_directory_lister()};
    (void)start_runtime_journal(runtime_folder, environment);
    install_panic_hook();
}

std::optional<fs::path> journal_logs_folder() {
    // LOCALAPPDATA when set, otherwise the LocalAppData folder, so both journals share one root.
    fs::path root;
    if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr && *local != '\0') {
        root = local;
    } else {
        Result<std::string> folder = system_known_folders().path(KnownFolder::LocalAppData);
        if (folder.is_error() || folder.value().empty()) {
            return std::nullopt;
        }
        root = folder.value();
    }
    return root / "TalvoVPN" / "logs";
}

}  // namespace vpn
