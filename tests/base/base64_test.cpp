/*
 * Checks the standard and URL-safe base64 codecs against fixed texts, through round trips and with
 * malformed input. The fixed texts matter because an encoder and decoder sharing the same mistake
 * would still pass a round trip. The refusal tests require an empty result, which keeps the
 * decoders strict: padding, length and leftover bits must be what the encoder would write. The
 * tests share no state, so their order is free.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vpn {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(Base64, RoundTripsTheRfcVectors) {
    struct Case {
        std::string_view plain, standard, url;
    };
    // The lengths run through every remainder by three. "foob" is 32 bits: six symbols hold 36,
    // and two "=" fill the group of eight in the standard form.
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.standard);
        auto plain = bytes_of(c.plain);
        EXPECT_EQ(base64_encode(plain), c.standard);
        EXPECT_EQ(base64url_encode(plain), c.url);
        EXPECT_EQ(base64_decode(c.standard), plain);
        EXPECT_EQ(base64url_decode(c.url), plain);
        auto secure = base64_decode_secure(c.standard);
        // Stops the test here, since the next line dereferences the result.
        ASSERT_TRUE(secure.has_value());
        EXPECT_EQ(std::vector<std::uint8_t>(secure->begin(), secure->end()), plain);
    }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoSymbols) {
    // Cut into six bits, these bytes give 62, 63, 62, 63, 63, 32: both differing symbols appear,
    // and "g" stays the same.
    const std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0xbf, 0xfe};
    EXPECT_EQ(base64_encode(bytes), "+/+//g==");
    EXPECT_EQ(base64url_encode(bytes), "-_-__g");
    EXPECT_EQ(base64_decode("+/+//g=="), bytes);
    EXPECT_EQ(base64url_decode("-_-__g"), bytes);
    EXPECT_FALSE(base64_decode("-_-__g==").has_value());
    EXPECT_FALSE(base64url_decode("+/+//g").has_value());
}

TEST(Base64, EveryByteValueSurvivesBothForms) {
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) {
        all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    }
    // 37 leaves remainder 1 by three, so lengths 0, 37, 74 and on take turns at no, two and one
    // padding characters.
    for (std::size_t length = 0; length <= all.size(); length += 37) {
        std::span<const std::uint8_t> part(all.data(), length);
        std::vector<std::uint8_t> expected(part.begin(), part.end());
        EXPECT_EQ(base64_decode(base64_encode(part)), expected);
        EXPECT_EQ(base64url_decode(base64url_encode(part)), expected);
    }
}

TEST(Base64, ThirtyTwoBytesAre44StandardAnd43UrlSafeCharacters) {
    // Ten groups of three bytes give 40 symbols; the last two bytes add three symbols and one "=".
    std::vector<std::uint8_t> key(32, 0xa5);
    EXPECT_EQ(base64_encode(key).size(), 44u);
    EXPECT_EQ(base64_encode(key).back(), '=');
    EXPECT_EQ(base64url_encode(key).size(), 43u);
}

TEST(Base64, StandardDecoderRefusesNonCanonicalText) {
    // "g" is 100000 and "h" is 100001: after one byte the low four bits are unused, so "Zh=="
    // would be a second spelling of "f". The entry with a NUL gives its length, or the view would
    // end before it.
    const std::string_view refused[] = {
        "Zg",         // padding missing
        "Zg=",        // padding short
        "Zg===",      // padding surplus
        "Zm8",        // padding missing
        "Zm9v=",      // padding where none is needed
        "Zm9v====",   // a whole group of padding
        "====",       // padding only
        "Z===",       // one symbol cannot carry a byte
        "Zg==Zm9v",   // padding in the middle
        "Zm=v",       // "=" inside a group
        "Zh==",       // unused bits set after one byte
        "Zm9=",       // unused bits set after two bytes
        "Zm9v\n",     // whitespace
        " Zm9v",      //
        "Zm9 v",      //
        "Zm9v Zg==",  //
        "Zm9-",       // URL-safe symbol
        "Zm9_",       //
        "Zm9*",       // outside both alphabets
        std::string_view("Zm9\0", 4),
        "Zm9\xc3",  // high byte
    };
    for (std::string_view text : refused) {
        // Prints control and high bytes escaped, so the failing entry can be read.
        SCOPED_TRACE(::testing::PrintToString(std::string(text)));
        EXPECT_FALSE(base64_decode(text).has_value());
        EXPECT_FALSE(base64_decode_secure(text).has_value());
    }
}

TEST(Base64, UrlSafeDecoderRefusesPaddingBadLengthsAndUnusedBits) {
    // Five symbols leave six bits over, too few for a byte, so a length of 1 mod 4 is refused even
    // without padding.
    const std::string_view refused[] = {
        "Zg==",   // padding
        "Zm8=",   //
        "Z",      // length 1 mod 4
        "Zm9vY",  //
        "Zh",     // unused bits set
        "Zm9",    //
        "Zm9v+",  // standard symbol
        "Zm 9v",  // whitespace
        "Zm9v\n",
    };
    for (std::string_view text : refused) {
        SCOPED_TRACE(std::string(text));
        EXPECT_FALSE(base64url_decode(text).has_value());
    }
}

}  // namespace
}  // namespace vpn
