#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error_code.h"
#include "base/result.h"

namespace vpn {

namespace codes {
// Text that is not an address in the form asked for. Internal: callers map it to their own code.
inline constexpr ErrorCode invalid_ip_address{"invalidIpAddress"};
}  // namespace codes

struct Ipv4Address {
    std::array<std::uint8_t, 4> bytes{};

    // The address as a number in host order, for range arithmetic.
    std::uint32_t to_uint32() const;
    static Ipv4Address from_uint32(std::uint32_t value);

    friend bool operator==(const Ipv4Address&, const Ipv4Address&) = default;
};

struct Ipv6Address {
    std::array<std::uint8_t, 16> bytes{};

    // The eight 16-bit groups of the text form.
    std::array<std::uint16_t, 8> groups() const;
    static Ipv6Address from_groups(const std::array<std::uint16_t, 8>& groups);

    friend bool operator==(const Ipv6Address&, const Ipv6Address&) = default;
};

// An address of either family.
class IpAddress {
public:
    IpAddress() = default;  // 0.0.0.0
    IpAddress(const Ipv4Address& address) : address_(address) {}
    IpAddress(const Ipv6Address& address) : address_(address) {}

    bool is_v4() const { return std::holds_alternative<Ipv4Address>(address_); }
    bool is_v6() const { return std::holds_alternative<Ipv6Address>(address_); }
    // Reading the other family is a broken invariant.
    const Ipv4Address& v4() const;
    const Ipv6Address& v6() const;
    // Network order: 4 or 16 bytes.
    std::span<const std::uint8_t> bytes() const;

    friend bool operator==(const IpAddress&, const IpAddress&) = default;

private:
    std::variant<Ipv4Address, Ipv6Address> address_;
};

// Exactly four decimal parts of 0 to 255 and nothing else: no leading zeros (so "010.0.0.1"
// cannot be misread as octal somewhere else), no short or hexadecimal forms, no blanks.
Result<Ipv4Address> parse_ipv4(std::string_view text);

// The text forms of RFC 4291 section 2.2: one to four hex digits a group in either case, at
// most one "::" standing for one or more zero groups, and an optional dotted IPv4 tail written
// as parse_ipv4 accepts it. No zone ids, brackets or prefix lengths.
Result<Ipv6Address> parse_ipv6(std::string_view text);

// Either family, the whole text: a dotted IPv4 address or an IPv6 address as above.
Result<IpAddress> parse_ip_address(std::string_view text);

std::string format_ipv4(const Ipv4Address& address);

// Whether an IPv6 text may end in dotted IPv4 notation.
enum class Ipv4Tail {
    // Only for IPv4-mapped addresses (::ffff:0:0/96), the one well-known prefix that marks an
    // embedded IPv4 address by itself (RFC 5952 section 5).
    mapped,
    // Never: eight hex groups at most (the URL Standard's host serialisation).
    never,
};

// RFC 5952 section 4: lower-case hex without leading zeros, the longest run of two or more zero
// groups written as "::" (the first run on a tie), a single zero group written as "0".
std::string format_ipv6(const Ipv6Address& address, Ipv4Tail tail = Ipv4Tail::mapped);

std::string format_ip_address(const IpAddress& address);

// True when the first `prefix_length` bits of `address` equal those of `network` and both are
// of one family. A prefix longer than the family's width is a broken invariant.
bool is_in_network(const IpAddress& address, const IpAddress& network, unsigned prefix_length);

}  // namespace vpn
