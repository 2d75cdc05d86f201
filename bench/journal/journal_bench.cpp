// Records per second through the runtime journal from several threads into a running writer, and
// through the host journal's record and flush, each beside a plain write(2) of the same lines
// ending in the same flush: the journals should cost little more than the write itself. The
// journals' producers never wait, so a burst beyond the queue is dropped ("burst" rows, whose
// "dropped" counter shows how much); the paced rows offer again when the queue is full, which
// measures the writer alone. Also: how soon the first record is on disk with 5 MiB of earlier
// runs in the folder, and how long reading 64 journal files back takes.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/random.h"
#include "journal/host_journal.h"
#include "journal/record_rules.h"
#include "journal/runtime_journal.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int events_per_thread = 2'000;

class FixedSampler : public vpn::ResourceSampler {
public:
    vpn::ResourceSample sample() override { return {1000, 2000, 30}; }
};

fs::path make_temp_folder() {
    std::string pattern = (fs::temp_directory_path() / "journal-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    return pattern;
}

// The lines of every journal file in `folder` whose name starts with `prefix`.
std::vector<std::string> journal_lines(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> lines;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind(prefix, 0) != 0) {
            continue;
        }
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The same lines through one write(2) each into a fresh file: the floor the journals stand on.
double plain_write_seconds(const fs::path& folder, const std::vector<std::string>& lines,
                           bool sync) {
    fs::path path = folder / "plain.jsonl";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::abort();
    }
    auto begin = std::chrono::steady_clock::now();
    for (const std::string& line : lines) {
        std::string text = line + "\n";
        if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            std::abort();
        }
    }
    if (sync && ::fsync(fd) != 0) {
        std::abort();
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ::close(fd);
    fs::remove(path);
    return seconds;
}

// A runtime writer on its own thread over a fresh queue, as the process starts it; the
// constructor returns once the writer has acknowledged its first record.
struct RunningWriter {
    explicit RunningWriter(const fs::path& folder)
        : sink(vpn::system_wall_clock(), vpn::system_monotonic_clock()),
          queue(std::make_shared<vpn::RuntimeRecordQueue>(vpn::journal_queue_capacity)),
          environment{sink, vpn::system_random(), sampler, 1, vpn::system_directory_lister()} {
        sink.set_start_instant();
        sink.set_queue(queue);
        std::promise<void> started;
        std::future<void> acknowledged = started.get_future();
        writer = std::thread(
            vpn::run_runtime_journal, queue, [&started] { started.set_value(); }, folder,
            environment);
        acknowledged.wait();
    }
    ~RunningWriter() {
        queue->close_writer();
        writer.join();
    }

    FixedSampler sampler;
    vpn::RuntimeEventSink sink;
    std::shared_ptr<vpn::RuntimeRecordQueue> queue;
    vpn::RuntimeJournalEnvironment environment;
    std::thread writer;
};

// How many times the floor's rate the measured rate is: the cost per line against the plain
// write's.
void report_rates(benchmark::State& state, double written, double seconds, double plain_seconds) {
    state.counters["written/s"] = benchmark::Counter(written, benchmark::Counter::kIsRate);
    state.counters["plain write(2) lines/s"] = written / plain_seconds;
    state.counters["x floor"] = seconds / plain_seconds;
}

