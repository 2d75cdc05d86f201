/*
 * Takes a tunnel profile through two separate stages. Reading turns JSON into typed fields and
 * answers a wrong shape with invalid_response; validation then judges the values and answers with
 * invalid_configuration. One good profile exists both as an object and as JSON text, and the
 * refusal tables change it in one place per row, so each refusal has a single cause. The key
 * decoding and the address range checks are also tested on their own, mostly at the two sides of
 * each limit.
 */
#include "domain/profile.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_reader.h"

namespace vpn {
namespace {

// A key of 32 bytes 0x01..0x20; canonical, 44 characters.
constexpr std::string_view valid_key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

// A bad literal is reported with its text and replaced by a default address, so the test goes on.
// ASSERT_TRUE cannot be used here because it returns without a value.
IpAddress ip(std::string_view text) {
    auto address = parse_ip_address(text);
    EXPECT_TRUE(address.has_value()) << text;
    return address.value_or(IpAddress{});
}

// Must stay equal to valid_json field by field, and must pass validation, because the edits in
// later tests assume that nothing else is wrong.
Profile valid_profile() {
    Profile profile;
    profile.device_id = Uuid::parse("6f1c2a9e-3b1d-4c5e-9f00-112233445566").value();
    profile.revision = 7;
    profile.server_public_key = std::string(valid_key);
    profile.endpoint_address = "8.8.4.4";
    profile.endpoint_port = 51820;
    profile.ipv4_address = parse_ipv4("10.64.0.2").value();
    profile.ipv6_address = parse_ipv6("fd7e:7461:6c76:6f01::2").value();
    profile.dns_servers = {ip("10.64.0.1"), ip("fd7e:7461:6c76:6f01::1")};
    profile.mtu = 1380;
    profile.lease_expires_at = 1'900'000'000;
    return profile;
}

// The keys stand in the order the writer emits them, without blanks, since the text is compared as
// a whole.
const char* valid_json =
    R"({"deviceID":"6f1c2a9e-3b1d-4c5e-9f00-112233445566","revision":7,)"
    R"("serverPublicKey":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=","endpointAddress":"8.8.4.4",)"
    R"("endpointPort":51820,"ipv4Address":"10.64.0.2","ipv6Address":"fd7e:7461:6c76:6f01::2",)"
    R"("dnsServers":["10.64.0.1","fd7e:7461:6c76:6f01::1"],"mtu":1380,"leaseExpiresAt":1900000000})";

// Syntax errors and wrong fields both end in invalid_response, so the tests do not tell which of
// the two steps refused a text.
Result<Profile> read_text(std::string_view text) {
    auto value = read_json(text, codes::invalid_response);
    if (value.is_error())
        return value.error();
    return read_profile(value.value());
}

TEST(Profile, SerialisesInDeclaredOrderAndReadsBack) {
    // Each direction is compared with its own fixed value. A mere round trip would hide a mistake
    // that reader and writer share.
    EXPECT_EQ(serialize_profile(valid_profile()), valid_json);
    auto read = read_text(valid_json);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read.value(), valid_profile());
}

