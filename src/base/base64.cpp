/*
 * Converts bytes to and from base64 in the standard padded form and the URL form without padding.
 * Both share one encoder and one strict decoder, differing only in alphabet and padding. Decoding
 * reports malformed text as nullopt and never returns a partial result.
 */
#include "base/base64.h"

#include <array>

namespace vpn {

namespace {

constexpr char standard_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char url_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Symbol values run from 0 to 63, so 0xff cannot be mistaken for one.
constexpr std::uint8_t invalid = 0xff;

using DecodeTable = std::array<std::uint8_t, 256>;

// Has an entry for each of the 256 byte values, so a lookup needs no range check.
constexpr DecodeTable make_table(const char* alphabet) {
    DecodeTable table{};
    table.fill(invalid);
    for (std::uint8_t i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = i;
    }
    return table;
}

constexpr DecodeTable standard_table = make_table(standard_alphabet);
constexpr DecodeTable url_table = make_table(url_alphabet);

std::string encode(std::span<const std::uint8_t> bytes, const char* alphabet, bool pad) {
    std::string out;
    // Exact for padded output: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. Unpadded output may be
    // up to two shorter.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Adding to `i` avoids `size() - 3`, which would wrap around for inputs shorter than three
    // bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    std::size_t rest = bytes.size() - i;
    // Eight bits need two symbols, the second filled up with four zero bits: "M" becomes "TQ==".
    if (rest == 1) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (pad) {
            out.append("==");
        }
    } else if (rest == 2) {
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        if (pad) {
            out.push_back('=');
        }
    }
    return out;
}

// Decodes `symbols` (no padding left in it) strictly: every character in the table, a length
// that is not 1 mod 4, and zero bits where the last symbol carries no data. Any unused bit set
// would let two texts decode to the same bytes, which the canonical form forbids.
template <typename Bytes>
std::optional<Bytes> decode_symbols(std::string_view symbols, const DecodeTable& table) {
    // One leftover symbol carries six bits, too few for a byte.
    if (symbols.size() % 4 == 1) {
        return std::nullopt;
    }
    Bytes out;
    out.reserve(symbols.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : symbols) {
        std::uint8_t v = table[static_cast<unsigned char>(c)];
        if (v == invalid) {
            return std::nullopt;
        }
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            // Keeps only the bits not yet written, so the accumulator never exceeds twelve bits.
            acc &= (1u << bits) - 1;
        }
    }
    // "TQ" leaves 0 and decodes to "M"; "TR" leaves 1 and is refused.
    if (acc != 0) {
        return std::nullopt;
    }
    return out;
}

template <typename Bytes>
std::optional<Bytes> decode_standard(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    // The size test keeps empty text in bounds; it decodes to an empty value, not nullopt.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    // A third "=" (or one in the middle) is outside the alphabet and is refused below.
    return decode_symbols<Bytes>(text.substr(0, text.size() - padding), standard_table);
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    return encode(bytes, standard_alphabet, true);
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    return decode_standard<std::vector<std::uint8_t>>(text);
}

// Decodes straight into SecureBytes, with no plain vector in between.
std::optional<SecureBytes> base64_decode_secure(std::string_view text) {
    return decode_standard<SecureBytes>(text);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    return encode(bytes, url_alphabet, false);
}

// Padding is refused here, because "=" is not in the URL table.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
    return decode_symbols<std::vector<std::uint8_t>>(text, url_table);
}

}  // namespace vpn
