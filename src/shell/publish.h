#pragma once

#include <array>
#include <chrono>
#include <cstdint>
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

// The tray's bookkeeping, one per application. Locks, in the order a publication takes them:
// `last_state_summary`; `last_revision` with `toggle_disconnects` and `applied_menu_texts` inside
// it, one after the other; then `traffic` and `applied` one after the other, never together.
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

// The one way a new state reaches the tray and the windows. Never on the main thread; several
// calls may overlap and order themselves by the state's revision. Absorbs every failure.
void publish_state(webview::App& app, const Json& state);

}  // namespace vpn::shell
