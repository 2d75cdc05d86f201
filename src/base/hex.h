#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vpn {

// The value of one hexadecimal digit in either case, or -1.
int hex_digit_value(char c);

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// An even number of hexadecimal digits in either case; anything else is none.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace vpn
