/*
 * Converts tunnel profiles to and from JSON and decides whether their values may be used. Reading
 * checks the JSON shape and that the device id and the tunnel and DNS addresses parse; ranges, the
 * key and the endpoint are left to validate_tunnel_profile(), so a profile that was read still has
 * to be validated. The range checks rest on one prefix comparison over constant tables, with
 * addresses held as bytes, most significant first.
 */
#include "domain/profile.h"

#include <algorithm>
#include <array>

#include "base/base64.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace vpn {

namespace {

using Bytes4 = std::array<std::uint8_t, 4>;
using Bytes16 = std::array<std::uint8_t, 16>;

// Whether the leading `bits` of `address` equal those of `prefix`.
template <std::size_t N>
bool in_prefix(const std::array<std::uint8_t, N>& address,
               const std::array<std::uint8_t, N>& prefix, unsigned bits) {
    for (std::size_t i = 0; i < N && bits > 0; ++i) {
        unsigned take = std::min(bits, 8u);
        // The cast drops what was shifted out of the byte: for 2 bits, 0xFF << 6 is 0x3FC0 and
        // leaves 0xC0.
        auto mask = static_cast<std::uint8_t>(0xFF << (8 - take));
        if ((address[i] & mask) != (prefix[i] & mask))
            return false;
        bits -= take;
    }
    return true;
}

struct V4Range {
    Bytes4 prefix;
    unsigned bits;
};

// Prefix bytes left out of an initializer are zero, so {0x20, 0x01} stands for 2001::.
struct V6Range {
    Bytes16 prefix;
    unsigned bits;
};

constexpr V4Range non_public_v4[] = {
    {{0, 0, 0, 0}, 8},      {{10, 0, 0, 0}, 8},    {{100, 64, 0, 0}, 10},   {{127, 0, 0, 0}, 8},
    {{169, 254, 0, 0}, 16}, {{172, 16, 0, 0}, 12}, {{192, 0, 0, 0}, 24},    {{192, 0, 2, 0}, 24},
    {{192, 168, 0, 0}, 16}, {{198, 18, 0, 0}, 15}, {{198, 51, 100, 0}, 24}, {{203, 0, 113, 0}, 24},
    {{224, 0, 0, 0}, 3},
};

// Addresses under this prefix and the next carry an IPv4 address in their last four bytes.
constexpr V6Range ipv4_mapped{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96};
constexpr V6Range nat64_well_known{{0, 0x64, 0xff, 0x9b}, 96};
// Three bits of 0x20 admit first bytes 0x20 to 0x3F.
constexpr V6Range global_unicast{{0x20}, 3};
// Exceptions within global_unicast; the 23-bit entry spans 2001:0000 to 2001:01ff.
constexpr V6Range non_public_v6[] = {
    {{0x20, 0x01, 0x0d, 0xb8}, 32},
    {{0x20, 0x01}, 23},
    {{0x20, 0x02}, 16},
};

// The reserved ranges in their fixed order; `v4` is unused for IPv6 entries and vice versa.
struct ReservedRange {
    // Must be consulted before either range: the unused one has 0 bits and would match every
    // address.
    bool is_v4;
    V4Range v4;
    V6Range v6;
};

constexpr ReservedRange reserved_ranges[] = {
    {true, {{198, 19, 0, 0}, 16}, {}},
    {false, {}, {{0xfd, 0x7e, 0x74, 0x61, 0x6c, 0x76, 0x6f, 0x00}, 112}},
    {true, {{172, 31, 254, 0}, 30}, {}},
    {false, {}, {{0xfd, 0x7e, 0x74, 0x61, 0x6c, 0x76, 0x6f, 0xff}, 126}},
};

// Kept out of reserved_ranges, so overlaps_reserved_range() does not report it;
// validate_tunnel_profile() tests it separately.
constexpr V6Range service_internal_v6{{0xfd, 0x7e, 0x7a, 0x78, 0x76, 0x70, 0x6e, 0x00}, 64};

bool in(const Bytes4& address, const V4Range& range) {
    return in_prefix(address, range.prefix, range.bits);
}
bool in(const Bytes16& address, const V6Range& range) {
    return in_prefix(address, range.prefix, range.bits);
}

bool is_public_v4(const Bytes4& address) {
    return std::none_of(std::begin(non_public_v4), std::end(non_public_v4),
                        [&](const V4Range& range) { return in(address, range); });
}

Bytes4 last_32_bits(const Bytes16& address) {
    return {address[12], address[13], address[14], address[15]};
}

bool is_unspecified_or_loopback_v6(const Bytes16& address) {
    // Fifteen zero bytes and a last byte of 0 or 1 leave just :: and ::1.
    for (std::size_t i = 0; i < 15; ++i) {
        if (address[i] != 0)
            return false;
    }
    return address[15] <= 1;
}

// Tunnel and resolver addresses share these refusals for IPv4.
bool is_unusable_v4(const Bytes4& address) {
    return address == Bytes4{0, 0, 0, 0} || address[0] == 127 ||
           (address[0] >= 224 && address[0] <= 239);
}

}  // namespace

// Tunnel and DNS addresses are formatted anew from their bytes, so their spelling may differ from
// the text once read; the key and the endpoint are written as stored.
template <typename String>
void serialize_profile(const Profile& profile, BasicJsonWriter<String>& writer) {
    writer.begin_object();
    write_uuid_field(writer, "deviceID", profile.device_id);
    writer.u64_field("revision", profile.revision);
    writer.string_field("serverPublicKey", profile.server_public_key);
    writer.string_field("endpointAddress", profile.endpoint_address);
    writer.u64_field("endpointPort", profile.endpoint_port);
    writer.string_field("ipv4Address", format_ipv4(profile.ipv4_address));
    writer.string_field("ipv6Address", format_ipv6(profile.ipv6_address));
    writer.begin_array_field("dnsServers");
    for (const IpAddress& server : profile.dns_servers)
        writer.string(format_ip_address(server));
    writer.end_array();
    writer.u64_field("mtu", profile.mtu);
    writer.u64_field("leaseExpiresAt", profile.lease_expires_at);
    writer.end_object();
}

