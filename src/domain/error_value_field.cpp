/*
 * Stores an optional error text in a JSON object under one key.
 */
#include "domain/error_value_field.h"

namespace vpn {

void write_error_value_field(nlohmann::json& object, std::optional<std::string_view> text) {
    object["error"] = text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace vpn
