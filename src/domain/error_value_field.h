#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vpn {

// Sets "error" to the text, or to JSON null when there is none; an existing "error" is replaced.
// Readers of these objects expect the key to be present either way.
void write_error_value_field(nlohmann::json& object, std::optional<std::string_view> text);

}  // namespace vpn
