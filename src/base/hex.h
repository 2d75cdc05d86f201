#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vpn {

// The value of one hexadecimal digit in either case, or -1. Inline: identifiers in every journal
// line are read through it.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// An even number of hexadecimal digits in either case; anything else is none.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace vpn
