#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vpn::testing {

// One integer as a reader may meet it: built in code from some C++ type, or read from text.
struct IntegerForm {
    std::string name;
    nlohmann::json value;
    // What an unsigned field reads it as; none when it must be refused.
    std::optional<std::uint64_t> as_unsigned;
};

// 0 and 1 built from int, int64_t and uint64_t; the texts "0", "1" and "-0" through the strict
// reader; and -1 built from an int.
std::vector<IntegerForm> integer_forms();

}  // namespace vpn::testing
