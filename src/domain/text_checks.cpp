/*
 * Walks the text one code point at a time and stops at the first fault; the check for system text
 * puts a length and a NUL test in front of that walk.
 */
#include "domain/text_checks.h"

#include <cstdint>

namespace vpn {

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<std::uint8_t>(text[i]);
        if (byte < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t code = 0;
        std::uint32_t minimum = 0;
        if ((byte & 0xE0) == 0xC0) {
            length = 2, code = byte & 0x1F, minimum = 0x80;
        } else if ((byte & 0xF0) == 0xE0) {
            length = 3, code = byte & 0x0F, minimum = 0x800;
        } else if ((byte & 0xF8) == 0xF0) {
            length = 4, code = byte & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        // Here i is below the size, so the subtraction can't wrap; a sequence cut off by the end
        // is refused before its bytes are read.
        if (text.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<std::uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        // C0 80 decodes to 0, under the two-byte minimum of 0x80, and ED A0 80 decodes to 0xD800,
        // a surrogate; both are refused.
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

bool is_valid_system_text(std::string_view text, std::size_t limit) {
    return text.size() < limit && text.find('\0') == std::string_view::npos && is_valid_utf8(text);
}

}  // namespace vpn
