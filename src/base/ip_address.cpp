/*
 * Parses, formats and compares IPv4 and IPv6 addresses, which are held as bytes in network order.
 * Text comes in through parse_ip_address, which picks the family by looking for a colon, and goes
 * out through format_ip_address. The IPv6 code works mostly on eight 16-bit groups and converts to
 * or from bytes at the edges. Bad text is an ordinary error result, while reading the wrong family
 * or passing too long a prefix trips VPN_VERIFY.
 */
#include "base/ip_address.h"

#include <cstdio>
#include <span>

#include "base/byte_order.h"
#include "base/hex.h"
#include "base/verify.h"

namespace vpn {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::uint32_t Ipv4Address::to_uint32() const {
    return load_u32_be(bytes);
}

Ipv4Address Ipv4Address::from_uint32(std::uint32_t value) {
    return Ipv4Address{store_u32_be(value)};
}

std::array<std::uint16_t, 8> Ipv6Address::groups() const {
    std::array<std::uint16_t, 8> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = load_u16_be(std::span(bytes).subspan(2 * i).first<2>());
    }
    return out;
}

Ipv6Address Ipv6Address::from_groups(const std::array<std::uint16_t, 8>& groups) {
    Ipv6Address out;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        auto group = store_u16_be(groups[i]);
        out.bytes[2 * i] = group[0];
        out.bytes[2 * i + 1] = group[1];
    }
    return out;
}

const Ipv4Address& IpAddress::v4() const {
    VPN_VERIFY(is_v4());
    return std::get<Ipv4Address>(address_);
}

const Ipv6Address& IpAddress::v6() const {
    VPN_VERIFY(is_v6());
    return std::get<Ipv6Address>(address_);
}

// The span points into this object, so it must not be used once the address is destroyed or
// reassigned.
std::span<const std::uint8_t> IpAddress::bytes() const {
    if (is_v4()) {
        return std::get<Ipv4Address>(address_).bytes;
    }
    return std::get<Ipv6Address>(address_).bytes;
}

Result<Ipv4Address> parse_ipv4(std::string_view text) {
    Ipv4Address out;
    std::size_t pos = 0;
    for (std::size_t part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') {
                return codes::invalid_ip_address;
            }
            ++pos;
        }
        const std::size_t start = pos;
        unsigned value = 0;
        // Three digits at most keep the value below 1000; a fourth digit is left in place and
        // fails the test for the dot or for the end of the text.
        while (pos < text.size() && is_digit(text[pos]) && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        const std::size_t length = pos - start;
        if (length == 0 || value > 255 || (length > 1 && text[start] == '0')) {
            return codes::invalid_ip_address;
        }
        out.bytes[part] = static_cast<std::uint8_t>(value);
    }
    if (pos != text.size()) {
        return codes::invalid_ip_address;
    }
    return out;
}

Result<Ipv6Address> parse_ipv6(std::string_view text) {
    std::array<std::uint16_t, 8> groups{};
    std::size_t count = 0;
    // How many groups stood before the "::", or -1 while none has been seen.
    int compress_at = -1;
    std::size_t pos = 0;

    if (text.starts_with("::")) {
        compress_at = 0;
        pos = 2;
    } else if (text.starts_with(":")) {
        return codes::invalid_ip_address;
    }
    while (pos < text.size()) {
        // Text remains though eight groups are stored; stopping here also keeps the writes below
        // inside the array.
        if (count == 8) {
            return codes::invalid_ip_address;
        }
        const std::size_t start = pos;
        unsigned value = 0;
        while (pos < text.size() && hex_digit_value(text[pos]) >= 0 && pos - start < 4) {
            value = value * 16 + static_cast<unsigned>(hex_digit_value(text[pos]));
            ++pos;
        }
        if (pos < text.size() && text[pos] == '.') {
            // A dotted tail fills the last two groups and ends the text.
            if (count > 6) {
                return codes::invalid_ip_address;
            }
            Ipv4Address tail = TRY(parse_ipv4(text.substr(start)));
            groups[count++] = static_cast<std::uint16_t>((tail.bytes[0] << 8) | tail.bytes[1]);
            groups[count++] = static_cast<std::uint16_t>((tail.bytes[2] << 8) | tail.bytes[3]);
            break;
        }
        // No digit where a group must start, as at the third colon of "1:::2".
        if (pos == start) {
            return codes::invalid_ip_address;
        }
        groups[count++] = static_cast<std::uint16_t>(value);
        if (pos == text.size()) {
            break;
        }
        if (text[pos] != ':') {
            return codes::invalid_ip_address;
        }
        ++pos;
        if (pos < text.size() && text[pos] == ':') {
            // With a second "::" nobody could tell how many zero groups each one stands for.
            if (compress_at >= 0) {
                return codes::invalid_ip_address;
            }
            compress_at = static_cast<int>(count);
            ++pos;
        } else if (pos == text.size()) {
            return codes::invalid_ip_address;  // a single trailing colon
        }
    }

    if (compress_at < 0) {
        if (count != 8) {
            return codes::invalid_ip_address;
        }
        return Ipv6Address::from_groups(groups);
    }
    // "::" stands for at least one zero group.
    if (count > 7) {
        return codes::invalid_ip_address;
    }
    // Groups before the "::" keep their places and the rest move to the end. "1::2:3" has count 3
    // and split 1, so 1 stays at index 0, 2 and 3 go to 6 and 7, and 1 to 5 stay zero.
    std::array<std::uint16_t, 8> expanded{};
    const auto split = static_cast<std::size_t>(compress_at);
    for (std::size_t i = 0; i < split; ++i) {
        expanded[i] = groups[i];
    }
    const std::size_t tail_count = count - split;
    for (std::size_t i = 0; i < tail_count; ++i) {
        expanded[8 - tail_count + i] = groups[split + i];
    }
    return Ipv6Address::from_groups(expanded);
}

