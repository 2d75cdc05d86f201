#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/byte_order.h"

namespace vpn::testing {

// Little-endian fields of a ZIP archive's bytes, as the archive tests read its headers.
inline std::uint16_t u16(const std::string& b, std::size_t at) {
    return load_u16_le(
        std::span<const std::uint8_t, 2>(reinterpret_cast<const std::uint8_t*>(b.data() + at), 2));
}
inline std::uint32_t u32(const std::string& b, std::size_t at) {
    return load_u32_le(
        std::span<const std::uint8_t, 4>(reinterpret_cast<const std::uint8_t*>(b.data() + at), 4));
}

}  // namespace vpn::testing
