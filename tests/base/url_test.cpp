/*
 * Pins the URL parser layer by layer: hosts, then the head of a URL (scheme, credentials, host,
 * port), then whole URLs, and last the form encoding. Most tests are tables run by a loop. Host
 * tables go through expect_hosts with a scheme kind, because special schemes decode, map and
 * recognise numbers where others leave the host opaque. The later tables compare hosts in
 * serialised form and so rest on the host rules.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unicode.h"

namespace vpn {
namespace {

// Gives a mismatch readable names. The switch has no default, which lets the compiler warn when an
// enumerator is added without a case here.
const char* kind_name(HostKind kind) {
    switch (kind) {
        case HostKind::domain:
            return "domain";
        case HostKind::ipv4:
            return "ipv4";
        case HostKind::ipv6:
            return "ipv6";
        case HostKind::opaque:
            return "opaque";
        case HostKind::empty:
            return "empty";
    }
    return "?";
}

// One row of a host table. The input is a std::string because some rows hold a NUL byte and pass
// the length explicitly.
struct HostCase {
    std::string input;
    // The serialised host and its kind, or nothing when the host parser must fail.
    std::optional<std::string> expected;
    // Defaults to domain so that domain rows can leave it out; not looked at when the parse must
    // fail.
    HostKind kind = HostKind::domain;
};

// Compares both text and kind, since the text alone would not tell an address from a domain.
// Whatever the reason, a refusal must carry invalid_host. The fatal assertions return from this
// helper, so the first one to fail skips the rest of its table.
void expect_hosts(const std::vector<HostCase>& cases, SchemeKind scheme) {
    for (const auto& c : cases) {
        auto host = parse_host(c.input, scheme);
        if (!c.expected) {
            ASSERT_TRUE(host.is_error()) << c.input << " gave " << serialize_host(host.value());
            EXPECT_EQ(host.error(), codes::invalid_host) << c.input;
            continue;
        }
        ASSERT_TRUE(host.has_value()) << c.input;
        EXPECT_EQ(serialize_host(host.value()), *c.expected) << c.input;
        EXPECT_STREQ(kind_name(host->kind), kind_name(c.kind)) << c.input;
    }
}

// These outputs are what stored bypass rules were normalised with; if a library upgrade changes
// any of them, stored rules stop reading back, so a failure here needs a migration, not a fix
// of the expected value.
TEST(UrlHost, DomainToAsciiGoldenValues) {
    // An output given back as input comes out unchanged: "☃.com" and "xn--n3h.com" both give
    // "xn--n3h.com". "1.2.3.4.." stays a domain because dropping one final dot still leaves an
    // empty last label, whereas "1.2.3.4." then ends in a number and becomes an address.
    expect_hosts(
        {
            {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
            {"ПРИМЕР.РФ", "xn--e1afmkfd.xn--p1ai"},
            {"ab--cd.com", "ab--cd.com"},  // no CheckHyphens
            {"☃.com", "xn--n3h.com"},      // no STD3 rules
            {"xn--n3h.com", "xn--n3h.com"},
            {"XN--N3H.COM", "xn--n3h.com"},
            {"straße.de", "xn--strae-oqa.de"},  // non-transitional
            {"faß.de", "xn--fa-hia.de"},
            {"EXAMPLE.COM", "example.com"},
            {"\u212A.com", "k.com"},                             // Kelvin sign
            {"\uFF45x.com", "ex.com"},                           // full-width e
            {"\uFF25\uFF38\uFF0E\uFF43\uFF4F\uFF4D", "ex.com"},  // full-width letters and dot
            {"ex\u00ADample.com", "example.com"},                // soft hyphen is ignored
            {"\uFEFFexample.com", "example.com"},                // so is a byte-order mark
            {"_x.com", "_x.com"},
            {"-a.com", "-a.com"},
            {"a-.com", "a-.com"},
            {"*.example.com", "*.example.com"},
            {"example.com.", "example.com."},
            {"a..b", "a..b"},  // empty labels are not checked
            {std::string(64, 'a') + ".com", std::string(64, 'a') + ".com"},  // nor lengths
            {"example.0x1g", "example.0x1g"},  // not numeric, so a domain
            {"1.2.3.4..", "1.2.3.4.."},
            {"xn--abc.com", std::nullopt},   // invalid Punycode
            {"a\u200Db.com", std::nullopt},  // ZWJ without its context
            {"a\u200Cb.com", std::nullopt},  // ZWNJ without its context
            {"\u05D0a.com", std::nullopt},   // mixed directions in one label
            {"\u00AD", std::nullopt},        // maps to nothing at all
            {"a\uFFFDb.com", std::nullopt},  // disallowed by UTS #46
        },
        SchemeKind::special);
}

TEST(UrlHost, ForbiddenCodePointsAndPercentDecoding) {
    // Percent-decoding comes before the mapping: "%E2%98%83" becomes three bytes, then one
    // snowman, then "xn--n3h". Because of that order an escaped "/" is refused like a plain one.
    // The literals with \x01 and \x7F are split because the hex escape would otherwise take the
    // "b" as another digit.
    expect_hosts(
        {
            {"ex%61mple.com", "example.com"},
            {"EX%41MPLE.COM", "example.com"},
            {"%E2%98%83.com", "xn--n3h.com"},
            {"%31%32%37.1", "127.0.0.1", HostKind::ipv4},  // decoded before the IPv4 test
            {"", std::nullopt},
            {"%zz.com", std::nullopt},  // the "%" stays and is forbidden
            {"ex%2Fample", std::nullopt},
            {"%FF.com", std::nullopt},  // not UTF-8 once decoded
            {"%00.com", std::nullopt},
            {std::string("a\0b", 3), std::nullopt},
            {"a b.com", std::nullopt},
            {"a\tb.com", std::nullopt},
            {"a#b", std::nullopt},
            {"a/b", std::nullopt},
            {"a:b", std::nullopt},
            {"a<b", std::nullopt},
            {"a>b", std::nullopt},
            {"a?b", std::nullopt},
            {"a@b", std::nullopt},
            {"a[b", std::nullopt},
            {"a\\b", std::nullopt},
            {"a]b", std::nullopt},
            {"a^b", std::nullopt},
            {"a|b", std::nullopt},
            {"a%b", std::nullopt},
            {"a\x01"
             "b",
             std::nullopt},
            {"a\x7F"
             "b",
             std::nullopt},
            {"a\xC3", std::nullopt},  // ill-formed UTF-8 as given
            // Forbidden once UTS #46 has mapped them: ideographic space, full-width "/" and "%".
            {"a\u3000b.com", std::nullopt},
            {"a\uFF0Fb.com", std::nullopt},
            {"a\uFF05b.com", std::nullopt},
        },
        SchemeKind::special);
}

TEST(UrlHost, NumericHostsFollowTheIpv4Parser) {
    const HostKind v4 = HostKind::ipv4;
    // Parts are decimal, octal after a leading 0 or hex after 0x, and the last one fills the bytes
    // the others leave. In "1.16777215" that is three bytes, so 16777216 fails; in "1.2.65535" it
    // is two. "2130706433" is 127 * 16777216 + 1, hence 127.0.0.1. "foo.09" is no valid octal, yet
    // its digits make the label numeric, so the host cannot fall back to a domain. Overlong
    // numbers must fail, not wrap into range.
    expect_hosts(
        {
            {"127.0.0.1", "127.0.0.1", v4},
            {"127.1", "127.0.0.1", v4},
            {"0x7f.1", "127.0.0.1", v4},
            {"0X7F.0.0.1", "127.0.0.1", v4},
            {"0177.0.0.1", "127.0.0.1", v4},
            {"2130706433", "127.0.0.1", v4},
            {"0x7f000001", "127.0.0.1", v4},
            {"017700000001", "127.0.0.1", v4},
            {"1.2.3.4.", "1.2.3.4", v4},  // one final dot is dropped
            {"0x", "0.0.0.0", v4},
            {"0", "0.0.0.0", v4},
            {"4294967295", "255.255.255.255", v4},
            {"1.16777215", "1.255.255.255", v4},
            {"1.2.65535", "1.2.255.255", v4},
            {"%30x7f.1", "127.0.0.1", v4},
            {"\uFF11\uFF12\uFF17\uFF0E\uFF11", "127.0.0.1", v4},  // full-width, after mapping
            // A numeric last label makes the whole host an IPv4 address or a failure.
            {"example.123", std::nullopt},
            {"example.0x1", std::nullopt},
            {"foo.09", std::nullopt},
            {"1.2.3.09", std::nullopt},
            {"256.0.0.1", std::nullopt},
            {"1.2.3.4.5", std::nullopt},
            {"4294967296", std::nullopt},
            {"1.16777216", std::nullopt},
            {"1.2.65536", std::nullopt},
            {"0x100000000", std::nullopt},
            {"0xffffffffffffffffffffffffffffffff", std::nullopt},
            {"99999999999999999999999999999999", std::nullopt},
            {"1..2", std::nullopt},
        },
        SchemeKind::special);
}

TEST(UrlHost, BracketedIpv6Literals) {
    const HostKind v6 = HostKind::ipv6;
    expect_hosts(
        {
            {"[::1]", "[::1]", v6},
            {"[0:0:0:0:0:0:0:1]", "[::1]", v6},
            {"[2001:0DB8::0001]", "[2001:db8::1]", v6},
            {"[::ffff:1.2.3.4]", "[::ffff:102:304]", v6},  // never a dotted tail here
            {"[::1.2.3.4]", "[::102:304]", v6},
            {"[1:2:3:4:5::1.2.3.4]", "[1:2:3:4:5:0:102:304]", v6},
            {"[1:2:3:4:5:6::1.2.3.4]", std::nullopt},  // "::" must stand for a group
            {"[1::2:3:4:5:6:7:8]", std::nullopt},
            {"[::1", std::nullopt},
            {"[]", std::nullopt},
            {"[", std::nullopt},
            {"[1.2.3.4]", std::nullopt},
            {"[::1]x", std::nullopt},
            {"[fe80::1%25eth0]", std::nullopt},
            {"[::ffff:01.2.3.4]", std::nullopt},
            {"[1::2::3]", std::nullopt},
            {"[[::1]]", std::nullopt},
        },
        SchemeKind::special);
}

TEST(UrlHost, OpaqueHostsOfOtherSchemes) {
    // Controls and the bytes of non-ASCII characters are percent-encoded, while case and existing
    // escapes stay as given. Brackets still mean IPv6 here. An empty host is valid and has a kind
    // of its own, where the special schemes refuse it.
    expect_hosts(
        {
            {"Example.COM", "Example.COM", HostKind::opaque},  // no lower-casing
            {"ex%61mple", "ex%61mple", HostKind::opaque},      // no decoding
            {"\u2603", "%E2%98%83", HostKind::opaque},
            {"a\x7F", "a%7F", HostKind::opaque},
            {"[::1]", "[::1]", HostKind::ipv6},
            {"", "", HostKind::empty},
            {"a b", std::nullopt},
            {"a<b", std::nullopt},
            {"a^b", std::nullopt},
        },
        SchemeKind::not_special);
}

TEST(UrlHost, SharedIdnaInstanceServesManyThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        // The threads only count mismatches, and the one assertion runs after the joins. The
        // counter is atomic because all four may add to it.
        threads.emplace_back([&wrong] {
            for (int i = 0; i < 200; ++i) {
                auto host = parse_host("пример.рф", SchemeKind::special);
                if (host.is_error() || host->name != "xn--e1afmkfd.xn--p1ai") {
                    ++wrong;
                }
                // An error becomes empty text here and so counts as a mismatch.
                if (to_lower_utf8("\u0130X").value_or("") != "i\u0307x") {
                    ++wrong;
                }
            }
        });
    }
    // A std::thread destroyed while still joinable ends the process, so they are joined by hand,
    // before the count is read.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST(UrlHost, PercentDecodeKeepsStrayPercentSigns) {
    // A "%" is decoded only with two hex digits after it: "%41" and "%4a" give A and J, while
    // "%zz", "%4" and the last "%" stay. In a host such a leftover "%" is then refused as
    // forbidden.
    EXPECT_EQ(percent_decode("a%41%4a%zz%4%"), "aAJ%zz%4%");
    EXPECT_EQ(percent_decode("%00%FF"), std::string("\0\xFF", 2));
}

// Expected head of one URL. User name and password are in percent-encoded form, and an empty one
// reads the same as one that is absent.
struct HeadCase {
    std::string input;
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<std::string> host;  // serialised; nothing when there is no authority
    // Holds nothing when the URL gives no port, gives an empty one or names the scheme's default.
    std::optional<std::uint16_t> port;
    // What follows the authority, or the scheme's colon if there is none, delimiter included and
    // not normalised.
    std::string rest;
};

TEST(UrlHead, SplitsSchemeCredentialsHostAndPort) {
    const std::vector<HeadCase> cases = {
        {"https://example.com", "https", "", "", "example.com", std::nullopt, ""},
        {"HTTPS://EXAMPLE.COM:443/a?b#c", "https", "", "", "example.com", std::nullopt, "/a?b#c"},
        {"http://example.com:80", "http", "", "", "example.com", std::nullopt, ""},
        {"http://example.com:0080/", "http", "", "", "example.com", std::nullopt, "/"},
        {"https://example.com:80", "https", "", "", "example.com", 80, ""},
        {"http://example.com:8080", "http", "", "", "example.com", 8080, ""},
        {"http://example.com:0", "http", "", "", "example.com", 0, ""},
        {"http://example.com:65535", "http", "", "", "example.com", 65535, ""},
        {"https://example.com:", "https", "", "", "example.com", std::nullopt, ""},
        {"ftp://example.com:21", "ftp", "", "", "example.com", std::nullopt, ""},
        {"wss://example.com:443", "wss", "", "", "example.com", std::nullopt, ""},
        // Special schemes skip any run of slashes and backslashes, or none at all.
        {"https:///example.com", "https", "", "", "example.com", std::nullopt, ""},
        {"https:\\\\example.com\\x", "https", "", "", "example.com", std::nullopt, "\\x"},
        {"https:example.com", "https", "", "", "example.com", std::nullopt, ""},
        {"https://example.com?q", "https", "", "", "example.com", std::nullopt, "?q"},
        {"https://example.com#f", "https", "", "", "example.com", std::nullopt, "#f"},
        // Credentials: the last "@" ends them, the first ":" splits them.
        {"https://user:pa:ss@example.com", "https", "user", "pa%3Ass", "example.com", std::nullopt,
         ""},
        {"https://@example.com", "https", "", "", "example.com", std::nullopt, ""},
        {"https://:@example.com", "https", "", "", "example.com", std::nullopt, ""},
        {"https://a@b@example.com", "https", "a%40b", "", "example.com", std::nullopt, ""},
        {"https://a b:c\u00FC@example.com", "https", "a%20b", "c%C3%BC", "example.com",
         std::nullopt, ""},
        {"https://x@example.com/@y", "https", "x", "", "example.com", std::nullopt, "/@y"},
        // Hosts go through the host parser.
        {"https://[::1]:8443/", "https", "", "", "[::1]", 8443, "/"},
        {"https://ex%61mple.com/", "https", "", "", "example.com", std::nullopt, "/"},
        {"https://*.example.com", "https", "", "", "*.example.com", std::nullopt, ""},
        {"https://127.1/", "https", "", "", "127.0.0.1", std::nullopt, "/"},
        {"https://\u043F\u0440\u0438\u043C\u0435\u0440.\u0440\u0444/", "https", "", "",
         "xn--e1afmkfd.xn--p1ai", std::nullopt, "/"},
        // Outer C0 controls and spaces are stripped; tabs and newlines anywhere are removed.
        {" \x01https://example.com/ \x1F", "https", "", "", "example.com", std::nullopt, "/"},
        {"ht\ntps://exa\tmple.com:4\r43", "https", "", "", "example.com", std::nullopt, ""},
        // Other schemes.
        {"foo://Host:12/p", "foo", "", "", "Host", 12, "/p"},
        {"foo:///p", "foo", "", "", "", std::nullopt, "/p"},
        {"foo://", "foo", "", "", "", std::nullopt, ""},
        {"foo:/p", "foo", "", "", std::nullopt, std::nullopt, "/p"},
        {"mailto:a@b", "mailto", "", "", std::nullopt, std::nullopt, "a@b"},
        {"example.com:80", "example.com", "", "", std::nullopt, std::nullopt, "80"},
        {"com.talvovpn.desktop://auth/callback?state=x", "com.talvovpn.desktop", "", "", "auth",
         std::nullopt, "/callback?state=x"},
        {"file:///etc/hosts", "file", "", "", "", std::nullopt, "/etc/hosts"},
        {"file://localhost/x", "file", "", "", "", std::nullopt, "/x"},
        {"file://LOCALHOST/x", "file", "", "", "", std::nullopt, "/x"},
        {"file://server/share", "file", "", "", "server", std::nullopt, "/share"},
        {"file://C:/x", "file", "", "", "", std::nullopt, "C:/x"},
        {"file:x", "file", "", "", "", std::nullopt, "x"},
    };
    for (const auto& c : cases) {
        auto head = parse_url_head(c.input);
        ASSERT_TRUE(head.has_value()) << c.input << ": " << head.error().text();
        EXPECT_EQ(head->scheme, c.scheme) << c.input;
        EXPECT_EQ(head->username, c.username) << c.input;
        EXPECT_EQ(head->password, c.password) << c.input;
        ASSERT_EQ(head->host.has_value(), c.host.has_value()) << c.input;
        if (c.host) {
            EXPECT_EQ(serialize_host(*head->host), *c.host) << c.input;
        }
        EXPECT_EQ(head->port, c.port) << c.input;
        EXPECT_EQ(head->rest, c.rest) << c.input;
    }
}

TEST(UrlHead, RefusesWithTheFailingPart) {
    struct Case {
        std::string input;
        ErrorCode code;
    };
    const std::vector<Case> cases = {
        {"", codes::invalid_url},
        {"example.com", codes::invalid_url},
        {"://example.com", codes::invalid_url},
        {"1https://example.com", codes::invalid_url},
        {"ht tps://example.com", codes::invalid_url},
        {"https://", codes::invalid_url},
        {"https:///", codes::invalid_url},
        {"https://?q", codes::invalid_url},
        {"https://:80", codes::invalid_url},
        {"https://user@", codes::invalid_url},
        {"https://user@/x", codes::invalid_url},
        {"foo://user@", codes::invalid_url},
        {"foo://:80", codes::invalid_url},
        {"https://example.com:65536", codes::invalid_port},
        {"https://example.com:8a", codes::invalid_port},
        {"https://example.com:-1", codes::invalid_port},
        {"https://example.com:+1", codes::invalid_port},
        {"https://example.com:80:90", codes::invalid_port},
        {"https://example.com:99999999999999999999999", codes::invalid_port},
        {"https://example.123", codes::invalid_host},
        {"https://ex ample.com", codes::invalid_host},
        {"https://ex%2Fample.com", codes::invalid_host},
        {"https://[::1/", codes::invalid_host},
        {"https://xn--abc.com", codes::invalid_host},
        {"foo://a\\b/", codes::invalid_host},
        {"file://ex ample/", codes::invalid_host},
        {"https://ex\xC3.com", codes::invalid_utf8},
    };
    for (const auto& c : cases) {
        auto head = parse_url_head(c.input);
        ASSERT_TRUE(head.is_error()) << c.input;
        EXPECT_EQ(head.error(), c.code) << c.input;
    }
}

TEST(Url, PathQueryAndFragmentStates) {
    struct Case {
        std::string input;
        std::string host;  // serialised; "-" for none
        std::string path;
        std::optional<std::string> query;
        std::optional<std::string> fragment;
    };
    // ".." removes the segment before it, also when escaped: "/x/%2E%2e/y/./z" adds x, drops it,
    // adds y, skips the dot and adds z, giving "/y/z". At the root there is nothing to remove, so
    // "/../../x" is "/x". In https a backslash separates segments and an empty path becomes "/";
    // foo does neither. Escaping differs too: "'" is escaped in the query of https but not of foo.
    const std::vector<Case> cases = {
        {"foo://Auth/callback?x=1", "Auth", "/callback", "x=1", std::nullopt},
        {"foo://a%75th/x", "a%75th", "/x", std::nullopt, std::nullopt},
        {"foo://h", "h", "", std::nullopt, std::nullopt},
        {"foo://h/", "h", "/", std::nullopt, std::nullopt},
        {"foo://h/x/../y", "h", "/y", std::nullopt, std::nullopt},
        {"foo://h/x/%2E%2e/y/./z", "h", "/y/z", std::nullopt, std::nullopt},
        {"foo://h/x/..", "h", "/", std::nullopt, std::nullopt},
        {"foo://h/../../x", "h", "/x", std::nullopt, std::nullopt},
        {"foo://h/x/.", "h", "/x/", std::nullopt, std::nullopt},
        {"foo://h/a\\b", "h", "/a\\b", std::nullopt, std::nullopt},
        {"https://h/a\\b/../c", "h", "/a/c", std::nullopt, std::nullopt},
        {"https://h", "h", "/", std::nullopt, std::nullopt},
        {"foo://h/a b{}?q r'#f g`", "h", "/a%20b%7B%7D", "q%20r'", "f%20g%60"},
        {"https://h/?q'", "h", "/", "q%27", std::nullopt},
        {"foo://h/x#", "h", "/x", std::nullopt, ""},
        {"foo://h?", "h", "", "", std::nullopt},
        {"foo://h/\xC3\xA9", "h", "/%C3%A9", std::nullopt, std::nullopt},
        {"mailto:a b?c", "-", "a b", "c", std::nullopt},
        {"foo:/x/../y", "-", "/y", std::nullopt, std::nullopt},
        {"foo:", "-", "", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = parse_url(c.input);
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(url->host ? serialize_host(*url->host) : "-", c.host);
        EXPECT_EQ(url->path_text(), c.path);
        EXPECT_EQ(url->query, c.query);
        EXPECT_EQ(url->fragment, c.fragment);
    }
    EXPECT_EQ(parse_url("foo://h:1/x")->port, 1);
    // A colon with no digits gives no port, not port 0.
    EXPECT_FALSE(parse_url("foo://h:/x")->port);
    EXPECT_EQ(parse_url("foo://u:p@h/")->password, "p");
    EXPECT_EQ(parse_url("https://h:99999/").error(), codes::invalid_port);
}

TEST(FormEncoding, SerialisesAndParsesAsTheUrlStandardDoes) {
    // A blank becomes "+", so a real "+" has to become %2B or the two could not be told apart.
    EXPECT_EQ(form_encode("aZ09*-._ ~+/=:&%\xC3\xA9"), "aZ09*-._+%7E%2B%2F%3D%3A%26%25%C3%A9");
    SecureString secure;
    append_form_encoded(secure, "a b");
    EXPECT_EQ(std::string(secure.begin(), secure.end()), "a+b");
    // "+" must turn into a blank before escapes are decoded; the other way round, the "+" that %2B
    // yields would be lost. Broken escapes stay as they are.
    EXPECT_EQ(form_decode("a+b%20c%2Bd%zz%4"), "a b c+d%zz%4");

    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Splitting comes before decoding, so the "=" from %3D lands in the value and splits nothing.
    // The first "=" divides a pair: "c=d=e" gives c and "d=e". An empty name is kept, while the
    // empty piece between two "&" is skipped.
    EXPECT_EQ(parse_form_pairs("a=1&&b&=x&c=d=e&%61+b=%3D"),
              (Pairs{{"a", "1"}, {"b", ""}, {"", "x"}, {"c", "d=e"}, {"a b", "="}}));
    EXPECT_TRUE(parse_form_pairs("").empty());
    EXPECT_TRUE(parse_form_pairs("&&").empty());
}

}  // namespace
}  // namespace vpn