template void serialize_profile(const Profile&, JsonWriter&);
template void serialize_profile(const Profile&, SecureJsonWriter&);

std::string serialize_profile(const Profile& profile) {
    JsonWriter writer;
    serialize_profile(profile, writer);
    return writer.take();
}

Result<Profile> read_profile(const nlohmann::json& value) {
    constexpr ErrorCode error = codes::invalid_response;
    // Unlike the preferences file, a profile with an unknown key is refused.
    auto reader = TRY(ObjectReader::open(value, UnknownKeys::Refuse, error));
    Profile profile;
    auto device_id = Uuid::parse(TRY(reader.required_string("deviceID")));
    if (!device_id)
        return error;
    profile.device_id = *device_id;
    profile.revision = TRY(reader.required_u64("revision"));
    profile.server_public_key = TRY(reader.required_string("serverPublicKey"));
    profile.endpoint_address = TRY(reader.required_string("endpointAddress"));
    profile.endpoint_port = TRY(reader.required_u16("endpointPort"));
    auto ipv4 = parse_ipv4(TRY(reader.required_string("ipv4Address")));
    if (ipv4.is_error())
        return error;
    profile.ipv4_address = ipv4.value();
    auto ipv6 = parse_ipv6(TRY(reader.required_string("ipv6Address")));
    if (ipv6.is_error())
        return error;
    profile.ipv6_address = ipv6.value();
    const nlohmann::json* servers = TRY(reader.required_array("dnsServers"));
    // The number of servers is not limited here; an empty array reads successfully and is refused
    // in validation.
    for (const nlohmann::json& server : *servers) {
        if (!server.is_string())
            return error;
        auto address = parse_ip_address(server.get_ref<const std::string&>());
        if (address.is_error())
            return error;
        profile.dns_servers.push_back(address.value());
    }
    profile.mtu = TRY(reader.required_u16("mtu"));
    profile.lease_expires_at = TRY(reader.required_u64("leaseExpiresAt"));
    TRY(reader.finish());
    return profile;
}

Result<SecureBytes> decode_key_base64(std::string_view text) {
    auto key = base64_decode_secure(text);
    // A key of 31 or 33 bytes is refused with the same code as text that does not decode.
    if (!key.has_value() || key->size() != 32)
        return codes::invalid_configuration;
    if (std::all_of(key->begin(), key->end(), [](std::uint8_t b) { return b == 0; }))
        return codes::invalid_configuration;
    return std::move(*key);
}

bool is_public_endpoint_address(const IpAddress& address) {
    if (address.is_v4())
        return is_public_v4(address.v4().bytes);
    const Bytes16& bytes = address.v6().bytes;
    if (in(bytes, ipv4_mapped) || in(bytes, nat64_well_known))
        return is_public_v4(last_32_bits(bytes));
    if (!in(bytes, global_unicast))
        return false;
    return std::none_of(std::begin(non_public_v6), std::end(non_public_v6),
                        [&](const V6Range& range) { return in(bytes, range); });
}

bool overlaps_reserved_range(const IpAddress& address) {
    for (const ReservedRange& range : reserved_ranges) {
        if (range.is_v4 != address.is_v4())
            continue;
        if (range.is_v4 ? in(address.v4().bytes, range.v4) : in(address.v6().bytes, range.v6))
            return true;
    }
    return false;
}

// True means that a bad server was found. An empty list gives false, so the caller has to test for
// emptiness itself.
bool find_invalid_dns_server(std::span<const IpAddress> servers) {
    for (const IpAddress& server : servers) {
        if (server.is_v4() ? is_unusable_v4(server.v4().bytes)
                           : (is_unspecified_or_loopback_v6(server.v6().bytes) ||
                              server.v6().bytes[0] == 0xff))
            return true;
    }
    return false;
}

// Stops at the first broken rule, and each one gives the same code, so the result does not tell
// which field was wrong.
Result<void> validate_tunnel_profile(const Profile& profile) {
    constexpr ErrorCode invalid = codes::invalid_configuration;
    if (decode_key_base64(profile.server_public_key).is_error())
        return invalid;
    // The endpoint must be a literal address; a host name does not parse and is refused.
    auto endpoint = parse_ip_address(profile.endpoint_address);
    if (!endpoint.has_value() || !is_public_endpoint_address(*endpoint))
        return invalid;
    if (profile.endpoint_port == 0)
        return invalid;
    if (profile.mtu < min_tunnel_mtu || profile.mtu > max_tunnel_mtu)
        return invalid;
    if (profile.revision == 0 || profile.device_id.is_nil() || profile.lease_expires_at == 0)
        return invalid;

    const Bytes4& v4 = profile.ipv4_address.bytes;
    if (is_unusable_v4(v4) || (v4[0] == 198 && v4[1] == 18))
        return invalid;
    const Bytes16& v6 = profile.ipv6_address.bytes;
    if (is_unspecified_or_loopback_v6(v6) || v6[0] == 0xff || in(v6, service_internal_v6))
        return invalid;
    if (overlaps_reserved_range(IpAddress(profile.ipv4_address)) ||
        overlaps_reserved_range(IpAddress(profile.ipv6_address)))
        return invalid;

    if (profile.dns_servers.empty() || profile.dns_servers.size() > 3)
        return invalid;
    if (find_invalid_dns_server(profile.dns_servers))
        return invalid;
    return ok();
}

}  // namespace vpn
