/*
 * Builds and splits 16- and 32-bit unsigned integers with shifts alone, so results never depend on
 * the machine's memory layout. Each store function is the inverse of the load function of the same
 * width and order. The fixed-size spans carry the length in their type, so nothing is checked at
 * run time.
 */
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vpn {

// Fixed-width integers in a stated byte order, whatever the machine's own.

inline std::uint16_t load_u16_le(std::span<const std::uint8_t, 2> b) {
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
inline std::uint16_t load_u16_be(std::span<const std::uint8_t, 2> b) {
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}
inline std::uint32_t load_u32_le(std::span<const std::uint8_t, 4> b) {
    // Each byte is widened to unsigned 32 bits before shifting; as a promoted int, 0x80 << 24
    // would reach the sign bit. Bytes 01 02 00 00 give 0x0201.
    return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
           (std::uint32_t{b[3]} << 24);
}
inline std::uint32_t load_u32_be(std::span<const std::uint8_t, 4> b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

inline std::array<std::uint8_t, 2> store_u16_le(std::uint16_t n) {
    return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
}
inline std::array<std::uint8_t, 2> store_u16_be(std::uint16_t n) {
    return {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}
inline std::array<std::uint8_t, 4> store_u32_le(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
}
inline std::array<std::uint8_t, 4> store_u32_be(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

}  // namespace vpn
