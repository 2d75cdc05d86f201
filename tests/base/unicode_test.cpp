#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vpn {
namespace {

TEST(Unicode, WhiteSpaceIsExactlyThePropertysTwentyFiveCodePoints) {
    const std::vector<char32_t> expected = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                            0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                            0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                            0x2029, 0x202F, 0x205F, 0x3000};
    std::vector<char32_t> found;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (is_unicode_white_space(c)) {
            found.push_back(c);
        }
    }
    EXPECT_EQ(found, expected);
    // Look-alikes that are not White_Space: zero-width space, byte-order mark, U+180E.
    EXPECT_FALSE(is_unicode_white_space(0x200B));
    EXPECT_FALSE(is_unicode_white_space(0xFEFF));
    EXPECT_FALSE(is_unicode_white_space(0x180E));
    EXPECT_FALSE(is_unicode_white_space(0x110000));
}

TEST(Unicode, DecodesOnlyWellFormedUtf8) {
    struct Case {
        std::string bytes;
        std::u32string expected;
    };
    const std::vector<Case> accepted = {
        {"", U""},
        {"a\x7F", U"a\x7F"},
        {"\xC2\x80", U"\x80"},
        {"\xE2\x82\xAC", U"\x20AC"},
        {"\xED\x9F\xBF", U"\xD7FF"},
        {"\xEE\x80\x80", U"\xE000"},
        {"\xF0\x90\x80\x80", U"\x10000"},
        {"\xF4\x8F\xBF\xBF", U"\x10FFFF"},
    };
    for (const auto& c : accepted) {
        auto decoded = decode_utf8(c.bytes);
        ASSERT_TRUE(decoded.has_value()) << c.bytes;
        EXPECT_EQ(decoded.value(), c.expected);
        EXPECT_EQ(encode_utf8(c.expected), c.bytes);
    }
    const std::vector<std::string> refused = {
        "\x80",              // lone continuation byte
        "\xC0\xAF",          // overlong "/"
        "\xC1\xBF",          // overlong
        "\xE0\x9F\xBF",      // overlong three-byte form
        "\xED\xA0\x80",      // surrogate U+D800
        "\xF0\x8F\xBF\xBF",  // overlong four-byte form
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xF5\x80\x80\x80",  // lead byte never used
        "\xE2\x82",          // truncated at the end
        "\xE2\x82x",         // truncated in the middle
        "a\xFF",
    };
    for (const auto& bytes : refused) {
        auto decoded = decode_utf8(bytes);
        ASSERT_TRUE(decoded.is_error());
        EXPECT_EQ(decoded.error(), codes::invalid_utf8);
    }
}

TEST(Unicode, TrimRemovesEveryWhiteSpaceKindAtBothEndsOnly) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a.com", "a.com"},
        {" \t\r\na.com\v\f ", "a.com"},
        {"\u00A0a.com\u3000", "a.com"},      // no-break space, ideographic space
        {"\u0085a b\u2028", "a b"},          // NEL, line separator; the inner blank stays
        {"\u200Ba\u200B", "\u200Ba\u200B"},  // zero-width space is not White_Space
        {" \u00A0\u2009 ", ""},
        {"", ""},
        {"\xD0\xBF", "\xD0\xBF"},
    };
    for (const auto& c : cases) {
        auto trimmed = trim_unicode_white_space(c.input);
        ASSERT_TRUE(trimmed.has_value()) << c.input;
        EXPECT_EQ(trimmed.value(), c.expected);
    }
    EXPECT_EQ(trim_unicode_white_space(" a\xC3 ").error(), codes::invalid_utf8);
}

TEST(Unicode, LowerCasingIsFullAndInTheRootLocale) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"EXAMPLE.Com", "example.com"},
        {"I", "i"},                                                // not the Turkish dotless i
        {"\xC4\xB0", "i\xCC\x87"},                                 // İ -> i + combining dot above
        {"\xE1\xBA\x9E", "\xC3\x9F"},                              // ẞ -> ß
        {"\xE2\x84\xAA", "k"},                                     // Kelvin sign
        {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ -> σας (final sigma)
        {"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x9C\xD0\x95\xD0\xA0.\xD0\xA0\xD0\xA4",
         "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84"},  // ПРИМЕР.РФ
        {"\xEF\xBC\xA1", "\xEF\xBD\x81"},  // full-width A stays full-width
    };
    for (const auto& c : cases) {
        auto lowered = to_lower_utf8(c.input);
        ASSERT_TRUE(lowered.has_value()) << c.input;
        EXPECT_EQ(lowered.value(), c.expected);
    }
    // Growth beyond any first guess: many "İ" in a row.
    std::string dotted;
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        dotted += "\xC4\xB0";
        expected += "i\xCC\x87";
    }
    EXPECT_EQ(to_lower_utf8(dotted).value(), expected);

    EXPECT_EQ(to_lower_utf8("A\xC0\x80").error(), codes::invalid_utf8);
    EXPECT_EQ(to_lower_utf8(std::string("A\0B", 3)).value(), std::string("a\0b", 3));
}

TEST(Unicode, Utf16ConversionsReplaceWhatIsIllFormed) {
    struct Case {
        std::u16string utf16;
        std::string utf8;
    };
    const Case round_trips[] = {
        {u"", ""},
        {u"openvpn.exe", "openvpn.exe"},
        {u"\u00e9\u0416\u20ac", "\xC3\xA9\xD0\x96\xE2\x82\xAC"},
        {u"\U0001F600x", "\xF0\x9F\x98\x80x"},
    };
    for (const auto& c : round_trips) {
        EXPECT_EQ(utf8_from_utf16(c.utf16), c.utf8);
        EXPECT_EQ(utf16_from_utf8(c.utf8), c.utf16);
    }
    // Unpaired surrogates, leading, trailing and reversed.
    EXPECT_EQ(utf8_from_utf16(std::u16string{u'a', char16_t(0xD800)}), "a\xEF\xBF\xBD");
    EXPECT_EQ(utf8_from_utf16(std::u16string{char16_t(0xDC00), u'b'}),
              "\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(utf8_from_utf16(std::u16string{char16_t(0xDC00), char16_t(0xD800)}),
              "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf16_from_utf8("a\xC0\x80"
                              "b"),
              u"a\uFFFD\uFFFDb");
    EXPECT_EQ(utf16_from_utf8("\xE2\x82"), u"\uFFFD");
}

TEST(Unicode, ReplacesEachMaximalIllFormedSubpartOnce) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"a\xC3\xA9z", "a\xC3\xA9z"},
        {"a\xFFz", "a\xEF\xBF\xBDz"},
        // A truncated sequence is one subpart, at the end and between ASCII runs alike.
        {"\xE2\x82", "\xEF\xBF\xBD"},
        {"\xE2\x82"
         "a\xC3\xA9\xFF"
         "b",
         "\xEF\xBF\xBD"
         "a\xC3\xA9\xEF\xBF\xBD"
         "b"},
        // An encoded surrogate: its lead and each trailing byte are subparts of their own.
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replace_invalid_utf8(c.bytes), c.text);
    }
}
}  // namespace
}  // namespace vpn
