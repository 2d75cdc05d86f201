/*
 * Parses absolute URLs along the states of the WHATWG URL Standard, and encodes and decodes form
 * data. parse_url() first has parse_url_head() take the scheme, credentials, host and port, then
 * splits the `rest` it hands back into path, query and fragment. parse_host() sorts a host into
 * IPv6, opaque, IPv4 or domain form. Every component is escaped by one shared encoder, given the
 * character set that applies there, and failures travel up as error codes.
 */
#include "base/url.h"

#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <limits>
#include <vector>

#include "base/unicode.h"
#include "base/verify.h"

namespace vpn {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Plain range tests, unlike the <cctype> functions, ignore the locale and accept negative char
// values.
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_hex_digit(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Call it only for characters is_ascii_hex_digit() accepts. 'F' is lowered to 'f', five past 'a',
// and so gives 15.
int hex_value(char c) {
    if (is_ascii_digit(c)) {
        return c - '0';
    }
    return ascii_lower(c) - 'a' + 10;
}

// NUL, tab, LF, CR, space and # / : < > ? @ [ \ ] ^ |
constexpr std::string_view kForbiddenHostCodePoints{"\0\t\n\r #/:<>?@[\\]^|", 17};

// The set begins with NUL, so it is built with an explicit length; without one it would end at
// once and match nothing.
bool is_forbidden_host_code_point(char c) {
    return kForbiddenHostCodePoints.find(c) != std::string_view::npos;
}

// Checked after decoding, so a '%' here is a literal one: "%2541" decodes once to "%41" and is
// then refused.
bool is_forbidden_domain_code_point(char c) {
    const auto u = static_cast<unsigned char>(c);
    return is_forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

bool in_c0_control_set(unsigned char c) {
    return c <= 0x1F || c > 0x7E;
}

// '%' is not in the set, so escapes already present in the input are kept rather than encoded
// twice.
bool in_userinfo_set(unsigned char c) {
    constexpr std::string_view kOthers{" \"#<>?`{}/:;=@[\\]^|"};
    return in_c0_control_set(c) || kOthers.find(static_cast<char>(c)) != std::string_view::npos;
}

// Percent-encodes byte by byte, which for UTF-8 input is the standard's UTF-8 percent-encode:
// every byte of a non-ASCII code point lies above 0x7E and so in every encode set.
template <typename InSet>
void percent_encode_append(std::string_view input, InSet in_set, std::string& out) {
    for (char c : input) {
        // A plain char may be negative, which would index kHexDigits out of bounds. The two bytes
        // of "é" come out as "%C3%A9".
        const auto u = static_cast<unsigned char>(c);
        if (in_set(u)) {
            out += '%';
            out += kHexDigits[u >> 4];
            out += kHexDigits[u & 0xF];
        } else {
            out += c;
        }
    }
}

// Empty parts are kept: "a..b" gives three parts, "1." gives "1" and an empty one, and empty input
// gives one empty part. The result therefore has at least one element, which the callers' back()
// relies on. The parts are views into `input`.
std::vector<std::string_view> split_on_dots(std::string_view input) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = input.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(input.substr(start));
            return parts;
        }
        parts.push_back(input.substr(start, dot - start));
        start = dot + 1;
    }
}

// Large enough to tell "too big for any IPv4 part" apart without overflowing.
constexpr std::uint64_t kNumberCap = std::uint64_t{1} << 40;

// The IPv4 number parser; nullopt is failure.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) {
        return std::nullopt;
    }
    unsigned radix = 10;
    // The prefix picks the radix: "0x1f" is 31, "010" is 8, and "08" fails because 8 is no octal
    // digit. A bare "0x" has no digits left and counts as 0, while a lone "0" is too short for
    // either prefix and stays decimal.
    if (input.size() >= 2 && (input.starts_with("0x") || input.starts_with("0X"))) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : input) {
        const bool valid = radix == 16
                               ? is_ascii_hex_digit(c)
                               : is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix;
        if (!valid) {
            return std::nullopt;
        }
        // `value` enters each round at no more than 2^40, so even times 16 it stays far below the
        // 64-bit limit.
        value = value * radix + static_cast<unsigned>(hex_value(c));
        if (value > kNumberCap) {
            value = kNumberCap;  // saturate: only "out of range" matters from here on
        }
    }
    return value;
}

