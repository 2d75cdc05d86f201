/*
 * Checks the parsing and writing of IPv4 and IPv6 addresses and the test for network membership,
 * driven by tables. Accepted text is parsed, written back and compared with the expected form,
 * while refused text must give invalid_ip_address. The later tests build their IpAddress values
 * with parse_ip_address and use them for comparison and membership. The death test covers calls
 * that break a precondition, which end the process instead of returning an error.
 */
#include "base/ip_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vpn {
namespace {

TEST(Ipv4Text, AcceptsOnlyStrictDottedDecimal) {
    struct Case {
        std::string text;
        std::uint32_t value;
    };
    const std::vector<Case> accepted = {
        {"0.0.0.0", 0},           {"255.255.255.255", 0xFFFFFFFF}, {"1.2.3.4", 0x01020304},
        {"10.0.0.1", 0x0A000001}, {"192.168.100.200", 0xC0A864C8},
    };
    for (const auto& c : accepted) {
        auto parsed = parse_ipv4(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed->to_uint32(), c.value);
        EXPECT_EQ(format_ipv4(parsed.value()), c.text);
    }
    // Several of these are read as addresses by looser parsers: 010 as octal, 127.1 with parts
    // left out, and 2130706433, which is 0x7F000001 or 127.0.0.1. The last entry has an explicit
    // size of 8, so the NUL is part of the text and must not end it early.
    const std::vector<std::string> refused = {
        "",           "010.0.0.1", "00.0.0.0",   "1.2.3.04",   "1.2.3",
        "1.2.3.4.",   "1.2.3.4.5", "1..2.3",     "1.2.3.4 ",   " 1.2.3.4",
        "0x7f.0.0.1", "256.0.0.1", "1.2.3.256",  "1.2.3.1000", "1.2.3.-4",
        "1.2.3.+4",   "127.1",     "2130706433", "1.2.3.4/32", std::string("1.2.3.4\0", 8),
    };
    for (const auto& text : refused) {
        auto parsed = parse_ipv4(text);
        ASSERT_TRUE(parsed.is_error()) << text;
        EXPECT_EQ(parsed.error(), codes::invalid_ip_address);
    }
}

TEST(Ipv6Text, ParsesTheStandardFormsAndWritesRfc5952) {
    struct Case {
        std::string text;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"::", "::"},
        {"0:0:0:0:0:0:0:0", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2001:0DB8::0001", "2001:db8::1"},
        {"ABCD:EF01:2345:6789:ABCD:EF01:2345:6789", "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
        {"fe80::1", "fe80::1"},
        // A single zero group is never compressed.
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        // The longest run is compressed; on a tie, the first.
        {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"0:0:1:0:0:0:0:0", "0:0:1::"},
        // "::" may stand for a single group on input.
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
        {"1::2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
        // Dotted tails on input; on output only the IPv4-mapped prefix keeps one.
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"::FFFF:102:304", "::ffff:1.2.3.4"},
        {"::ffff:0.0.0.0", "::ffff:0.0.0.0"},
        {"::1.2.3.4", "::102:304"},
        {"::102:304", "::102:304"},
        {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
        {"64:ff9b::8.8.8.8", "64:ff9b::808:808"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        {"1:ffff::1.2.3.4", "1:ffff::102:304"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_ipv6(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        const std::string written = format_ipv6(parsed.value());
        EXPECT_EQ(written, c.written) << c.text;
        // What we write reads back to the same address.
        EXPECT_EQ(parse_ipv6(written).value(), parsed.value()) << written;
    }
}

TEST(Ipv6Text, RefusesMalformedText) {
    const std::vector<std::string> refused = {
        "",
        ":",
        ":::",
        "1:::2",
        "1::2::3",
        ":1::",
        ":1:2:3:4:5:6:7:8",
        "1::2:",
        "1:2:3:4:5:6:7:8:",
        "12345::",
        "1:2:3:4:5:6:7",
        "1:2:3:4:5:6:7:8:9",
        "1:2:3:4:5:6:7:8::",
        "::1:2:3:4:5:6:7:8",
        "fe80::1%eth0",
        "[::1]",
        "::1/128",
        " ::1",
        "::1 ",
        "::g",
        "1.2.3.4",
        "::ffff:1.2.3",
        "::ffff:01.2.3.4",
        "::ffff:1.2.3.4:1",
        "::ffff:1.2.3.4.5",
        "::1.2.3.4::",
        "1:2:3:4:5:6:7:1.2.3.4",
        "1:2:3:4:5:6:7::1.2.3.4",
        "::ffff:0x1.2.3.4",
    };
    for (const auto& text : refused) {
        auto parsed = parse_ipv6(text);
        ASSERT_TRUE(parsed.is_error()) << text;
        EXPECT_EQ(parsed.error(), codes::invalid_ip_address);
    }
}

TEST(Ipv6Text, NeverTailWritesHexGroupsOnly) {
    // An IPv4-mapped address is the case where the default would write a dotted tail; ::1 shows
    // that zeros are still shortened in this mode.
    EXPECT_EQ(format_ipv6(parse_ipv6("::ffff:1.2.3.4").value(), Ipv4Tail::never), "::ffff:102:304");
    EXPECT_EQ(format_ipv6(parse_ipv6("::1").value(), Ipv4Tail::never), "::1");
}

// The text alone decides the family, and the byte count follows it: 4 or 16. A port, brackets, a
// zone or a host name makes the whole text invalid; nothing is stripped off first.
TEST(IpAddressText, TakesEitherFamilyAsAWhole) {
    auto v4 = parse_ip_address("8.8.4.4");
    ASSERT_TRUE(v4.has_value());
    EXPECT_TRUE(v4->is_v4());
    EXPECT_EQ(format_ip_address(v4.value()), "8.8.4.4");
    EXPECT_EQ(v4->bytes().size(), 4u);

    auto v6 = parse_ip_address("2606:4700:4700::1111");
    ASSERT_TRUE(v6.has_value());
    EXPECT_TRUE(v6->is_v6());
    EXPECT_EQ(format_ip_address(v6.value()), "2606:4700:4700::1111");
    EXPECT_EQ(v6->bytes().size(), 16u);

    for (const char* text : {"1.2.3.4:51820", "[::1]", "example.com", "[::1]:53", "", "::1%1"}) {
        EXPECT_TRUE(parse_ip_address(text).is_error()) << text;
    }
    // The same bits in the two families are different addresses.
    EXPECT_FALSE(IpAddress(Ipv4Address{}) == IpAddress(Ipv6Address{}));
}

TEST(IpAddressText, NetworkMembershipComparesLeadingBits) {
    // Takes the value unchecked, so the addresses in the table must be valid.
    auto ip = [](const char* text) { return parse_ip_address(text).value(); };
    struct Case {
        const char* address;
        const char* network;
        unsigned prefix;
        bool inside;
    };
    // Cases sit on both sides of a boundary, also where the prefix ends inside a byte. With /30
    // the last byte keeps its top six bits: 3 becomes 0 and is inside, 4 stays 4 and is outside.
    // With /3, 255 shares the bits 111 with 224, while 223 starts with 110. Prefix 0 takes in
    // every address of its own family but none of the other.
    const std::vector<Case> cases = {
        {"198.19.0.0", "198.19.0.0", 16, true},
        {"198.19.255.255", "198.19.0.0", 16, true},
        {"198.20.0.0", "198.19.0.0", 16, false},
        {"198.18.255.255", "198.19.0.0", 16, false},
        {"172.31.254.3", "172.31.254.0", 30, true},
        {"172.31.254.4", "172.31.254.0", 30, false},
        {"100.127.255.255", "100.64.0.0", 10, true},
        {"100.128.0.0", "100.64.0.0", 10, false},
        {"255.1.2.3", "224.0.0.0", 3, true},
        {"223.255.255.255", "224.0.0.0", 3, false},
        {"9.9.9.9", "0.0.0.0", 0, true},
        {"1.2.3.4", "1.2.3.4", 32, true},
        {"1.2.3.5", "1.2.3.4", 32, false},
        {"fd7e:7461:6c76:6f00::ffff", "fd7e:7461:6c76:6f00::", 112, true},
        {"fd7e:7461:6c76:6f00::1:0", "fd7e:7461:6c76:6f00::", 112, false},
        {"fd7e:7461:6c76:6fff::3", "fd7e:7461:6c76:6fff::", 126, true},
        {"fd7e:7461:6c76:6fff::4", "fd7e:7461:6c76:6fff::", 126, false},
        {"2001:1ff::1", "2001::", 23, true},
        {"2001:200::1", "2001::", 23, false},
        {"::ffff:198.19.0.1", "198.19.0.0", 16, false},  // families never mix
        {"198.19.0.1", "::", 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_in_network(ip(c.address), ip(c.network), c.prefix), c.inside)
            << c.address << " in " << c.network << "/" << c.prefix;
    }
}

TEST(IpAddressDeathTest, PrefixWiderThanTheFamilyIsABrokenInvariant) {
    const IpAddress v4 = parse_ip_address("1.2.3.4").value();
    // An IPv4 prefix goes up to 32, so 33 is a mistake of the caller and is not cut down to fit.
    // EXPECT_DEATH runs the call in a child process, so the test goes on after it.
    EXPECT_DEATH((void)is_in_network(v4, v4, 33), "broken invariant");
    EXPECT_DEATH((void)v4.v6(), "broken invariant");
}

}  // namespace
}  // namespace vpn
