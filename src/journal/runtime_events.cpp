/*
 * Turns runtime and UI events into JSON records and offers them to the queue given to set_queue();
 * with no queue, or a refused push, the record is lost and the caller carries on. Only a flush
 * waits: it queues a numbered marker and polls until flushed_up_to_ reaches that number or time
 * runs out. Elapsed times count from set_start_instant(), which therefore has to come first. The
 * free functions forward to one sink shared by the whole process, and the panic hook records and
 * flushes through it too.
 */
#include "journal/runtime_events.h"

#include <thread>

namespace vpn {

using nlohmann::json;

namespace {
constexpr auto flush_poll_interval = std::chrono::milliseconds(2);
// Also bounds how long a panic is held up before the previous handler runs.
constexpr auto flush_give_up = std::chrono::milliseconds(250);
}  // namespace

RuntimeEventSink::RuntimeEventSink(WallClock& wall, MonotonicClock& monotonic)
    : wall_(wall), monotonic_(monotonic) {}

// The first call wins; later ones leave the instant alone.
void RuntimeEventSink::set_start_instant() {
    std::lock_guard lock(set_once_mutex_);
    if (start_set_.load()) {
        return;
    }
    start_ns_.store(monotonic_.now().count());
    // Stored after start_ns_ with release order, so a reader whose acquire load sees the flag also
    // sees the instant.
    start_set_.store(true, std::memory_order_release);
}

void RuntimeEventSink::set_queue(std::shared_ptr<RuntimeRecordQueue> queue) {
    slot_.set(std::move(queue));
}

// Gives 0 before the start instant is set or if the clock reads earlier than it. Part milliseconds
// are cut off: 2,999,999 ns gives 2.
std::uint64_t RuntimeEventSink::elapsed_ms() {
    if (!start_set_.load(std::memory_order_acquire)) {
        return 0;
    }
    std::int64_t now = monotonic_.now().count();
    std::int64_t start = start_ns_.load();
    return now < start ? 0 : static_cast<std::uint64_t>((now - start) / 1'000'000);
}

json RuntimeEventSink::build_record(std::string_view event, std::string_view stage) {
    json record = json::object();
    record["schemaVersion"] = 2;
    record["timestampMs"] = wall_.unix_millis();
    record["event"] = std::string(event);
    record["stage"] = std::string(stage);
    return record;
}

void RuntimeEventSink::record_runtime_event(std::string_view event, std::string_view stage,
                                            std::optional<std::int64_t> value) {
    RuntimeRecordQueue* target = queue();
    if (target == nullptr) {
        return;
    }
    json record = build_record(event, stage);
    // The member is written as null, not left out, when there is no value.
    record["value"] = value ? json(*value) : json(nullptr);
    if (!target->try_push(std::move(record))) {
        dropped_.fetch_add(1);
    }
}

void RuntimeEventSink::record_ui_event(std::string_view stage, std::string_view window_label) {
    // Every label other than "welcome" and "settings" shares slot 0.
    std::size_t slot = window_label == "welcome" ? 2 : window_label == "settings" ? 1 : 0;
    if (stage == "uiReady" || stage == "heartbeat") {
        std::uint64_t value = 1;
        if (start_set_.load(std::memory_order_acquire)) {
            std::int64_t now = monotonic_.now().count();
            std::int64_t start = start_ns_.load();
            if (now >= start) {
                // One is added so that a stored time is never 0: a heartbeat 1500 ms after the
                // start stores 1501, and one in the first millisecond stores 1.
                value = static_cast<std::uint64_t>((now - start) / 1'000'000) + 1;
            }
        }
        ui_slots_[slot].store(value);
    }
    // A heartbeat only refreshes its slot, while "uiReady" does that and is also recorded.
    if (stage == "heartbeat") {
        return;
    }
    record_runtime_event("uiEvent", stage, std::nullopt);
}

void RuntimeEventSink::record_ui_error(std::optional<std::string> asset,
                                       std::optional<std::uint32_t> line,
                                       std::optional<std::uint32_t> column) {
    RuntimeRecordQueue* target = queue();
    if (target == nullptr) {
        return;
    }
    json record = build_record("uiEvent", "jsError");
    record["asset"] = asset ? json(std::move(*asset)) : json(nullptr);
    record["line"] = line ? json(*line) : json(nullptr);
    record["column"] = column ? json(*column) : json(nullptr);
    (void)target->try_push(std::move(record));
}

// False covers both a missing queue and a refused push.
bool RuntimeEventSink::offer_prepared_record(json record) {
    RuntimeRecordQueue* target = queue();
    return target != nullptr && target->try_push(std::move(record));
}

void RuntimeEventSink::flush_runtime_journal() {
    std::uint64_t request = flush_requests_.fetch_add(1) + 1;
    RuntimeRecordQueue* target = queue();
    if (target == nullptr) {
        return;
    }
    json record = json::object();
    record["event"] = "flush";
    record["value"] = request;
    if (!target->try_push(std::move(record))) {
        return;
    }
    auto give_up_at = monotonic_.now() + flush_give_up;
    // Reaching a later number is enough: request 3 is also done once flushed_up_to_ reads 4. The
    // caller is not told whether the wait succeeded or gave up.
    while (flushed_up_to_.load() < request) {
        if (monotonic_.now() >= give_up_at) {
            return;
        }
        std::this_thread::sleep_for(flush_poll_interval);
    }
}

// Records and flushes before calling `previous`, which may not return. The message goes only to
// that handler, not into the record.
void RuntimeEventSink::record_panic(FatalHandler previous, const char* message) {
    record_runtime_event("panic", "panic", std::nullopt);
    flush_runtime_journal();
    if (previous != nullptr) {
        previous(message);
    }
}

RuntimeEventSink& runtime_event_sink() {
    // Leaked on purpose: producers on other threads may still call in during exit.
    static RuntimeEventSink* sink =
        new RuntimeEventSink(system_wall_clock(), system_monotonic_clock());
    return *sink;
}

void record_runtime_event(std::string_view event, std::string_view stage,
                          std::optional<std::int64_t> value) {
    runtime_event_sink().record_runtime_event(event, stage, value);
}

void record_ui_event(std::string_view stage, std::string_view window_label) {
    runtime_event_sink().record_ui_event(stage, window_label);
}

void record_ui_error(std::optional<std::string> asset, std::optional<std::uint32_t> line,
                     std::optional<std::uint32_t> column) {
    runtime_event_sink().record_ui_error(std::move(asset), line, column);
}

bool offer_prepared_runtime_record(json record) {
    return runtime_event_sink().offer_prepared_record(std::move(record));
}

void flush_runtime_journal() {
    runtime_event_sink().flush_runtime_journal();
}

namespace {
std::atomic<FatalHandler> g_previous_fatal_handler{nullptr};

void panic_hook(const char* message) {
    runtime_event_sink().record_panic(g_previous_fatal_handler.load(), message);
}
}  // namespace

void install_panic_hook() {
    static std::once_flag once;
    // Runs once because a second exchange would store panic_hook as its own previous handler, and
    // a panic would then call itself without end.
    std::call_once(once, [] { g_previous_fatal_handler.store(set_fatal_handler(&panic_hook)); });
}

}  // namespace vpn