// Decides whether a domain has to be read as an IPv4 address. Once this says yes, parse_host()
// treats a parse failure as an invalid host and does not fall back to a domain name.
bool ends_in_a_number(std::string_view input) {
    auto parts = split_on_dots(input);
    // One trailing dot is ignored, so "1.2.3.4." still counts as a number.
    if (parts.back().empty()) {
        if (parts.size() == 1) {
            return false;
        }
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
        return true;
    }
    return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts. The last part fills all the bytes the earlier ones leave, so "1.256"
// means 1.0.1.0.
Result<Ipv4Address> parse_url_ipv4(std::string_view input) {
    auto parts = split_on_dots(input);
    if (parts.back().empty() && parts.size() > 1) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return codes::invalid_host;
    }
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number) {
            return codes::invalid_host;
        }
        numbers.push_back(*number);
    }
    // All parts but the last stand for exactly one byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return codes::invalid_host;
        }
    }
    const std::uint64_t last = numbers.back();
    // With n parts the last one covers 5 - n bytes: its limit is 2^8 for four parts and 2^32 for
    // one. A number saturated at 2^40 is over every such limit.
    if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
        return codes::invalid_host;
    }
    std::uint64_t ipv4 = last;
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        // The first part lands in the top byte (shift 24), the second at 16 and the third at 8;
        // the checks above keep them from overlapping `last`.
        ipv4 += numbers[i] << (8 * (3 - i));
    }
    return Ipv4Address::from_uint32(static_cast<std::uint32_t>(ipv4));
}

const UIDNA* url_idna() {
    // Immutable after creation and safe to share between threads; never closed, so no call can
    // race with static destruction at exit.
    static const UIDNA* idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        // Non-transitional processing keeps characters such as "ß" and encodes them in Punycode,
        // where the transitional form would turn "ß" into "ss" and so name another domain.
        UIDNA* created = uidna_openUTS46(
            UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
        VPN_VERIFY(U_SUCCESS(status) && created != nullptr);
        return created;
    }();
    return idna;
}

// ICU has no CheckHyphens or VerifyDnsLength switches; the standard turns both off, so their
// error bits are ignored.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Hosts of non-special schemes are neither decoded, lower-cased nor mapped to ASCII; only controls
// and non-ASCII bytes are escaped. '%' is allowed, so existing escapes pass through.
Result<UrlHost> parse_opaque_host(std::string_view input) {
    for (char c : input) {
        if (is_forbidden_host_code_point(c)) {
            return codes::invalid_host;
        }
    }
    if (input.empty()) {
        return UrlHost{};
    }
    UrlHost host{HostKind::opaque, {}, {}};
    percent_encode_append(input, in_c0_control_set, host.name);
    return host;
}

bool is_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

}  // namespace

// Puts back the brackets that parse_host() strips from an IPv6 address. The name kinds already
// hold their final text.
std::string serialize_host(const UrlHost& host) {
    switch (host.kind) {
        case HostKind::ipv4:
            return format_ipv4(host.address.v4());
        case HostKind::ipv6:
            return "[" + format_ipv6(host.address.v6(), Ipv4Tail::never) + "]";
        case HostKind::domain:
        case HostKind::opaque:
        case HostKind::empty:
            return host.name;
    }
    VPN_UNREACHABLE();
}

// The comparison is case-sensitive; parse_url_head() lower-cases the scheme before asking.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" ||
           scheme == "ws" || scheme == "wss";
}

// "file" is special yet has no default port, so it ends in nullopt like an unknown scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "ftp") {
        return 21;
    }
    if (scheme == "http" || scheme == "ws") {
        return 80;
    }
    if (scheme == "https" || scheme == "wss") {
        return 443;
    }
    return std::nullopt;
}

