#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ip_address.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "base/secure_bytes.h"
#include "base/uuid.h"

namespace vpn {

// Everything the service needs to bring the tunnel up for one device, as the API issued it.
struct Profile {
    Uuid device_id;
    std::uint64_t revision = 0;
    std::string server_public_key;
    std::string endpoint_address;
    std::uint16_t endpoint_port = 0;
    Ipv4Address ipv4_address;
    Ipv6Address ipv6_address;
    std::vector<IpAddress> dns_servers;
    std::uint16_t mtu = 0;
    std::uint64_t lease_expires_at = 0;

    friend bool operator==(const Profile&, const Profile&) = default;
};

inline constexpr std::uint16_t min_tunnel_mtu = 1280;
inline constexpr std::uint16_t max_tunnel_mtu = 1420;

// Writes the profile as one JSON value, keys in declaration order, IPv6 in RFC 5952 form.
// Instantiated for JsonWriter and SecureJsonWriter.
template <typename String>
void serialize_profile(const Profile& profile, BasicJsonWriter<String>& writer);
// The same as compact JSON text on its own.
std::string serialize_profile(const Profile& profile);

// All ten keys exactly once and nothing else; reading does not validate. Every failure is
// "invalid_response"; callers map it to their own code.
Result<Profile> read_profile(const nlohmann::json& value);

// Success, or "invalidConfiguration" at the first failing test.
Result<void> validate_tunnel_profile(const Profile& profile);

// Canonical standard Base64 of exactly 32 bytes that are not all zero, or "invalidConfiguration".
Result<SecureBytes> decode_key_base64(std::string_view text);

bool is_public_endpoint_address(const IpAddress& address);
bool overlaps_reserved_range(const IpAddress& address);
bool find_invalid_dns_server(std::span<const IpAddress> servers);

}  // namespace vpn
