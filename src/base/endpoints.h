#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vpn {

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
};

inline constexpr const char* default_service_socket = "/run/talvovpn/TalvoVPN.v1";

// The compiled-in endpoints, with the development overrides applied where the build has them:
// VPN_DEV_API_BASE, VPN_DEV_SIGN_IN_SERVER, VPN_DEV_UPDATE_HOST, VPN_DEV_CA_FILE and
// VPN_DEV_SERVICE_SOCKET (an empty variable counts as unset).
Endpoints resolve_endpoints();

// Whether this build honours the development overrides.
bool development_overrides_enabled();

}  // namespace vpn
