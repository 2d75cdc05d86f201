/*
 * Converts UUIDs between text and 16 bytes and makes random ones. Parsing picks the form by length
 * alone, strips any wrapper, and hands the remaining 32 or 36 characters to one shared digit loop.
 * Formatting puts hyphens back by byte index, so its output parses to the same value.
 */
#include "base/uuid.h"

#include <algorithm>

#include "base/hex.h"

namespace vpn {

namespace {

bool is_hyphen_position(std::size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

// Writes to the 16-byte array without a bounds check, so callers must pass exactly 36 characters
// when hyphenated and 32 otherwise; both leave 32 digits, which also means no half-read byte
// remains at the end.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
    Uuid uuid;
    std::size_t out = 0;
    int high = -1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hyphenated && is_hyphen_position(i)) {
            if (text[i] != '-') {
                return std::nullopt;
            }
            continue;
        }
        int v = hex_digit_value(text[i]);
        if (v < 0) {
            return std::nullopt;
        }
        if (high < 0) {
            high = v;
        } else {
            // The first digit of a pair is the high nibble: "a7" gives (10 << 4) | 7 = 0xa7.
            uuid.bytes[out++] = static_cast<std::uint8_t>((high << 4) | v);
            high = -1;
        }
    }
    return uuid;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    constexpr std::string_view urn_prefix = "urn:uuid:";
    switch (text.size()) {
        case 36:
            return parse_digits(text, true);
        case 32:
            return parse_digits(text, false);
        case 38:
            if (text.front() != '{' || text.back() != '}') {
                return std::nullopt;
            }
            return parse_digits(text.substr(1, 36), true);
        case 45:
            // URN schemes and namespace identifiers are case-insensitive (RFC 8141).
            if (!equals_ignoring_ascii_case(text.substr(0, urn_prefix.size()), urn_prefix)) {
                return std::nullopt;
            }
            return parse_digits(text.substr(urn_prefix.size()), true);
        default:
            return std::nullopt;
    }
}

Result<Uuid> Uuid::generate_v4(RandomSource& random) {
    Uuid uuid;
    TRY(random.fill(uuid.bytes));
    // Overwrites the high nibble with version 4 and, below, the top two bits with variant 10: 0xff
    // becomes 0x4f and 0xbf.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0f) | 0x40);
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);
    return uuid;
}

std::string Uuid::to_string() const {
    constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Byte indices, not text positions: 4 bytes make 8 digits, so the first hyphen lands at
        // position 8.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

bool Uuid::is_nil() const {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace vpn
