/*
 * Fills an Endpoints value from build-time constants, then, only where VPN_DEV_OVERRIDES is
 * non-zero, lets environment variables replace single fields. The environment is read again on
 * each call and nothing is cached.
 */
#include "base/endpoints.h"

#include <cstdlib>

#include "deployment_config.h"

namespace vpn {

namespace {

#if VPN_DEV_OVERRIDES
// Leaves `value` untouched when the variable is unset or empty, so the compiled-in default
// survives.
void override_from(const char* variable, std::string& value) {
    const char* text = std::getenv(variable);
    if (text != nullptr && *text != '\0') {
        value = text;
    }
}
#endif

}  // namespace

bool development_overrides_enabled() { return VPN_DEV_OVERRIDES != 0; }

Endpoints resolve_endpoints() {
    Endpoints endpoints{
        .api_base = std::string(deployment::api_base),
        .sign_in_server = std::string(deployment::sign_in_server),
        .update_host = std::string(deployment::update_host),
        .trusted_ca_file = std::nullopt,
        .service_socket = default_service_socket,
    };
#if VPN_DEV_OVERRIDES
    override_from("VPN_DEV_API_BASE", endpoints.api_base);
    override_from("VPN_DEV_SIGN_IN_SERVER", endpoints.sign_in_server);
    override_from("VPN_DEV_UPDATE_HOST", endpoints.update_host);
    // A separate string keeps the optional at none when the variable gives nothing; an empty path
    // would count as a present value.
    std::string ca;
    override_from("VPN_DEV_CA_FILE", ca);
    if (!ca.empty()) {
        endpoints.trusted_ca_file = ca;
    }
    std::string socket;
    override_from("VPN_DEV_SERVICE_SOCKET", socket);
    if (!socket.empty()) {
        endpoints.service_socket = socket;
    }
#endif
    return endpoints;
}

}  // namespace vpn
