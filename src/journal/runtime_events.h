#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/verify.h"
#include "journal/bounded_queue.h"
#include "journal/journal_limits.h"

namespace vpn {

using RuntimeRecordQueue = BoundedQueue<nlohmann::json>;

// The process-wide entry into the runtime journal: the record queue's sending end, the
// dropped-record counter, the start instant, the window response slots and the flush counters.
// One instance serves the process (runtime_event_sink()); tests build their own.
class RuntimeEventSink {
public:
    RuntimeEventSink(WallClock& wall, MonotonicClock& monotonic);

    // Set-once: later calls are ignored.
    void set_start_instant();
    void set_queue(std::shared_ptr<RuntimeRecordQueue> queue);

    void record_runtime_event(std::string_view event, std::string_view stage,
                              std::optional<std::int64_t> value);
    void record_ui_event(std::string_view stage, std::string_view window_label);
    void record_ui_error(std::optional<std::string> asset, std::optional<std::uint32_t> line,
                         std::optional<std::uint32_t> column);
    // Hands over a complete record ("ipcFinished", "stateChanged"); a refusal is not counted.
    bool offer_prepared_record(nlohmann::json record);
    // Asks the writer to flush and waits for it, at most 250 ms.
    void flush_runtime_journal();
    // The fatal-error hook's work: records "panic", waits for it to reach the disk (a broken
    // invariant ends the whole process, so a record left in the queue would be lost), then passes
    // the report on.
    void record_panic(FatalHandler previous, const char* message);

    // Writer side.
    std::uint64_t take_dropped_records() { return dropped_.exchange(0); }
    void add_dropped_records(std::uint64_t count) { dropped_.fetch_add(count); }
    std::uint64_t dropped_records() const { return dropped_.load(); }
    void set_flushed_up_to(std::uint64_t value) { flushed_up_to_.store(value); }
    std::uint64_t flushed_up_to() const { return flushed_up_to_.load(); }
    std::uint64_t flush_requests() const { return flush_requests_.load(); }
    std::uint64_t ui_slot(std::size_t index) const { return ui_slots_.at(index).load(); }
    // Milliseconds since the start instant; 0 when it is unset or the clock reads earlier.
    std::uint64_t elapsed_ms();

    WallClock& wall_clock() { return wall_; }
    MonotonicClock& monotonic_clock() { return monotonic_; }

private:
    nlohmann::json build_record(std::string_view event, std::string_view stage);
    RuntimeRecordQueue* queue() const { return slot_.get(); }

    WallClock& wall_;
    MonotonicClock& monotonic_;
    std::mutex set_once_mutex_;
    QueueSlot<nlohmann::json> slot_;
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<bool> start_set_{false};
    std::atomic<std::int64_t> start_ns_{0};
    std::array<std::atomic<std::uint64_t>, 3> ui_slots_{};
    std::atomic<std::uint64_t> flush_requests_{0};
    std::atomic<std::uint64_t> flushed_up_to_{0};
};

// The process's own sink, created on first use and never destroyed.
RuntimeEventSink& runtime_event_sink();

// Entries on the process's sink.
void record_runtime_event(std::string_view event, std::string_view stage,
                          std::optional<std::int64_t> value = std::nullopt);
void record_ui_event(std::string_view stage, std::string_view window_label);
void record_ui_error(std::optional<std::string> asset, std::optional<std::uint32_t> line,
                     std::optional<std::uint32_t> column);
bool offer_prepared_runtime_record(nlohmann::json record);
void flush_runtime_journal();

// Installs the fatal-error hook that records "panic" on the process's sink before passing on.
void install_panic_hook();

}  // namespace vpn
