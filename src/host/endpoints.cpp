/*
 * Settles which servers, certificate file and service socket the client uses. The compiled-in
 * values are filled in first, and a build with development overrides then replaces single ones
 * from environment variables. The routing variable is the only one with a syntax of its own: it is
 * split at commas, each entry is split at chosen colons, and every piece is checked before a route
 * is accepted. One bad entry discards the whole list.
 */
#include "host/endpoints.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "deployment_config.h"

namespace vpn {

namespace {

std::optional<std::uint16_t> read_port(std::string_view text) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    // The stop test refuses trailing text such as "443x", the error test covers non-digits and
    // numbers too large for the type, and the range test refuses 0 and 70000.
    if (text.empty() || error != std::errc() || stop != end || value == 0 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

bool is_name_text(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        // Spelling out the ASCII ranges keeps the check independent of the locale. Colons and
        // commas, which separate fields and entries, are refused with everything else.
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

// An IPv6 address keeps its brackets, as libcurl's routing list wants them.
bool is_address_text(std::string_view text) {
    // An empty pair of brackets is too short for this branch and then fails as a name, since
    // brackets are not allowed there. Inside the brackets only the characters are checked.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
        for (char c : text.substr(1, text.size() - 2)) {
            const bool hex =
                (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            if (!hex && c != ':' && c != '.') {
                return false;
            }
        }
        return true;
    }
    return is_name_text(text);
}

std::optional<ConnectTo> parse_entry(std::string_view entry) {
    // The first two colons and the last one mark the fields, so colons inside brackets do no harm:
    // "name:443:[a::b]:8443" gives name, 443, [a::b] and 8443.
    const std::size_t first = entry.find(':');
    const std::size_t second = first == std::string_view::npos ? first : entry.find(':', first + 1);
    const std::size_t last = entry.rfind(':');
    // No colon or a single one leaves second at npos. With exactly two colons the last is the
    // second, so "a:1:b" is refused for its missing port.
    if (second == std::string_view::npos || last <= second) {
        return std::nullopt;
    }
    const std::string_view host = entry.substr(0, first);
    const auto port = read_port(entry.substr(first + 1, second - first - 1));
    const std::string_view to_host = entry.substr(second + 1, last - second - 1);
    const auto to_port = read_port(entry.substr(last + 1));
    if (!is_name_text(host) || !port || !is_address_text(to_host) || !to_port) {
        return std::nullopt;
    }
    return ConnectTo{std::string(host), *port, std::string(to_host), *to_port};
}

#if VPN_DEV_OVERRIDES
void override_from(const char* variable, std::string& value) {
    const char* text = std::getenv(variable);
    // An unset or empty variable leaves the value as it was, which keeps the compiled-in default.
    if (text != nullptr && *text != '\0') {
        value = text;
    }
}
#endif

}  // namespace

Result<std::vector<ConnectTo>> parse_connect_to(std::string_view text) {
    std::vector<ConnectTo> routes;
    if (text.empty()) {
        return routes;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        // A trailing or doubled comma produces an empty entry, which fails like any malformed one.
        // Only a text that is empty as a whole counts as no routes.
        auto entry = parse_entry(text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!entry) {
            return codes::invalid_configuration;
        }
        routes.push_back(std::move(*entry));
        if (comma == std::string_view::npos) {
            return routes;
        }
        start = comma + 1;
    }
}

bool development_overrides_enabled() {
    // Unlike the preprocessor tests, which take an undefined macro as 0, this line compiles only
    // if the build defines it, so a build without overrides must set it to 0.
    return VPN_DEV_OVERRIDES != 0;
}

Endpoints resolve_endpoints() {
    Endpoints endpoints{
        .api_base = std::string(deployment::api_base),
        .sign_in_server = std::string(deployment::sign_in_server),
        .update_host = std::string(deployment::update_host),
        .trusted_ca_file = std::nullopt,
        .service_socket = default_service_socket,
        .connect_to = {},
    };
#if VPN_DEV_OVERRIDES
    override_from("VPN_DEV_API_BASE", endpoints.api_base);
    override_from("VPN_DEV_SIGN_IN_SERVER", endpoints.sign_in_server);
    override_from("VPN_DEV_UPDATE_HOST", endpoints.update_host);
    std::string ca;
    override_from("VPN_DEV_CA_FILE", ca);
    // The path goes through a temporary so that an unset variable leaves the optional empty, which
    // selects the system's trust store, instead of holding an empty path.
    if (!ca.empty()) {
        endpoints.trusted_ca_file = ca;
    }
    std::string socket;
    override_from("VPN_DEV_SERVICE_SOCKET", socket);
    if (!socket.empty()) {
        endpoints.service_socket = socket;
    }
    std::string routes;
    override_from("VPN_DEV_CONNECT_TO", routes);
    // An unset variable leaves the text empty, which parses to an empty list without an error, so
    // the message below appears only for a malformed value.
    auto parsed = parse_connect_to(routes);
    if (parsed.is_error()) {
        // Nothing is routed then: the test names fail to resolve instead of leaving loopback.
        std::fprintf(stderr, "VPN_DEV_CONNECT_TO ignored: expected name:port:address:port[,...]\n");
    } else {
        endpoints.connect_to = std::move(parsed.value());
    }
#endif
    return endpoints;
}

}  // namespace vpn
