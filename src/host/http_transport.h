#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error_code.h"
#include "base/result.h"
#include "base/secure_bytes.h"
#include "host/endpoints.h"

namespace vpn {

namespace codes {
// Transport failures before a reply head arrived. Internal: the API client answers "unavailable"
// and journals "timeout" or "api_unreachable".
inline constexpr ErrorCode timeout{"timeout"};
inline constexpr ErrorCode api_unreachable{"api_unreachable"};
}  // namespace codes

// The largest reply body anyone reads; exactly this many bytes are still allowed.
inline constexpr std::size_t max_reply_body_bytes = 262'144;

enum class HttpMethod { get, post };

struct HttpRequest {
    HttpMethod method = HttpMethod::get;
    std::string url;
    // Header values may carry tokens, so they live in wiped buffers.
    std::vector<std::pair<std::string, SecureString>> headers;
    // Sent for POST (with its Content-Type among the headers); wiped when the request goes.
    std::optional<SecureString> body;
    // Replaces the transport's total time-out for this request only.
    std::optional<std::chrono::milliseconds> total_timeout;
    // A smaller body cap than max_reply_body_bytes for this request only; a larger one is
    // ignored.
    std::optional<std::size_t> body_limit;
};

// What became of the body after the head arrived.
enum class BodyState {
    complete,
    too_large,  // more than the body cap; reading stopped there
    broken,     // the connection failed or the total time-out hit while the body was read
};

struct HttpReply {
    int status = 0;
    SecureBytes body;
    BodyState body_state = BodyState::complete;
    // The Location header of the final head, when it had one. It may carry an authorisation code.
    std::optional<SecureString> location;
    // From just before sending until the end of the final head.
    std::chrono::nanoseconds head_elapsed{0};
};

// One shared HTTP client, safe to use from several threads at once. A failure before a reply
// head is "timeout" (any time-out in the chain) or "api_unreachable" (anything else: refused
// connection, TLS, a URL that does not parse or is not https).
class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    virtual Result<HttpReply> send(HttpRequest request) = 0;
};

// Construction-time settings. There is deliberately no way to switch off peer or host-name
// checks or to allow plain HTTP.
struct HttpTransportConfig {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{20'000};
    // When set, this PEM bundle is the only trust store (tests, development builds); otherwise the
    // system's store is used.
    std::optional<std::string> trusted_ca_pem;
    std::vector<ConnectTo> connect_to;
};

// 10 s to connect, 20 s per request, the system trust store; a development build takes its
// trust store and routing from resolve_endpoints().
HttpTransportConfig production_http_config();

// The libcurl client: HTTPS only, no proxy of any kind, no redirects, no cookies or netrc.
// Fails with "unavailable" when libcurl cannot be set up.
Result<std::shared_ptr<HttpTransport>> make_curl_transport(HttpTransportConfig config);

}  // namespace vpn
