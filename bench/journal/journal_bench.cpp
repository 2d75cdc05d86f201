// Records per second through the runtime journal from several threads into a running writer, and
// through the host journal's record and flush, each beside a plain write(2) of the same lines:
// the journals should cost little more than the write itself. Producers never wait, so when they
// outpace the writer the surplus is dropped; the "dropped" counter shows how much.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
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
double plain_write_seconds(const fs::path& folder, const std::vector<std::string>& lines) {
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
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ::close(fd);
    fs::remove(path);
    return seconds;
}

// Several producer threads record into a running runtime writer; one iteration ends when the
// writer has answered a flush request, so everything accepted is on disk.
void BM_RuntimeJournal(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    double written_total = 0;
    double dropped_total = 0;
    double plain_seconds = 0;
    for (auto _ : state) {
        fs::path folder = make_temp_folder();
        FixedSampler sampler;
        vpn::RuntimeEventSink sink(vpn::system_wall_clock(), vpn::system_monotonic_clock());
        sink.set_start_instant();
        auto queue = std::make_shared<vpn::RuntimeRecordQueue>(vpn::journal_queue_capacity);
        sink.set_queue(queue);
        vpn::RuntimeJournalEnvironment environment{sink, vpn::system_random(), sampler, 1,
                                                   vpn::system_directory_lister()};
        std::promise<void> started;
        std::future<void> acknowledged = started.get_future();
        std::thread writer(
            vpn::run_runtime_journal, queue, [&started] { started.set_value(); }, folder,
            environment);
        acknowledged.wait();

        auto begin = std::chrono::steady_clock::now();
        std::vector<std::thread> producers;
        for (int t = 0; t < threads; ++t) {
            producers.emplace_back([&sink] {
                for (int i = 0; i < events_per_thread; ++i) {
                    sink.record_runtime_event("uiEvent", "uiReady", i);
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

        queue->close_writer();
        writer.join();
        std::vector<std::string> lines = journal_lines(folder, "run-");
        // Less the writer's own "processStarted".
        double written = static_cast<double>(lines.size()) - 1;
        written_total += written;
        dropped_total += threads * events_per_thread - written;
        plain_seconds += plain_write_seconds(folder, lines);
        fs::remove_all(folder);
    }
    state.counters["written/s"] = benchmark::Counter(written_total, benchmark::Counter::kIsRate);
    state.counters["dropped"] =
        benchmark::Counter(dropped_total, benchmark::Counter::kAvgIterations);
    state.counters["plain write(2) lines/s"] = written_total / plain_seconds;
}
BENCHMARK(BM_RuntimeJournal)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One producer records into the host journal and flushes; the flush returns once everything
// queued before it is written or dropped.
void BM_HostJournal(benchmark::State& state) {
    constexpr int events = 2'000;
    double written_total = 0;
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
        dropped_total += events - written;
        plain_seconds += plain_write_seconds(folder, lines);
    }
    std::error_code ignored;  // a writer left behind may still be busy in its folder
    fs::remove_all(root, ignored);
    state.counters["written/s"] = benchmark::Counter(written_total, benchmark::Counter::kIsRate);
    state.counters["dropped"] =
        benchmark::Counter(dropped_total, benchmark::Counter::kAvgIterations);
    state.counters["plain write(2) lines/s"] = written_total / plain_seconds;
}
BENCHMARK(BM_HostJournal)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
