#include "base/unicode.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <limits>

#include "base/verify.h"

namespace vpn {

namespace {

// Reads one scalar value at `pos`; advances `pos` past it. Returns false on any ill-formed
// sequence.
bool next_code_point(std::string_view text, std::size_t& pos, char32_t& out) {
    const std::size_t length = utf8_sequence_length(text, pos);
    if (length == 0) {
        return false;
    }
    const auto lead = static_cast<std::uint8_t>(text[pos]);
    static constexpr std::uint8_t lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t value = lead & lead_mask[length];
    for (std::size_t i = 1; i < length; ++i) {
        value = (value << 6) | (static_cast<std::uint8_t>(text[pos + i]) & 0x3F);
    }
    out = value;
    pos += length;
    return true;
}

// Decodes the code point that ends just before `end`; `text` is known to be well-formed.
char32_t previous_code_point(std::string_view text, std::size_t& end) {
    std::size_t start = end - 1;
    while ((static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    std::size_t pos = start;
    char32_t value = 0;
    VPN_VERIFY(next_code_point(text, pos, value));
    end = start;
    return value;
}

bool is_well_formed(std::string_view text) {
    std::size_t pos = 0;
    char32_t ignored = 0;
    while (pos < text.size()) {
        if (!next_code_point(text, pos, ignored)) {
            return false;
        }
    }
    return true;
}

const UCaseMap* root_case_map() {
    // Immutable after creation and shared by every thread; deliberately never closed so that
    // no call can race with static destruction at exit.
    static const UCaseMap* map = [] {
        UErrorCode status = U_ZERO_ERROR;
        UCaseMap* created = ucasemap_open("", 0, &status);
        VPN_VERIFY(U_SUCCESS(status) && created != nullptr);
        return created;
    }();
    return map;
}

}  // namespace

Result<std::u32string> decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = 0;
        if (!next_code_point(text, pos, c)) {
            return codes::invalid_utf8;
        }
        out.push_back(c);
    }
    return out;
}

void append_utf8(char32_t c, std::string& out) {
    VPN_VERIFY(c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF));
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encode_utf8(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (char32_t c : code_points) {
        append_utf8(c, out);
    }
    return out;
}

std::string utf8_from_utf16(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char32_t unit = units[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            append_utf8(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00), out);
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            append_utf8(0xFFFD, out);
        } else {
            append_utf8(unit, out);
        }
    }
    return out;
}

std::u16string utf16_from_utf8(std::string_view text) {
    // The replacement leaves only well-formed text, so decoding cannot fail.
    const std::u32string code_points = decode_utf8(replace_invalid_utf8(text)).value();
    std::u16string out;
    out.reserve(code_points.size());
    for (char32_t c : code_points) {
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

bool is_unicode_white_space(char32_t code_point) {
    return code_point <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(code_point));
}

Result<std::string_view> trim_unicode_white_space(std::string_view text) {
    if (!is_well_formed(text)) {
        return codes::invalid_utf8;
    }
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        char32_t c = 0;
        next_code_point(text, next, c);
        if (!is_unicode_white_space(c)) {
            break;
        }
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t previous = end;
        if (!is_unicode_white_space(previous_code_point(text, previous))) {
            break;
        }
        end = previous;
    }
    return text.substr(begin, end - begin);
}

Result<std::string> to_lower_utf8(std::string_view text) {
    // ICU would quietly pass ill-formed bytes through; refuse them before it sees them.
    if (!is_well_formed(text)) {
        return codes::invalid_utf8;
    }
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 3)) {
        return codes::text_too_long;
    }
    const auto length = static_cast<int32_t>(text.size());
    // Lower-casing grows UTF-8 by at most half again ("İ", two bytes, becomes three); one retry
    // with the exact size covers anything else.
    std::string out(text.size() + text.size() / 2 + 4, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t written =
            ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<int32_t>(out.size()),
                                 text.data(), length, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(written), '\0');
            continue;
        }
        VPN_VERIFY(U_SUCCESS(status));
        out.resize(static_cast<std::size_t>(written));
        return out;
    }
    VPN_UNREACHABLE();
}

namespace {

// How many bytes from `at` follow the well-formed byte sequences of Unicode (Table 3-7): the
// whole sequence when it is complete, else the maximal prefix that could still have been one.
std::size_t utf8_valid_prefix(std::string_view text, std::size_t at, std::size_t& length) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead < 0x80) {
        length = 1;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // overlong
        high = lead == 0xED ? 0x9F : 0xBF;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;   // overlong
        high = lead == 0xF4 ? 0x8F : 0xBF;  // above U+10FFFF
    } else {
        length = 0;
        return 0;
    }
    std::size_t valid = 1;
    while (valid < length && at + valid < text.size()) {
        const std::uint8_t b = byte(at + valid);
        if (b < (valid == 1 ? low : 0x80) || b > (valid == 1 ? high : 0xBF)) {
            break;
        }
        ++valid;
    }
    return valid;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
    std::size_t length = 0;
    const std::size_t valid = utf8_valid_prefix(text, at, length);
    return length != 0 && valid == length ? length : 0;
}

std::string replace_invalid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // ASCII runs are copied whole: an ASCII byte is never part of a multi-byte sequence nor
        // of an ill-formed one, so mostly-ASCII text costs no per-byte decoding.
        std::size_t run_end = i;
        while (run_end < bytes.size() && static_cast<std::uint8_t>(bytes[run_end]) < 0x80) {
            ++run_end;
        }
        out.append(bytes.substr(i, run_end - i));
        i = run_end;
        if (i == bytes.size()) {
            break;
        }
        std::size_t length = 0;
        const std::size_t valid = utf8_valid_prefix(bytes, i, length);
        if (length != 0 && valid == length) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            // One U+FFFD for each maximal ill-formed subpart, as the Unicode standard recommends.
            out.append("\xEF\xBF\xBD");
            i += valid == 0 ? 1 : valid;
        }
    }
    return out;
}

}  // namespace vpn