TEST(Profile, WritesAddressesInCanonicalForm) {
    auto text = std::string(valid_json);
    // Changes the first match in place, so the three edits add up. A pattern that is not found
    // makes std::string::replace throw.
    auto replace = [&](std::string_view from, std::string_view to) {
        text.replace(text.find(from), from.size(), to);
    };
    // Capitals and leading zeros are accepted on input; the writer gives back "2001:db8::1".
    replace(R"("ipv6Address":"fd7e:7461:6c76:6f01::2")", R"("ipv6Address":"2001:0DB8::0001")");
    // There are two zero runs of equal length, and the canonical form shortens the first one:
    // 2001:db8::1:0:0:1.
    replace(R"("10.64.0.1","fd7e:7461:6c76:6f01::1")", R"("10.64.0.1","2001:DB8:0:0:1:0:0:1")");
    // Braces and capitals are accepted on reading too, and the id is written back plain and in
    // lower case.
    replace(R"("deviceID":"6f1c2a9e-3b1d-4c5e-9f00-112233445566")",
            R"("deviceID":"{6F1C2A9E-3B1D-4C5E-9F00-112233445566}")");
    auto read = read_text(text);
    ASSERT_TRUE(read.has_value());
    auto written = serialize_profile(read.value());
    EXPECT_NE(written.find(R"("ipv6Address":"2001:db8::1")"), std::string::npos) << written;
    EXPECT_NE(written.find(R"("2001:db8::1:0:0:1")"), std::string::npos) << written;
    EXPECT_NE(written.find(R"("deviceID":"6f1c2a9e-3b1d-4c5e-9f00-112233445566")"),
              std::string::npos);
}

TEST(Profile, ReaderRefusals) {
    // Works on a fresh copy each time, so the rows do not affect one another. The check names a
    // pattern that no longer occurs in valid_json before replace throws on it.
    auto with = [](std::string_view from, std::string_view to) {
        std::string text(valid_json);
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        return text;
    };
    // Numbers must be whole and fit their field: 65536 is one more than 16 bits hold and must not
    // wrap to 0, and 1380.0 is refused although its value is whole. Unlike in the preferences, an
    // unknown, repeated or missing key is an error. The bad device id lacks just one of its
    // hyphens: they must all be there or all be absent.
    const std::pair<const char*, std::string> cases[] = {
        {"extra key", with(R"("mtu":1380,)", R"("mtu":1380,"extra":null,)")},
        {"repeated key", with(R"("mtu":1380,)", R"("mtu":1380,"mtu":1380,)")},
        {"missing key", with(R"("mtu":1380,)", "")},
        {"port above 65535", with("51820", "65536")},
        {"negative revision", with(R"("revision":7)", R"("revision":-7)")},
        {"fractional mtu", with("1380", "1380.0")},
        {"IPv4 with a leading zero", with(R"("10.64.0.2")", R"("010.64.0.2")")},
        {"IPv4 tunnel address given as IPv6", with(R"("10.64.0.2")", R"("::1")")},
        {"IPv6 with a zone", with(R"("fd7e:7461:6c76:6f01::2")", R"("fe80::1%eth0")")},
        {"IPv6 with a prefix length", with(R"("fd7e:7461:6c76:6f01::2")", R"("fd7e::2/64")")},
        {"resolver not an address", with(R"("10.64.0.1")", R"("dns.example")")},
        {"resolver not a string", with(R"("10.64.0.1")", "167772161")},
        {"resolvers not an array", with(R"(["10.64.0.1","fd7e:7461:6c76:6f01::1"])", "{}")},
        {"device id not a UUID", with("6f1c2a9e-3b1d", "6f1c2a9e3b1d")},
        {"key not a string", with(R"("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=")", "null")},
    };
    for (const auto& [name, text] : cases) {
        auto read = read_text(text);
        // Has to stop the test on a success, because the next line asks for an error.
        ASSERT_TRUE(read.is_error()) << name;
        EXPECT_EQ(read.error(), codes::invalid_response) << name;
    }
}

TEST(Profile, ReaderAcceptsZerosThatOnlyValidationRefuses) {
    std::string text(valid_json);
    for (std::string_view from : {R"("revision":7)", R"("endpointPort":51820)", R"("mtu":1380)"}) {
        // Keeps the key up to and including the colon and puts 0 after it, so "revision":7 becomes
        // "revision":0.
        std::string zero = std::string(from.substr(0, from.find(':') + 1)) + "0";
        text.replace(text.find(from), from.size(), zero);
    }
    auto read = read_text(text);
    ASSERT_TRUE(read.has_value());
    // Zero fits each of these fields, so the reader has no reason to object. Code that reads a
    // profile must therefore still validate it before use.
    EXPECT_EQ(validate_tunnel_profile(read.value()).error(), codes::invalid_configuration);
}