// Makes a single pass and copies malformed escapes such as "%4" or "%zz" unchanged. The result
// need not be UTF-8, since "%FF" becomes one raw byte; domain_to_ascii() validates again for that
// reason.
std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex_digit(input[i + 1]) &&
            is_ascii_hex_digit(input[i + 2])) {
            // "%41" gives 4 * 16 + 1 = 65, the letter 'A'.
            out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
            i += 2;
        } else {
            out += input[i];
        }
    }
    return out;
}

Result<std::string> domain_to_ascii(std::string_view domain) {
    // Ill-formed bytes would decode to U+FFFD, which UTS #46 disallows: refuse them up front.
    if (decode_utf8(domain).is_error()) {
        return codes::invalid_host;
    }
    // ICU takes 32-bit lengths; this limit keeps both the input and the doubled buffer below
    // within them.
    if (domain.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4)) {
        return codes::invalid_host;
    }
    std::string out(domain.size() * 2 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t written =
            uidna_nameToASCII_UTF8(url_idna(), domain.data(), static_cast<int32_t>(domain.size()),
                                   out.data(), static_cast<int32_t>(out.size()), &info, &status);
        // On overflow ICU reports the size it needs, so the second attempt uses exactly that. A
        // second overflow falls through to the failure test.
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(written), '\0');
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) {
            return codes::invalid_host;
        }
        out.resize(static_cast<std::size_t>(written));
        break;
    }
    // Characters that the mapping drops, such as a soft hyphen, can leave nothing, and the
    // empty-label error is among the ignored ones.
    if (out.empty()) {
        return codes::invalid_host;
    }
    // The output is checked because decoding and mapping can produce delimiters: "a%2Fb" arrives
    // here as "a/b" and must not become a host.
    for (char c : out) {
        if (static_cast<unsigned char>(c) > 0x7F || is_forbidden_domain_code_point(c)) {
            return codes::invalid_host;
        }
    }
    return out;
}

// Brackets are tested first, so IPv6 works for every scheme. After that the scheme decides:
// non-special hosts stay opaque, special ones are decoded, mapped to ASCII and only then tested
// for IPv4.
Result<UrlHost> parse_host(std::string_view input, SchemeKind scheme) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']')) {
            return codes::invalid_host;
        }
        // The standard's IPv6 parser accepts exactly the RFC 4291 text forms with a strict
        // dotted tail, which is what parse_ipv6 reads.
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (address.is_error()) {
            return codes::invalid_host;
        }
        return UrlHost{HostKind::ipv6, {}, IpAddress(address.value())};
    }
    if (scheme == SchemeKind::not_special) {
        return parse_opaque_host(input);
    }
    if (input.empty()) {
        return codes::invalid_host;
    }
    std::string ascii = TRY(domain_to_ascii(percent_decode(input)));
    // Testing the mapped text also catches escaped digits: "%31.1" becomes "1.1" and yields
    // 1.0.0.1.
    if (ends_in_a_number(ascii)) {
        const Ipv4Address address = TRY(parse_url_ipv4(ascii));
        return UrlHost{HostKind::ipv4, {}, IpAddress(address)};
    }
    return UrlHost{HostKind::domain, std::move(ascii), {}};
}

