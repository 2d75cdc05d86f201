/*
 * Builds a table that pairs JSON integers of different origin with the value an unsigned field
 * should read.
 */
#include "support/integer_forms.h"

#include "base/json_reader.h"

namespace vpn::testing {

std::vector<IntegerForm> integer_forms() {
    auto text = [](const char* t) { return read_json_detailed(t).release_value(); };
    // The library stores an int 1 as signed and a uint64_t 1 as unsigned, so a reader accepting
    // only one kind fails some rows.
    return {
        {"int 0", nlohmann::json(0), 0},
        {"int 1", nlohmann::json(1), 1},
        {"int64_t 0", nlohmann::json(std::int64_t{0}), 0},
        {"int64_t 1", nlohmann::json(std::int64_t{1}), 1},
        {"uint64_t 0", nlohmann::json(std::uint64_t{0}), 0},
        {"uint64_t 1", nlohmann::json(std::uint64_t{1}), 1},
        {"text 0", text("0"), 0},
        {"text 1", text("1"), 1},
        {"text -0", text("-0"), std::nullopt},
        {"int -1", nlohmann::json(-1), std::nullopt},
    };
}

}  // namespace vpn::testing
