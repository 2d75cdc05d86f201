#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vpn {

// Maps a name and port to another address while SNI, the Host header and the certificate check
// keep using the name.
struct ConnectTo {
    std::string host;
    std::uint16_t port = 443;
    std::string to_host;
    std::uint16_t to_port = 443;
};

// Where the client finds its peers. Production values come from config/deployment.json at build
// time; a development build (never a release build) also lets the demo and the end-to-end binaries
// point them at local test doubles through the environment.
struct Endpoints {
    std::string api_base;
    std::string sign_in_server;
    std::string update_host;
    // None: the system's trust store.
    std::optional<std::filesystem::path> trusted_ca_file;
    std::filesystem::path service_socket;
    // Names routed to other addresses; empty in release builds.
    std::vector<ConnectTo> connect_to;
};

inline constexpr const char* default_service_socket = "/run/talvovpn/TalvoVPN.v1";

// The compiled-in endpoints, with the development overrides applied where the build has them:
// VPN_DEV_API_BASE, VPN_DEV_SIGN_IN_SERVER, VPN_DEV_UPDATE_HOST, VPN_DEV_CA_FILE and
// VPN_DEV_SERVICE_SOCKET (an empty variable counts as unset), and VPN_DEV_CONNECT_TO, whose
// malformed value is reported on standard error and ignored whole.
Endpoints resolve_endpoints();

// Comma-separated `name:port:address:port` entries; an IPv6 address goes in brackets. An empty
// text is no entry; any malformed entry fails the whole text with "invalidConfiguration".
Result<std::vector<ConnectTo>> parse_connect_to(std::string_view text);

// Whether this build honours the development overrides.
bool development_overrides_enabled();

}  // namespace vpn
