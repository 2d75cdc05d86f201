#include "shell/publish.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "journal/allow_lists.h"
#include "shell/quit_state.h"
#include "shell/services.h"
#include "shell/tray_icons.h"
#include "shell/windows.h"

namespace vpn::shell {

using webview::App;

namespace {

constexpr std::chrono::seconds traffic_window{6};
constexpr std::string_view product_title = "Талво VPN";
constexpr std::string_view speed_unknown = "↓ —  ↑ —";

const Json* member(const Json& state, std::string_view key) {
    if (!state.is_object())
        return nullptr;
    auto it = state.find(key);
    return it == state.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& state, std::string_view key) {
    const Json* value = member(state, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool is_true(const Json& state, std::string_view key) {
    const Json* value = member(state, key);
    return value && value->is_boolean() && value->get<bool>();
}

bool is_null_or_missing(const Json& state, std::string_view key) {
    const Json* value = member(state, key);
    return !value || value->is_null();
}

// Only whole non-negative numbers count; 5.0 is a fraction to the strict reader and so here.
std::optional<std::uint64_t> read_count(const Json& state, std::string_view key) {
    const Json* value = member(state, key);
    if (!value)
        return std::nullopt;
    return json_u64(*value);
}

std::string connection_key(const Json& state) {
    std::string key;
    for (std::string_view name : {"deviceID", "connectedSince", "appliedFilteringEnabled"}) {
        if (!key.empty())
            key += ':';
        const Json* value = member(state, name);
        key += value ? write_json_compact(*value) : "null";
    }
    return key;
}

// The speed line, after updating the stored sample with this state's counters.
std::optional<std::string> update_traffic(TrafficState& traffic, const Json& state,
                                          std::string_view phase, std::chrono::nanoseconds now) {
    if (phase != "connected" || !is_true(state, "statisticsAvailable")) {
        traffic = {};
        return std::nullopt;
    }
    auto revision = read_count(state, "revision");
    auto received = read_count(state, "receivedBytes");
    auto sent = read_count(state, "sentBytes");
    if (!revision || !received || !sent)
        return std::nullopt;

    TrafficSample observed{connection_key(state), *revision, *received, *sent, now};
    const auto& stored = traffic.sample;
    if (stored && stored->revision == observed.revision) {
        // The same state again: nothing new to measure.
    } else if (stored && stored->connection_key == observed.connection_key &&
               stored->received_bytes == observed.received_bytes &&
               stored->sent_bytes == observed.sent_bytes) {
        // The counters move only on the maintenance tick, and every other caller publishes in
        // between: keep the rates of the last change instead of reading a pause as 0 B/s. Only
        // when nothing moved for the whole window is the connection idle.
        if (get_fresh_traffic_sample(stored, now)) {
            traffic.sample->revision = observed.revision;
        } else {
            traffic.rates = TrafficRates{0, 0};
            traffic.sample = observed;
        }
    } else {
        traffic.rates = stored ? compute_traffic_rates(*stored, observed) : std::nullopt;
        traffic.sample = observed;
    }

    if (!is_true(state, "showTrafficSpeed"))
        return std::nullopt;
    if (get_fresh_traffic_sample(traffic.sample, now) && traffic.rates)
        return "↓ " + format_transfer_rate(traffic.rates->download) + "  ↑ " +
               format_transfer_rate(traffic.rates->upload);
    return std::string(speed_unknown);
}

// The icon, once built, lives as long as the application: after the first yes, asking again
// would cost every state a trip to the main thread.
bool tray_icon_exists(App& app, TrayState& tray) {
    if (tray.icon_built.load())
        return true;
    if (!app.has_tray(tray_id))
        return false;
    tray.icon_built.store(true);
    return true;
}

void present_tray(App& app, Services& services, TrayState& tray, const Json& state,
                  std::string_view phase, std::string_view status) {
    const std::string_view word = tray_state_word(state);
    const bool light = services.system_uses_light_theme && services.system_uses_light_theme();
    double scale = 1.0;
    // The scale alone: the whole monitor would ask the display server for its work area.
    if (auto primary = app.primary_monitor_scale())
        scale = *primary;
    const std::string key = tray_icon_key(word, light, scale);

    const auto now = services.monotonic_clock->now();
    auto speed = tray.traffic.with(
        [&](TrafficState& traffic) { return update_traffic(traffic, state, phase, now); });

    std::string tooltip = std::string(product_title) + " — " + std::string(status);
    if (speed)
        tooltip += " · " + *speed;

    tray.applied.with([&](AppliedTrayLook& applied) {
        if (key != applied.icon_key) {
            // The key is kept only once the picture is up, so a failure is retried next time.
            auto icon = load_tray_icon(word, light, scale);
            if (icon.has_value() && app.set_tray_icon(tray_id, icon.value()).has_value())
                applied.icon_key = key;
        }
        if (tooltip != applied.applied_tooltip) {
            (void)app.set_tray_tooltip(tray_id, tooltip);
            applied.applied_tooltip = tooltip;
        }
    });
}

std::uint64_t revision_of(const Json& state) {
    return read_count(state, "revision").value_or(0);
}

bool is_counter_key(std::string_view key) {
    return key == "revision" || key == "receivedBytes" || key == "sentBytes";
}

// Every window hears the state while it is visible, and while hidden when it differs beyond the
// counters from what that window last heard (so hidden pages still follow phases, errors and
// account changes). Never an older state than one already sent: the page would drop it.
void send_to_windows(App& app, TrayState& tray, const Json& state, std::uint64_t revision) {
    auto shared = std::make_shared<const Json>(state);
    // Before the choice, so a window shown meanwhile catches up with this state at the latest.
    tray.window_states.with([&](WindowStates& states) {
        if (!states.newest || revision_of(*states.newest) <= revision)
            states.newest = shared;
    });
    // With every window hidden, the poll's repeats need no trip to the main thread: a window
    // shown from now on catches up as it is shown.
    if (!app.any_window_shown()) {
        const auto windows = app.windows();
        const bool news = tray.window_states.with([&](WindowStates& states) {
            return std::any_of(windows.begin(), windows.end(), [&](const auto& window) {
                auto last = states.sent.find(window->label());
                return last == states.sent.end() || !last->second ||
                       (revision_of(*last->second) <= revision &&
                        differs_beyond_counters(*last->second, state));
            });
        });
        if (!news)
            return;
    }
    (void)app.emit_chosen("vpn-state", state, [&](webview::Window& window, bool visible) {
        return tray.window_states.with([&](WindowStates& states) {
            auto& last = states.sent[window.label()];
            if (last && (revision_of(*last) > revision ||
                         (!visible && !differs_beyond_counters(*last, state))))
                return false;
            last = shared;
            return true;
        });
    });
}

// Moves the onboarding record for a new phase; true when the onboarding window must open.
bool advance_onboarding(OnboardingRecord& record, const Json& state, const std::string& phase) {
    record.onboarding_complete = phase == "connected" && !is_true(state, "remoteUpdateRequired");
    if (phase == "signedOut" && record.last_phase != "signedOut" &&
        record.last_phase != "signingIn")
        record.stage = OnboardingStage::None;
    record.last_phase = phase;
    if (record.stage == OnboardingStage::Dismissed)
        return false;
    if (phase == "signedOut" || phase == "signingIn") {
        bool was_none = record.stage == OnboardingStage::None;
        record.stage = OnboardingStage::Active;
        return was_none;
    }
    if (phase == "setup" || phase == "access") {
        if (record.stage != OnboardingStage::None || is_true(state, "setupComplete"))
            return false;
        record.stage = OnboardingStage::Active;
        return true;
    }
    if (phase == "restarting" || phase == "uninstalled")
        record.stage = OnboardingStage::None;
    return false;
}

}  // namespace

TrayMenuTexts tray_menu_texts(std::string_view phase, bool russian) {
    TrayMenuTexts texts;
    if (phase == "connected")
        texts.status = russian ? "Подключено" : "Connected";
    else if (phase == "connecting")
        texts.status = russian ? "Подключение…" : "Connecting…";
    else
        texts.status = russian ? "Не подключено" : "Not connected";
    if (phase == "connecting" || phase == "connected")
        texts.toggle = russian ? "Отключить" : "Disconnect";
    else
        texts.toggle = russian ? "Подключить" : "Connect";
    texts.open = russian ? "Открыть Талво VPN" : "Open Талво VPN";
    texts.settings = russian ? "Настройки…" : "Settings…";
    texts.quit = russian ? "Завершить Талво VPN" : "Quit Талво VPN";
    return texts;
}

Json summarize_state(const Json& state) {
    Json summary = Json::object();
    const std::string* phase = string_member(state, "phase");
    summary["phase"] = std::string(phase ? lookup_diagnostic_value(*phase) : "unknown");
    if (is_null_or_missing(state, "error")) {
        summary["code"] = "none";
    } else {
        const std::string* error = string_member(state, "error");
        summary["code"] = std::string(error ? lookup_diagnostic_value(*error) : "unknown");
    }
    const Json* desired = member(state, "desiredConnected");
    summary["desiredConnected"] = desired && desired->is_boolean() ? *desired : Json(nullptr);
    return summary;
}

std::string_view tray_state_word(const Json& state) {
    if (is_true(state, "remoteUpdateRequired"))
        return "attention";
    const std::string* phase_value = string_member(state, "phase");
    const std::string_view phase = phase_value ? std::string_view(*phase_value) : "disconnected";
    if (phase == "setup" || phase == "access" || phase == "update")
        return "attention";
    if (phase == "disconnected") {
        const std::string* error = string_member(state, "error");
        return error && *error != "cancelled" ? "attention" : "off";
    }
    if (phase == "connected")
        return "on";
    if (phase == "signingIn" || phase == "connecting" || phase == "disconnecting" ||
        phase == "updating" || phase == "restarting")
        return "connecting";
    return "off";
}

std::string tray_icon_key(std::string_view word, bool light, double scale) {
    char digits[32];
    auto written = std::to_chars(digits, digits + sizeof digits, scale);
    return std::string(word) + (light ? "-true-" : "-false-") + std::string(digits, written.ptr);
}

std::string format_transfer_rate(double bytes_per_second) {
    double value = std::isfinite(bytes_per_second) && bytes_per_second > 0 ? bytes_per_second : 0;
    char digits[64];
    // to_chars, unlike printf, never takes the decimal comma of the user's locale.
    if (value < 1024) {
        auto written = std::to_chars(digits, digits + sizeof digits,
                                     static_cast<std::uint64_t>(std::llround(value)));
        return std::string(digits, written.ptr) + " B/s";
    }
    std::string_view unit = "KB/s";
    value /= 1024;
    if (value >= 1024) {
        value /= 1024;
        unit = "MB/s";
    }
    if (value >= 1024) {
        value /= 1024;
        unit = "GB/s";
    }
    auto written =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 1);
    return std::string(digits, written.ptr) + " " + std::string(unit);
}

std::optional<TrafficRates> compute_traffic_rates(const TrafficSample& stored,
                                                  const TrafficSample& observed) {
    const auto elapsed_ns =
        std::max(observed.taken_at - stored.taken_at, std::chrono::nanoseconds(0));
    const double elapsed = std::chrono::duration<double>(elapsed_ns).count();
    if (observed.connection_key != stored.connection_key || elapsed_ns.count() == 0 ||
        elapsed_ns > traffic_window || observed.received_bytes < stored.received_bytes ||
        observed.sent_bytes < stored.sent_bytes)
        return std::nullopt;
    return TrafficRates{double(observed.received_bytes - stored.received_bytes) / elapsed,
                        double(observed.sent_bytes - stored.sent_bytes) / elapsed};
}

std::optional<TrafficSample> get_fresh_traffic_sample(const std::optional<TrafficSample>& stored,
                                                      std::chrono::nanoseconds now) {
    if (!stored)
        return std::nullopt;
    // A clock that went backwards says nothing about age; the sample counts as fresh.
    if (now < stored->taken_at || now - stored->taken_at <= traffic_window)
        return stored;
    return std::nullopt;
}

bool differs_beyond_counters(const Json& previous, const Json& next) {
    if (!previous.is_object() || !next.is_object())
        return previous != next;
    // Both walk their keys in the same (sorted) order.
    auto a = previous.begin();
    auto b = next.begin();
    for (;;) {
        while (a != previous.end() && is_counter_key(a.key()))
            ++a;
        while (b != next.end() && is_counter_key(b.key()))
            ++b;
        if (a == previous.end() || b == next.end())
            return (a == previous.end()) != (b == next.end());
        if (a.key() != b.key() || *a != *b)
            return true;
        ++a;
        ++b;
    }
}

void send_newest_state(App& app, webview::Window& window) {
    auto newest = app.state<TrayState>().window_states.with(
        [&](WindowStates& states) -> std::shared_ptr<const Json> {
            if (!states.newest)
                return nullptr;
            auto& last = states.sent[window.label()];
            if (last && revision_of(*last) >= revision_of(*states.newest))
                return nullptr;
            last = states.newest;
            return last;
        });
    if (newest)
        (void)window.emit("vpn-state", *newest);
}

void publish_state(App& app, const Json& state) {
    auto& tray = app.state<TrayState>();
    auto& services = app.state<Services>();

    // Every state counts for the journal, stale ones included.
    Json summary = summarize_state(state);
    tray.last_state_summary.with([&](Json& last) {
        if (last == summary)
            return;
        last = summary;
        Json record = summary;
        record["event"] = "stateChanged";
        record["schemaVersion"] = 2;
        record["timestampMs"] = services.wall_clock->unix_millis();
        if (services.offer_runtime_record)
            (void)services.offer_runtime_record(std::move(record));
    });

    const auto revision = read_count(state, "revision");
    if (!revision)
        return;

    const std::string* phase_value = string_member(state, "phase");
    const std::string_view phase = phase_value ? std::string_view(*phase_value) : "disconnected";
    const std::string* language = string_member(state, "language");
    const TrayMenuTexts texts = tray_menu_texts(phase, language && *language == "ru");

    const bool current = tray.last_revision.with([&](std::uint64_t& last) {
        if (*revision < last)
            return false;
        last = *revision;
        tray.toggle_disconnects.set(phase == "connecting" || phase == "connected");
        const std::array<std::string_view, tray_menu_item_ids.size()> wanted = {
            texts.status, texts.toggle, texts.open, texts.settings, texts.quit};
        auto applied = tray.applied_menu_texts.get();
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            // A text is kept only once it is up, so a failure is retried by the next state.
            if (applied[i] != wanted[i] &&
                app.set_menu_text(tray_menu_item_ids[i], std::string(wanted[i])).has_value())
                applied[i] = wanted[i];
        }
        tray.applied_menu_texts.set(std::move(applied));
        return true;
    });
    if (!current)
        return;

    // Before the icon exists (a sign-in redirect at first start) only the windows hear of it.
    if (tray_icon_exists(app, tray))
        present_tray(app, services, tray, state, phase, texts.status);

    if (phase_value && *phase_value != "loading") {
        const bool open = app.state<Ui>().onboarding.with([&](OnboardingRecord& record) {
            return advance_onboarding(record, state, *phase_value);
        });
        if (open)
            show_surface(app, welcome_label);
    }

    send_to_windows(app, tray, state, *revision);

    if (phase_value && (*phase_value == "restarting" || *phase_value == "uninstalled") &&
        is_null_or_missing(state, "error")) {
        app.state<QuitState>().phase.store(QuitPhase::Exiting);
        (void)app.request_exit(0);
    }
}

}  // namespace vpn::shell
