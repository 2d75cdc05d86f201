#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/locked.h"
#include "webview/app.h"

namespace vpn::shell {

using Json = nlohmann::json;

// Ids of the tray menu's items whose texts follow the state.
inline constexpr std::array<std::string_view, 5> tray_menu_item_ids = {"status", "toggle", "open",
                                                                       "settings", "quit"};

struct TrafficSample {
    // deviceID, connectedSince and appliedFilteringEnabled: a new key is a new tunnel connection.
    std::string connection_key;
    std::uint64_t revision = 0;
    std::uint64_t received_bytes = 0;
    std::uint64_t sent_bytes = 0;
    std::chrono::nanoseconds taken_at{0};
};

// Bytes per second.
struct TrafficRates {
    double download = 0;
    double upload = 0;
};

struct TrafficState {
    std::optional<TrafficSample> sample;
    std::optional<TrafficRates> rates;
};

struct AppliedTrayLook {
    std::string icon_key;
    std::string applied_tooltip;
};

// What the windows' pages were sent. A hidden window hears only the states its page would act
// on; the rest wait until it is shown.
struct WindowStates {
    // The published state with the highest revision; null before the first.
    std::shared_ptr<const Json> newest;
    // By window label: the last state sent to that window's page.
    std::map<std::string, std::shared_ptr<const Json>, std::less<>> sent;
};

// The publication's bookkeeping, one per application. Locks, in the order a publication takes
// them: `last_state_summary`; `last_revision` with `toggle_disconnects` and `applied_menu_texts`
// inside it, one after the other; then `traffic` and `applied` one after the other, never
// together; `window_states` alone, also on the main thread, never while waiting for it.
struct TrayState {
    // The summary of the last "stateChanged" record; null before the first.
    Locked<Json> last_state_summary;
    // Highest revision applied; held across the menu texts so that they follow revision order.
    Locked<std::uint64_t> last_revision;
    Locked<TrafficState> traffic;
    Locked<AppliedTrayLook> applied;
    // The texts the menu shows, in `tray_menu_item_ids` order; a text is set again only when it
    // differs, since each set waits for the main thread and the status poll repeats them.
    Locked<std::array<std::string, tray_menu_item_ids.size()>> applied_menu_texts;
    // Whether the menu's toggle now disconnects. The main thread reads it, so it is never held
    // while waiting for the main thread.
    Locked<bool> toggle_disconnects;
    Locked<WindowStates> window_states;
    // Whether the tray icon was seen built; it is never taken down.
    std::atomic<bool> icon_built{false};
};

struct TrayMenuTexts {
    std::string_view status;
    std::string_view toggle;
    std::string_view open;
    std::string_view settings;
    std::string_view quit;
};

// The menu texts for a phase, in Russian or English.
TrayMenuTexts tray_menu_texts(std::string_view phase, bool russian);

// {"code", "desiredConnected", "phase"} with only allow-listed words.
Json summarize_state(const Json& state);

// The tray's state word: "attention", "connecting", "on" or "off".
std::string_view tray_state_word(const Json& state);

// "<word>-<light>-<scale>", the scale in its shortest decimal form (on-false-1.5).
std::string tray_icon_key(std::string_view word, bool light, double scale);

// "512 B/s", "1.0 KB/s", "12.5 MB/s", up to GB/s.
std::string format_transfer_rate(double bytes_per_second);

// Rates against the stored sample when both belong to one connection, the time between them is
// above zero and at most 6 s, and neither counter went down.
std::optional<TrafficRates> compute_traffic_rates(const TrafficSample& stored,
                                                  const TrafficSample& observed);

// The stored sample while it is at most 6 s old (or the clock went backwards).
std::optional<TrafficSample> get_fresh_traffic_sample(const std::optional<TrafficSample>& stored,
                                                      std::chrono::nanoseconds now);

// Whether `next` differs from `previous` in more than "revision", "receivedBytes" and
// "sentBytes": a page shows those three in place, without rendering.
bool differs_beyond_counters(const Json& previous, const Json& next);

// Sends a window that is about to be shown the newest published state, unless its page was sent
// that one or a newer one already. Runs on the main thread (the Showing event).
void send_newest_state(webview::App& app, webview::Window& window);

// The one way a new state reaches the tray and the windows. Never on the main thread; several
// calls may overlap and order themselves by the state's revision. A visible window hears every
// state; a hidden one only a state that differs beyond the counters from the one it last heard.
// Absorbs every failure.
void publish_state(webview::App& app, const Json& state);

}  // namespace vpn::shell
