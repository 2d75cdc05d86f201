#pragma once

#include <cstddef>
#include <string_view>

namespace vpn {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Text the system hands over as a NUL-terminated string: valid UTF-8 with no NUL inside and
// shorter than `limit` bytes, so the terminator falls within `limit`.
bool is_valid_system_text(std::string_view text, std::size_t limit);

}  // namespace vpn