// Parses up to the end of the authority and leaves the remainder in `rest`, unparsed. The whole
// input is validated as UTF-8 first, so the later steps can work byte by byte.
Result<UrlHead> parse_url_head(std::string_view raw) {
    if (decode_utf8(raw).is_error()) {
        return codes::invalid_utf8;
    }
    auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!raw.empty() && is_c0_or_space(raw.front())) {
        raw.remove_prefix(1);
    }
    while (!raw.empty() && is_c0_or_space(raw.back())) {
        raw.remove_suffix(1);
    }
    std::string input;
    input.reserve(raw.size());
    for (char c : raw) {
        // Tabs and line breaks vanish anywhere, even inside the scheme or host, while inner spaces
        // stay for the later steps to judge.
        if (c != '\t' && c != '\n' && c != '\r') {
            input += c;
        }
    }

    UrlHead head;
    // Scheme start and scheme states. Without a base URL, anything but a scheme is a failure.
    std::size_t pointer = 0;
    if (input.empty() || !is_ascii_alpha(input[0])) {
        return codes::invalid_url;
    }
    while (pointer < input.size() && input[pointer] != ':') {
        const char c = input[pointer];
        if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') {
            return codes::invalid_url;
        }
        head.scheme += ascii_lower(c);
        ++pointer;
    }
    // No ':' was found, so text such as "example.com" is not an absolute URL.
    if (pointer == input.size()) {
        return codes::invalid_url;
    }
    ++pointer;  // the ':'
    // Views the local `input`, which is why `head.rest` is stored as a string of its own on every
    // path out.
    std::string_view remaining = std::string_view(input).substr(pointer);
    const bool special = is_special_scheme(head.scheme);
    const SchemeKind kind = special ? SchemeKind::special : SchemeKind::not_special;
    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

    if (head.scheme == "file") {
        // File state: the host is empty unless two slashes introduce one.
        head.host = UrlHost{};
        // With fewer than two slashes, as in "file:/x", the host stays empty and all the text goes
        // to the path.
        if (remaining.size() >= 2 && is_slash(remaining[0]) && is_slash(remaining[1])) {
            remaining.remove_prefix(2);
            const std::size_t end = remaining.find_first_of("/\\?#");
            const std::string_view buffer = remaining.substr(0, end);
            if (is_windows_drive_letter(buffer)) {
                // "file://C:/x": the drive letter belongs to the path.
            } else {
                if (!buffer.empty()) {
                    UrlHost host = TRY(parse_host(buffer, SchemeKind::special));
                    if (!(host.kind == HostKind::domain && host.name == "localhost")) {
                        head.host = std::move(host);
                    }
                }
                remaining.remove_prefix(buffer.size());
            }
        }
        head.rest = std::string(remaining);
        return head;
    }

    if (special) {
        // Special authority (ignore) slashes states: any run of slashes and backslashes.
        while (!remaining.empty() && is_slash(remaining.front())) {
            remaining.remove_prefix(1);
        }
    } else if (remaining.starts_with("//")) {
        remaining.remove_prefix(2);
    } else {
        // An opaque path, or a path without an authority: no host.
        head.rest = std::string(remaining);
        // `head.host` stays unset here, unlike the empty host of a file URL; parse_url() relies on
        // that difference to recognise an opaque path.
        return head;
    }

    // Authority state: the authority ends at the first path, query or fragment delimiter.
    std::size_t end = 0;
    while (end < remaining.size() && !is_slash(remaining[end]) && remaining[end] != '?' &&
           remaining[end] != '#') {
        ++end;
    }
    std::string_view authority = remaining.substr(0, end);
    head.rest = std::string(remaining.substr(end));

    // The last '@' ends the credentials, and earlier ones are escaped: "a@b@c" gives username
    // "a%40b" and host "c".
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        // The first ':' splits name from password, so "u:p:q" has password "p%3Aq".
        const std::size_t colon = userinfo.find(':');
        percent_encode_append(userinfo.substr(0, colon), in_userinfo_set, head.username);
        if (colon != std::string_view::npos) {
            percent_encode_append(userinfo.substr(colon + 1), in_userinfo_set, head.password);
        }
        authority.remove_prefix(at + 1);
        if (authority.empty()) {
            return codes::invalid_url;
        }
    }

    // Host state: a ':' outside brackets starts the port.
    std::size_t port_start = std::string_view::npos;
    bool inside_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        // Colons within an IPv6 literal are skipped: in "[::1]:8080" the port starts at index 5.
        if (authority[i] == ':' && !inside_brackets) {
            port_start = i;
            break;
        }
        if (authority[i] == '[') {
            inside_brackets = true;
        }
        if (authority[i] == ']') {
            inside_brackets = false;
        }
    }
    const std::string_view host_text = authority.substr(0, port_start);
    if (host_text.empty() && (special || port_start != std::string_view::npos)) {
        return codes::invalid_url;
    }
    head.host = TRY(parse_host(host_text, kind));

    if (port_start != std::string_view::npos) {
        const std::string_view port_text = authority.substr(port_start + 1);
        std::uint32_t port = 0;
        for (char c : port_text) {
            if (!is_ascii_digit(c)) {
                return codes::invalid_port;
            }
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            // Checking after each digit keeps `port` far from overflow however long the text is;
            // leading zeros do no harm.
            if (port > 65535) {
                return codes::invalid_port;
            }
        }
        if (!port_text.empty() && default_port(head.scheme) != port) {
            head.port = static_cast<std::uint16_t>(port);
        }
    }
    return head;
}

}  // namespace vpn