// Several producer threads record into a running runtime writer; one iteration ends when the
// writer has answered a flush request, so everything accepted is on disk.
void BM_RuntimeJournal(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const bool paced = state.range(1) != 0;
    double written_total = 0;
    double seconds_total = 0;
    double dropped_total = 0;
    double plain_seconds = 0;
    for (auto _ : state) {
        fs::path folder = make_temp_folder();
        std::optional<RunningWriter> running(std::in_place, folder);
        vpn::RuntimeEventSink& sink = running->sink;

        auto begin = std::chrono::steady_clock::now();
        std::vector<std::thread> producers;
        for (int t = 0; t < threads; ++t) {
            producers.emplace_back([&sink, paced] {
                for (int i = 0; i < events_per_thread; ++i) {
                    if (!paced) {
                        sink.record_runtime_event("uiEvent", "uiReady", i);
                        continue;
                    }
                    nlohmann::json record = {
                        {"schemaVersion", 2},
                        {"timestampMs", vpn::system_wall_clock().unix_millis()},
                        {"event", "uiEvent"},
                        {"stage", "uiReady"},
                        {"value", i}};
                    while (!sink.offer_prepared_record(record)) {
                        std::this_thread::sleep_for(50us);
                    }
                }
            });
        }
        for (std::thread& producer : producers) {
            producer.join();
        }
        // The flush request itself may meet a full queue; ask again until it is answered.
        while (sink.flushed_up_to() < sink.flush_requests() || sink.flush_requests() == 0) {
            sink.flush_runtime_journal();
        }
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.SetIterationTime(seconds);

        running.reset();
        std::vector<std::string> lines = journal_lines(folder, "run-");
        // Less the writer's own "processStarted".
        double written = static_cast<double>(lines.size()) - 1;
        written_total += written;
        seconds_total += seconds;
        dropped_total += threads * events_per_thread - written;
        plain_seconds += plain_write_seconds(folder, lines, true);
        fs::remove_all(folder);
    }
    report_rates(state, written_total, seconds_total, plain_seconds);
    state.counters["dropped"] =
        benchmark::Counter(dropped_total, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RuntimeJournal)
    ->ArgNames({"threads", "paced"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The runtime writer's own cost per record, driven on this thread without a queue, beside the
// plain write(2) of the same lines. The records are built before the clock starts, as producers
// build them on their own threads; they are handed over one at a time (each pruned after it) or
// in bursts as the thread loop takes them from a full queue.
void BM_RuntimeWriterAlone(benchmark::State& state) {
    constexpr int records = 20'000;
    const auto burst_size = static_cast<std::size_t>(state.range(0));
    double written_total = 0;
    double seconds_total = 0;
    double plain_seconds = 0;
    for (auto _ : state) {
        fs::path folder = make_temp_folder();
        FixedSampler sampler;
        vpn::RuntimeEventSink sink(vpn::system_wall_clock(), vpn::system_monotonic_clock());
        sink.set_start_instant();
        vpn::RuntimeJournalEnvironment environment{sink, vpn::system_random(), sampler, 1,
                                                   vpn::system_directory_lister()};
        vpn::RuntimeJournalWriter writer(folder, environment, nullptr);
        if (writer.start().is_error()) {
            std::abort();
        }
        writer.process_pending();
        std::deque<nlohmann::json> prepared;
        for (int i = 0; i < records; ++i) {
            prepared.push_back({{"schemaVersion", 2},
                                {"timestampMs", vpn::system_wall_clock().unix_millis()},
                                {"event", "uiEvent"},
                                {"stage", "uiReady"},
                                {"value", i}});
        }
        auto begin = std::chrono::steady_clock::now();
        if (burst_size == 1) {
            for (nlohmann::json& record : prepared) {
                writer.handle(std::move(record));
            }
        } else {
            std::deque<nlohmann::json> burst;
            while (!prepared.empty()) {
                std::size_t take = std::min(burst_size, prepared.size());
                burst.assign(std::make_move_iterator(prepared.begin()),
                             std::make_move_iterator(prepared.begin() + take));
                prepared.erase(prepared.begin(), prepared.begin() + take);
                writer.handle_burst(burst);
            }
        }
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.SetIterationTime(seconds);
        writer.close();
        std::vector<std::string> lines = journal_lines(folder, "run-");
        lines.erase(lines.begin(), lines.begin() + 1);
        written_total += records;
        seconds_total += seconds;
        plain_seconds += plain_write_seconds(folder, lines, false);
        fs::remove_all(folder);
    }
    report_rates(state, written_total, seconds_total, plain_seconds);
}
BENCHMARK(BM_RuntimeWriterAlone)
    ->ArgName("burst")
    ->Arg(1)
    ->Arg(256)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One producer records into the host journal in batches of 200, flushing after each; a flush
// returns once everything queued before it is written or dropped.
void BM_HostJournal(benchmark::State& state) {
    constexpr int events = 2'000;
    constexpr int host_batch = 200;
    double written_total = 0;
    double seconds_total = 0;
    double dropped_total = 0;
    double plain_seconds = 0;
    fs::path root = make_temp_folder();
    int round = 0;
    for (auto _ : state) {
        fs::path folder = root / std::to_string(round++);
        // Each round gets its own writer on its own folder; the writers are never stopped, as in
        // the process, so they are left behind on purpose.
        auto* journal = new vpn::HostJournal(vpn::system_wall_clock(),
                                             vpn::system_monotonic_clock(), vpn::system_random());
        journal->spawn_writer(folder, "client");
        journal->flush();

        auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < events; ++i) {
            // The flush waits for the writer, which keeps each batch within the queue.
            if (i % host_batch == 0 && i != 0) {
                journal->flush();
            }
            vpn::HostEvent event;
            event.event = vpn::HostEventKind::operation_finished;
            event.timestamp_ms = vpn::system_wall_clock().unix_millis();
            event.action = "status";
            event.value = i;
            journal->record(std::move(event));
        }
        journal->flush();
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.SetIterationTime(seconds);

        std::vector<std::string> lines = journal_lines(folder, "vpnlog-");
        double written = 0;
        for (const std::string& line : lines) {
            written += line.find("\"event\":\"operationFinished\"") != std::string::npos ? 1 : 0;
        }
        written_total += written;
        seconds_total += seconds;
        dropped_total += events - written;
        plain_seconds += plain_write_seconds(folder, lines, false);
    }
    std::error_code ignored;  // a writer left behind may still be busy in its folder
    fs::remove_all(root, ignored);
    report_rates(state, written_total, seconds_total, plain_seconds);
    state.counters["dropped"] =
        benchmark::Counter(dropped_total, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_HostJournal)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

// Writes `bytes` of earlier runs into `folder`, in files of about 1 MiB of ordinary records, the
// last run left without its clean-exit record.
void write_earlier_runs(const fs::path& folder, std::size_t bytes) {
    const std::uint64_t now = vpn::system_wall_clock().unix_millis();
    std::size_t written = 0;
    for (int run = 0; written < bytes; ++run) {
        char id[37];
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", run);
        std::uint64_t at = now - 3'600'000 + static_cast<std::uint64_t>(run) * 60'000;
        std::string text;
        for (int sequence = 1; text.size() < 1'000'000; ++sequence) {
            nlohmann::json line = {{"schemaVersion", 2},   {"timestampMs", at},
                                   {"event", "uiEvent"},   {"stage", "uiReady"},
                                   {"runID", id},          {"sequence", sequence},
                                   {"component", "shell"}, {"elapsedMs", sequence}};
            text += line.dump() + "\n";
        }
        std::ofstream(folder / ("run-" + std::to_string(at) + "-" + id + ".jsonl")) << text;
        written += text.size();
    }
}

// From the writer's start to its first record on disk (the acknowledgement), with 5 MiB of
// earlier runs in the folder.
void BM_RuntimeJournalStart(benchmark::State& state) {
    for (auto _ : state) {
        fs::path folder = make_temp_folder();
        write_earlier_runs(folder, 5 * 1024 * 1024);
        auto begin = std::chrono::steady_clock::now();
        std::optional<RunningWriter> running(std::in_place, folder);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        running.reset();
        fs::remove_all(folder);
    }
}
BENCHMARK(BM_RuntimeJournalStart)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// Reading 64 small journal files back, as the export does.
void BM_ReadBack64Files(benchmark::State& state) {
    fs::path folder = make_temp_folder();
    const std::uint64_t now = vpn::system_wall_clock().unix_millis();
    for (int file = 0; file < 64; ++file) {
        char id[37];
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", file);
        std::uint64_t at = now - 600'000 + static_cast<std::uint64_t>(file) * 1'000;
        std::string text;
        for (int sequence = 1; sequence <= 20; ++sequence) {
            nlohmann::json line = {{"schemaVersion", 2}, {"timestampMs", at},
                                   {"event", "uiEvent"}, {"stage", "uiReady"},
                                   {"runID", id},        {"sequence", sequence}};
            text += line.dump() + "\n";
        }
        std::ofstream(folder / ("run-" + std::to_string(at) + "-" + id + ".jsonl")) << text;
    }
    for (auto _ : state) {
        vpn::LogSource source = vpn::read_journal_directory(folder, now + 1'000);
        if (!source.available || source.truncated) {
            state.SkipWithError("read-back incomplete");
            break;
        }
    }
    fs::remove_all(folder);
}
BENCHMARK(BM_ReadBack64Files)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
