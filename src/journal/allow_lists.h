#pragma once

#include <array>
#include <span>
#include <string_view>

namespace vpn {

// The stage word of the "startupCheckpoint" record that marks the web-view framework as ready.
// The shell records it and the value list below admits it; both must use this constant.
inline constexpr std::string_view framework_ready_stage = "frameworkReady";

// Event names a diagnostic record may carry, in table order.
extern const std::array<std::string_view, 33> diagnostic_events;
// Words a string-valued record key may keep, in table order; any other string becomes "unknown".
extern const std::array<std::string_view, 202> diagnostic_values;

// Byte-exact membership tests.
bool is_diagnostic_event(std::string_view name);
bool is_diagnostic_value(std::string_view word);

// The list's own entry equal to `word`, else "unknown". The result always has static lifetime.
std::string_view lookup_diagnostic_value(std::string_view word);

}  // namespace vpn
