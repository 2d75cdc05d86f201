#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error_code.h"
#include "base/ip_address.h"
#include "base/result.h"
#include "base/secure_bytes.h"

// Hosts and authorities under the WHATWG URL Standard, with UTS #46 through ICU. The functions
// follow the standard's algorithms step by step so that the rest of its basic URL parser (path,
// query, fragment) can be added on top of parse_url_head without changing what is here.

namespace vpn {

namespace codes {
// Internal codes; callers map them to the code of their operation.
// The host is empty, holds a forbidden code point, fails UTS #46 or is a malformed IP address.
inline constexpr ErrorCode invalid_host{"invalidHost"};
// The port holds a non-digit or exceeds 65535.
inline constexpr ErrorCode invalid_port{"invalidPort"};
// No scheme, or an authority that is present but empty.
inline constexpr ErrorCode invalid_url{"invalidUrl"};
}  // namespace codes

enum class HostKind {
    domain,  // ASCII, lower case, Punycode for non-ASCII labels
    ipv4,
    ipv6,
    opaque,  // the host of a non-special scheme, percent-encoded
    empty,   // e.g. "file:///x", or "foo://" with nothing after it
};

struct UrlHost {
    HostKind kind = HostKind::empty;
    std::string name;   // for domain and opaque hosts
    IpAddress address;  // for ipv4 and ipv6 hosts

    friend bool operator==(const UrlHost&, const UrlHost&) = default;
};

// The host serialiser: IPv6 in brackets and without a dotted tail, everything else as it is.
std::string serialize_host(const UrlHost& host);

// "Special" schemes are parsed with the stricter host rules (domains, IPv4 number forms).
enum class SchemeKind { special, not_special };

// ftp, file, http, https, ws, wss; `scheme` must already be lower case.
bool is_special_scheme(std::string_view scheme);
// The port a special scheme implies (none for "file" and non-special schemes).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Percent-decodes bytes: "%" followed by two hex digits becomes that byte; any other "%" stays.
std::string percent_decode(std::string_view input);

// The standard's "domain to ASCII" with beStrict false: UTS #46 ToASCII, non-transitional, with
// CheckBidi and CheckJoiners, without CheckHyphens, STD3 rules or DNS length checks; then an empty
// result or a forbidden domain code point fails. `domain` is UTF-8.
Result<std::string> domain_to_ascii(std::string_view domain);

// The host parser. For a special scheme: a bracketed IPv6 literal, or percent-decoding, UTS #46
// and then the IPv4 parser (decimal, 0x hex, 0 octal, fewer than four parts) when the last label
// is numeric. For other schemes: an opaque host. `input` is UTF-8.
Result<UrlHost> parse_host(std::string_view input, SchemeKind scheme);

// A URL up to where its path begins, parsed without a base URL.
struct UrlHead {
    std::string scheme;    // lower case
    std::string username;  // percent-encoded as the standard serialises it
    std::string password;
    std::optional<UrlHost> host;        // absent when the URL has no authority ("mailto:x")
    std::optional<std::uint16_t> port;  // absent when not given or the scheme's default
    std::string rest;                   // path, query and fragment, not yet parsed
};

// Runs the basic URL parser's states from scheme start through the port (and the file host
// states) on UTF-8 text: leading and trailing C0 controls and spaces are stripped and tabs and
// newlines removed as the standard does, extra slashes after a special scheme are skipped, the
// last "@" ends the credentials, and a port must be digits no greater than 65535.
Result<UrlHead> parse_url_head(std::string_view input);

// A whole URL parsed without a base URL: the head above, then the path, query and fragment states.
struct Url {
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<UrlHost> host;
    std::optional<std::uint16_t> port;
    // Percent-encoded segments with "." and ".." resolved; unused when the path is opaque.
    std::vector<std::string> path;
    // The path of a URL without an authority whose path does not start with "/" ("mailto:x").
    std::optional<std::string> opaque_path;
    std::optional<std::string> query;     // without the "?", percent-encoded
    std::optional<std::string> fragment;  // without the "#"; present but empty for a trailing "#"

    // The path serialiser: the opaque path, or "/" before each segment.
    std::string path_text() const;
};

// The basic URL parser on UTF-8 text. The file scheme's drive-letter quirks beyond the host are
// not modelled: nothing here reads file URLs.
Result<Url> parse_url(std::string_view input);

// The application/x-www-form-urlencoded byte serialiser: ASCII letters, digits and "*-._" stay,
// a space becomes "+", every other byte "%" and two upper-case hex digits. `String` is
// std::string or SecureString (for form bodies that carry secrets).
template <typename String>
void append_form_encoded(String& out, std::string_view text);
std::string form_encode(std::string_view text);
extern template void append_form_encoded(std::string&, std::string_view);
extern template void append_form_encoded(SecureString&, std::string_view);

// "+" becomes a space, then percent-escapes are decoded; a "%" not followed by two hex digits
// stays.
std::string form_decode(std::string_view text);

// The form parser's splitting: pairs at "&" (empty ones skipped), each at its first "=" (a pair
// without one has an empty value), both sides form-decoded. Bytes are kept as decoded.
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view text);

}  // namespace vpn