TEST(DecodeKeyBase64, OnlyCanonicalNonZero32ByteKeys) {
    EXPECT_EQ(decode_key_base64(valid_key).value().size(), 32u);
    // The last byte is checked as well as the length, as it would be the first to suffer from
    // wrong handling of the padding.
    EXPECT_EQ(decode_key_base64(valid_key).value()[31], 0x20);
    // Length alone does not decide: 31, 32 and 33 bytes all encode to 44 characters. In the row
    // with unused bits, 43 characters carry 258 bits for a key of 256, so the last two must be
    // zero. Ending in 'B' instead of 'A' sets one of them, and a lenient decoder would then accept
    // two texts for the same key.
    const std::pair<const char*, std::string> refused[] = {
        {"no padding", std::string(valid_key.substr(0, 43))},
        {"unused bits set", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyB="},
        {"31 bytes", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw=="},
        {"33 bytes", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAh"},
        {"all zero", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
        {"URL-safe alphabet", "-_8AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
        {"surplus padding", std::string(valid_key) + "="},
        {"blank inside", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcY GRobHB0eHyA="},
        {"empty", ""},
    };
    for (const auto& [name, text] : refused) {
        auto key = decode_key_base64(text);
        ASSERT_TRUE(key.is_error()) << name;
        EXPECT_EQ(key.error(), codes::invalid_configuration) << name;
    }
}

TEST(IsPublicEndpointAddress, RangeBoundaries) {
    const std::pair<const char*, bool> cases[] = {
        {"1.1.1.1", true},
        {"0.255.255.255", false},
        {"10.0.0.1", false},
        {"11.0.0.0", true},
        {"100.63.255.255", true},
        {"100.64.0.0", false},
        {"100.127.255.255", false},
        {"100.128.0.0", true},
        {"127.255.255.255", false},
        {"169.254.1.1", false},
        {"172.15.255.255", true},
        {"172.16.0.0", false},
        {"172.31.255.255", false},
        {"172.32.0.0", true},
        {"192.0.0.255", false},
        {"192.0.1.0", true},
        {"192.0.2.1", false},
        {"192.168.1.1", false},
        {"198.17.255.255", true},
        {"198.18.0.0", false},
        {"198.19.255.255", false},
        {"198.20.0.0", true},
        {"198.51.100.7", false},
        {"203.0.113.9", false},
        {"223.255.255.255", true},
        {"224.0.0.0", false},
        {"255.255.255.255", false},
        {"2606:4700::1111", true},
        {"2001:db8::1", false},
        {"2001:1ff::1", false},
        {"2001:200::1", true},
        {"2002::1", false},
        {"3fff:ffff::1", true},
        {"4000::1", false},
        {"fd00::1", false},
        {"fe80::1", false},
        {"::1", false},
        {"::ffff:8.8.8.8", true},
        {"::ffff:10.0.0.1", false},
        {"64:ff9b::808:808", true},
        {"64:ff9b::c0a8:101", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(is_public_endpoint_address(ip(text)), expected) << text;
}

TEST(OverlapsReservedRange, EachRangeAndItsEdges) {
    const std::pair<const char*, bool> cases[] = {
        {"198.19.0.0", true},
        {"198.19.255.255", true},
        {"198.20.0.0", false},
        {"198.18.255.255", false},
        {"172.31.254.0", true},
        {"172.31.254.3", true},
        {"172.31.254.4", false},
        {"fd7e:7461:6c76:6f00::", true},
        {"fd7e:7461:6c76:6f00::ffff", true},
        {"fd7e:7461:6c76:6f00::1:0", false},
        {"fd7e:7461:6c76:6f00:0:0:1:0", false},
        {"fd7e:7461:6c76:6fff::3", true},
        {"fd7e:7461:6c76:6fff::4", false},
        {"::ffff:198.19.0.1", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(overlaps_reserved_range(ip(text)), expected) << text;
}

TEST(FindInvalidDnsServer, OnlyUnusableResolversCount) {
    const std::pair<const char*, bool> single[] = {
        {"0.0.0.0", true},          {"127.0.0.53", true},  {"224.0.0.1", true},
        {"239.255.255.255", true},  {"::", true},          {"::1", true},
        {"ff02::1", true},          {"10.0.0.1", false},   {"169.254.0.1", false},
        {"fe80::1", false},         {"198.19.0.1", false}, {"240.0.0.1", false},
        {"255.255.255.255", false},
    };
    for (const auto& [text, expected] : single) {
        const IpAddress list[] = {ip(text)};
        EXPECT_EQ(find_invalid_dns_server(list), expected) << text;
    }
    // The bad entry stands last, so a check that looked at the first resolver alone would miss it.
    const IpAddress mixed[] = {ip("1.1.1.1"), ip("9.9.9.9"), ip("127.0.0.1")};
    EXPECT_TRUE(find_invalid_dns_server(mixed));
    // An empty list contains no bad entry. That at least one resolver is needed is a rule of
    // validate_tunnel_profile, tested below.
    EXPECT_FALSE(find_invalid_dns_server({}));
}

TEST(ValidateTunnelProfile, EachTestAndItsBoundary) {
    // Without this baseline, the rows that expect a refusal could pass for a fault in the shared
    // profile and prove nothing about their edit.
    ASSERT_TRUE(validate_tunnel_profile(valid_profile()).has_value());
    using Edit = void (*)(Profile&);
    const std::tuple<const char*, Edit, bool> cases[] = {
        {"key unpadded", [](Profile& p) { p.server_public_key.pop_back(); }, false},
        {"endpoint host name", [](Profile& p) { p.endpoint_address = "vpn.example.com"; }, false},
        {"endpoint with port", [](Profile& p) { p.endpoint_address = "8.8.4.4:51820"; }, false},
        {"endpoint in brackets", [](Profile& p) { p.endpoint_address = "[2606:4700::1]"; }, false},
        {"endpoint with trailing blank", [](Profile& p) { p.endpoint_address = "8.8.4.4 "; },
         false},
        {"endpoint private", [](Profile& p) { p.endpoint_address = "192.168.0.1"; }, false},
        {"endpoint IPv6 public", [](Profile& p) { p.endpoint_address = "2606:4700::1111"; }, true},
        {"endpoint IPv6 unique local", [](Profile& p) { p.endpoint_address = "fd00::1"; }, false},
        {"endpoint mapped public", [](Profile& p) { p.endpoint_address = "::ffff:8.8.8.8"; }, true},
        {"port 0", [](Profile& p) { p.endpoint_port = 0; }, false},
        {"mtu 1279", [](Profile& p) { p.mtu = 1279; }, false},
        {"mtu 1280", [](Profile& p) { p.mtu = 1280; }, true},
        {"mtu 1420", [](Profile& p) { p.mtu = 1420; }, true},
        {"mtu 1421", [](Profile& p) { p.mtu = 1421; }, false},
        {"revision 0", [](Profile& p) { p.revision = 0; }, false},
        {"nil device", [](Profile& p) { p.device_id = Uuid{}; }, false},
        {"lease 0", [](Profile& p) { p.lease_expires_at = 0; }, false},
        {"tunnel IPv4 0.0.0.0", [](Profile& p) { p.ipv4_address = parse_ipv4("0.0.0.0").value(); },
         false},
        {"tunnel IPv4 loopback",
         [](Profile& p) { p.ipv4_address = parse_ipv4("127.1.2.3").value(); }, false},
        {"tunnel IPv4 multicast",
         [](Profile& p) { p.ipv4_address = parse_ipv4("239.0.0.1").value(); }, false},
        {"tunnel IPv4 198.18/16",
         [](Profile& p) { p.ipv4_address = parse_ipv4("198.18.0.1").value(); }, false},
        {"tunnel IPv4 198.19/16",
         [](Profile& p) { p.ipv4_address = parse_ipv4("198.19.0.1").value(); }, false},
        {"tunnel IPv4 172.31.254.3",
         [](Profile& p) { p.ipv4_address = parse_ipv4("172.31.254.3").value(); }, false},
        {"tunnel IPv4 172.31.254.4",
         [](Profile& p) { p.ipv4_address = parse_ipv4("172.31.254.4").value(); }, true},
        // Only the listed tests apply to the tunnel address: 240/4 is allowed as written.
        {"tunnel IPv4 broadcast",
         [](Profile& p) { p.ipv4_address = parse_ipv4("255.255.255.255").value(); }, true},
        {"tunnel IPv6 ::", [](Profile& p) { p.ipv6_address = parse_ipv6("::").value(); }, false},
        {"tunnel IPv6 ::1", [](Profile& p) { p.ipv6_address = parse_ipv6("::1").value(); }, false},
        {"tunnel IPv6 multicast",
         [](Profile& p) { p.ipv6_address = parse_ipv6("ff05::2").value(); }, false},
        {"tunnel IPv6 service /64",
         [](Profile& p) { p.ipv6_address = parse_ipv6("fd7e:7a78:7670:6e00:ffff::1").value(); },
         false},
        {"tunnel IPv6 reserved /112",
         [](Profile& p) { p.ipv6_address = parse_ipv6("fd7e:7461:6c76:6f00::5").value(); }, false},
        {"tunnel IPv6 reserved /112, seventh group differs",
         [](Profile& p) { p.ipv6_address = parse_ipv6("fd7e:7461:6c76:6f00::1:5").value(); }, true},
        {"tunnel IPv6 reserved /126",
         [](Profile& p) { p.ipv6_address = parse_ipv6("fd7e:7461:6c76:6fff::2").value(); }, false},
        {"no resolver", [](Profile& p) { p.dns_servers.clear(); }, false},
        {"three resolvers",
         [](Profile& p) {
             // Three is the highest number allowed.
             p.dns_servers = {ip("1.1.1.1"), ip("8.8.8.8"), ip("9.9.9.9")};
         },
         true},
        {"four resolvers",
         [](Profile& p) {
             // All four addresses are usable, so it is the count that is refused here.
             p.dns_servers = {ip("1.1.1.1"), ip("8.8.8.8"), ip("9.9.9.9"), ip("1.0.0.1")};
         },
         false},
        {"resolver loopback", [](Profile& p) { p.dns_servers = {ip("127.0.0.53")}; }, false},
        {"resolver private", [](Profile& p) { p.dns_servers = {ip("10.0.0.1")}; }, true},
    };
    for (const auto& [name, edit, valid] : cases) {
        // A new copy for each row keeps the edits from piling up.
        Profile profile = valid_profile();
        edit(profile);
        auto result = validate_tunnel_profile(profile);
        EXPECT_EQ(result.has_value(), valid) << name;
        // A wrong outcome has already been reported above; the guard keeps error() from being
        // called on a result that holds no error.
        if (!valid && result.is_error()) {
            EXPECT_EQ(result.error(), codes::invalid_configuration) << name;
        }
    }
}

TEST(ValidateTunnelProfile, SeveralFaultsGiveTheOneCode) {
    Profile profile = valid_profile();
    // Each of these four edits would be refused alone. Together they still give one plain code, so
    // a caller cannot learn from it which field was wrong or how many were.
    profile.server_public_key = "bad";
    profile.mtu = 9000;
    profile.dns_servers.clear();
    profile.device_id = Uuid{};
    EXPECT_EQ(validate_tunnel_profile(profile).error(), codes::invalid_configuration);
}

}  // namespace
}  // namespace vpn