namespace vpn {

namespace {

bool in_query_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// An apostrophe is escaped only in the queries of special schemes.
bool in_special_query_set(unsigned char c) {
    return in_query_set(c) || c == '\'';
}
// Built on the query set, so a character added there is escaped in paths too.
bool in_path_set(unsigned char c) {
    return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
// Not derived from the query set: '#' is missing here, so "#b#c" keeps its second '#' as it
// stands.
bool in_fragment_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}

// Only `text` is lowered; `lower` must be given in lower case.
bool equals_ascii_lower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ascii_lower(text[i]) != lower[i]) {
            return false;
        }
    }
    return true;
}

// An escaped dot counts as a dot in either case, since parse_path() leaves "%2e" encoded in its
// buffer.
bool is_single_dot_segment(std::string_view segment) {
    return segment == "." || equals_ascii_lower(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment) {
    return segment == ".." || equals_ascii_lower(segment, ".%2e") ||
           equals_ascii_lower(segment, "%2e.") || equals_ascii_lower(segment, "%2e%2e");
}

// The path state over `input` (already past the path start state), up to "?" or "#".
std::size_t parse_path(std::string_view input, bool special, std::vector<std::string>& path) {
    auto is_separator = [&](char c) { return c == '/' || (special && c == '\\'); };
    std::size_t pointer = 0;
    std::string buffer;
    while (true) {
        // The end of input acts as one more delimiter, so the last segment is handled by the same
        // branch as the others.
        const bool at_end = pointer == input.size();
        const char c = at_end ? '\0' : input[pointer];
        if (at_end || is_separator(c) || c == '?' || c == '#') {
            const bool slash_follows = !at_end && is_separator(c);
            if (is_double_dot_segment(buffer)) {
                // With nothing left to remove, ".." is dropped, so a path cannot climb above its
                // root.
                if (!path.empty()) {
                    path.pop_back();
                }
                // A closing dot segment leaves an empty one behind to keep the final slash:
                // "a/b/.." becomes "a" and "", written as "/a/".
                if (!slash_follows) {
                    path.emplace_back();
                }
            } else if (is_single_dot_segment(buffer)) {
                if (!slash_follows) {
                    path.emplace_back();
                }
            } else {
                // Empty segments are kept, so "a//b" has three, and empty input yields a single
                // one that path_text() writes as "/".
                path.push_back(std::move(buffer));
            }
            // Needed on every branch: dot segments are still in the buffer, and a moved-from
            // string has unspecified contents.
            buffer.clear();
            if (!slash_follows) {
                // The index of the '?' or '#', or the input's size; parse_url() goes on from
                // there.
                return pointer;
            }
        } else {
            // Encoding single bytes suffices because the set is tested byte by byte.
            percent_encode_append(input.substr(pointer, 1), in_path_set, buffer);
        }
        ++pointer;
    }
}

}  // namespace

std::string Url::path_text() const {
    // An opaque path is returned as it is, with no slash put in front.
    if (opaque_path) {
        return *opaque_path;
    }
    std::string out;
    // Keeps "/.//x" from reading back as a URL with a host.
    if (!host && path.size() > 1 && path[0].empty()) {
        out += "/.";
    }
    for (const std::string& segment : path) {
        out += '/';
        out += segment;
    }
    return out;
}

