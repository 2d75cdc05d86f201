#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error_code.h"
#include "base/result.h"

namespace vpn {

namespace codes {
// Text that is not well-formed UTF-8. Internal: callers map it to the code of their operation.
inline constexpr ErrorCode invalid_utf8{"invalidUtf8"};
// Text beyond what ICU's 32-bit lengths can address.
inline constexpr ErrorCode text_too_long{"textTooLong"};
}  // namespace codes

// Decodes well-formed UTF-8 only: overlong forms, surrogates, code points above U+10FFFF and
// truncated sequences are refused rather than replaced, so no caller ever works on guessed text.
Result<std::u32string> decode_utf8(std::string_view text);

// Length of the well-formed UTF-8 sequence starting at `at`, or 0 when the bytes there are not one
// (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// The text with each maximal ill-formed subpart replaced by one U+FFFD.
std::string replace_invalid_utf8(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value. A surrogate or a value above U+10FFFF is a
// broken invariant: every char32_t here comes from decode_utf8 or from a constant.
void append_utf8(char32_t code_point, std::string& out);
std::string encode_utf8(std::u32string_view code_points);

// UTF-16 text as UTF-8, each unpaired surrogate replaced by U+FFFD.
std::string utf8_from_utf16(std::u16string_view units);
// UTF-8 text as UTF-16, each maximal ill-formed subpart replaced by U+FFFD.
std::u16string utf16_from_utf8(std::string_view text);

// The Unicode White_Space property (25 code points), not just the ASCII blanks.
bool is_unicode_white_space(char32_t code_point);

// Removes White_Space characters from both ends. The result is a view into `text`.
Result<std::string_view> trim_unicode_white_space(std::string_view text);

// Full lower-casing in the root locale: context-sensitive and length-changing mappings included
// ("İ" becomes "i" followed by U+0307, "ẞ" becomes "ß"), never the Turkish or Lithuanian rules.
Result<std::string> to_lower_utf8(std::string_view text);

}  // namespace vpn