Result<IpAddress> parse_ip_address(std::string_view text) {
    if (text.find(':') != std::string_view::npos) {
        return IpAddress(TRY(parse_ipv6(text)));
    }
    return IpAddress(TRY(parse_ipv4(text)));
}

std::string format_ipv4(const Ipv4Address& address) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", address.bytes[0], address.bytes[1],
                  address.bytes[2], address.bytes[3]);
    return buffer;
}

std::string format_ipv6(const Ipv6Address& address, Ipv4Tail tail) {
    const auto& b = address.bytes;
    bool mapped = tail == Ipv4Tail::mapped && b[10] == 0xFF && b[11] == 0xFF;
    for (std::size_t i = 0; i < 10 && mapped; ++i) {
        mapped = b[i] == 0;
    }
    if (mapped) {
        return "::ffff:" + format_ipv4(Ipv4Address{{b[12], b[13], b[14], b[15]}});
    }

    const auto groups = address.groups();
    std::size_t best_start = 0;
    std::size_t best_length = 0;
    for (std::size_t i = 0; i < groups.size();) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < groups.size() && groups[j] == 0) {
            ++j;
        }
        if (j - i > best_length) {  // strictly longer, so the first run wins a tie
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    // A zero length switches off the "::" branch below, so a lone zero group prints as "0".
    if (best_length < 2) {
        best_length = 0;
    }

    std::string out;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (best_length > 0 && i == best_start) {
            out += "::";
            // The loop's own ++i makes the last step. For 1:0:0:0:0:0:0:1 the run starts at 1 with
            // length 6, so i becomes 6 here and 7 on the next round.
            i += best_length - 1;
            continue;
        }
        // After "::" the separator is already there, and the first group needs none.
        if (!out.empty() && out.back() != ':') {
            out += ':';
        }
        char buffer[5];
        std::snprintf(buffer, sizeof buffer, "%x", groups[i]);
        out += buffer;
    }
    return out;
}

std::string format_ip_address(const IpAddress& address) {
    return address.is_v4() ? format_ipv4(address.v4()) : format_ipv6(address.v6());
}

bool is_in_network(const IpAddress& address, const IpAddress& network, unsigned prefix_length) {
    const auto a = address.bytes();
    const auto n = network.bytes();
    // The prefix is measured against the network before the families are compared, so an IPv4
    // network with a prefix of 64 trips this even when the address is IPv6.
    VPN_VERIFY(prefix_length <= n.size() * 8);
    if (a.size() != n.size()) {
        return false;
    }
    const std::size_t whole = prefix_length / 8;
    for (std::size_t i = 0; i < whole; ++i) {
        if (a[i] != n[i]) {
            return false;
        }
    }
    const unsigned rest = prefix_length % 8;
    // This return also prevents a read past the end: with a full IPv4 prefix of 32, `whole` is 4
    // and a[4] does not exist.
    if (rest == 0) {
        return true;
    }
    // For a prefix of 20, `whole` is 2 and `rest` is 4, so the mask is 0xF0 and only the upper
    // half of the third byte counts.
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (a[whole] & mask) == (n[whole] & mask);
}

}  // namespace vpn
