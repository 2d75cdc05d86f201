/*
 * Converts text to and from the UTF-16LE bytes of a registry string value.
 */
#include "platform/registry.h"

#include "base/unicode.h"

namespace vpn {

std::vector<std::uint8_t> registry_string_bytes(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    // The NUL is stored too: "A" becomes 41 00 00 00, and empty text still takes two bytes.
    for (char16_t unit : utf16_from_utf8(text) + u'\0') {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

std::optional<std::string> registry_string_text(std::span<const std::uint8_t> bytes) {
    // Refusing odd sizes keeps bytes[i + 1] in range below.
    if (bytes.size() % 2 != 0) {
        return std::nullopt;
    }
    std::u16string units;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const auto unit = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
        if (unit == u'\0') {
            break;
        }
        units.push_back(unit);
    }
    return utf8_from_utf16(units);
}

}  // namespace vpn