Result<Url> parse_url(std::string_view input) {
    UrlHead head = TRY(parse_url_head(input));
    Url url;
    url.scheme = std::move(head.scheme);
    url.username = std::move(head.username);
    url.password = std::move(head.password);
    url.host = std::move(head.host);
    url.port = head.port;

    const bool special = is_special_scheme(url.scheme);
    std::string_view rest = head.rest;
    auto is_separator = [&](char c) { return c == '/' || (special && c == '\\'); };

    std::size_t end = 0;
    // This catches URLs such as "mailto:a@b", where neither a host nor a slash follows the scheme.
    if (!url.host && !rest.empty() && !is_separator(rest[0])) {
        // Opaque path state: only C0 controls and non-ASCII are encoded.
        end = rest.find_first_of("?#");
        std::string opaque;
        percent_encode_append(rest.substr(0, end), in_c0_control_set, opaque);
        url.opaque_path = std::move(opaque);
        if (end == std::string_view::npos) {
            end = rest.size();
        }
    } else if (special) {
        // Path start state: a special URL always has a path; its leading slash is consumed.
        if (!rest.empty() && is_separator(rest[0])) {
            // Shortening `rest` itself keeps the index from parse_path() valid for the query and
            // fragment steps.
            rest.remove_prefix(1);
        }
        end = parse_path(rest, special, url.path);
    } else if (!rest.empty() && rest[0] != '?' && rest[0] != '#') {
        if (is_separator(rest[0])) {
            rest.remove_prefix(1);
        }
        end = parse_path(rest, special, url.path);
    } else if (!url.host) {
        // Only the scheme was given, as in "foo:".
        url.opaque_path = std::string();
    }

    // The query must come first: it stops at '#', while a '?' after the '#' belongs to the
    // fragment. A bare "?" sets an empty query, distinct from none.
    if (end < rest.size() && rest[end] == '?') {
        const std::size_t hash = rest.find('#', end + 1);
        // Without a '#' the count is huge, and substr() cuts it to what is left.
        const std::string_view query = rest.substr(end + 1, hash - (end + 1));
        std::string encoded;
        percent_encode_append(query, special ? in_special_query_set : in_query_set, encoded);
        url.query = std::move(encoded);
        end = hash == std::string_view::npos ? rest.size() : hash;
    }
    if (end < rest.size() && rest[end] == '#') {
        std::string encoded;
        percent_encode_append(rest.substr(end + 1), in_fragment_set, encoded);
        url.fragment = std::move(encoded);
    }
    return url;
}

// Writes straight into the caller's string, so with a SecureString the encoded text never passes
// through an ordinary buffer. "a b&c" becomes "a+b%26c", and a literal '+' becomes "%2B".
template <typename String>
void append_form_encoded(String& out, std::string_view text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '*' || c == '-' || c == '.' ||
            c == '_') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHexDigits[u >> 4];
            out += kHexDigits[u & 0xF];
        }
    }
}

// The template is defined in this source file, so a further string type needs its own
// instantiation here.
template void append_form_encoded(std::string&, std::string_view);
template void append_form_encoded(SecureString&, std::string_view);

std::string form_encode(std::string_view text) {
    std::string out;
    append_form_encoded(out, text);
    return out;
}

std::string form_decode(std::string_view text) {
    std::string spaced(text);
    // Plus signs must be replaced before the escapes are decoded; otherwise "%2B" would turn into
    // '+' and then into a space.
    for (char& c : spaced) {
        if (c == '+') {
            c = ' ';
        }
    }
    return percent_decode(spaced);
}

std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    // Each round moves `start` past an '&' or past the end, so the loop also ends for empty text.
    while (start <= text.size()) {
        std::size_t amp = text.find('&', start);
        if (amp == std::string_view::npos) {
            amp = text.size();
        }
        const std::string_view pair = text.substr(start, amp - start);
        // Empty pieces, as in "a=1&&b=2", are skipped, but a lone "=" still gives a pair of empty
        // strings.
        if (!pair.empty()) {
            // Only the first '=' separates: "a=b=c" has value "b=c", and "a" alone has an empty
            // value. Splitting before decoding keeps an escaped '&' or '=' inside its name or
            // value.
            const std::size_t equals = pair.find('=');
            const std::string_view name = pair.substr(0, equals);
            const std::string_view value =
                equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
            pairs.emplace_back(form_decode(name), form_decode(value));
        }
        start = amp + 1;
    }
    return pairs;
}

}  // namespace vpn
