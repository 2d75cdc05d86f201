#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/random.h"
#include "base/result.h"
#include "base/timed_lock.h"
#include "base/uuid.h"
#include "domain/vault.h"
#include "host/http_transport.h"
#include "journal/host_journal.h"

namespace vpn {

inline constexpr std::string_view oauth_client_id = "talvovpn-windows";
inline constexpr std::string_view sign_in_redirect_uri = "com.talvovpn.desktop://auth/callback";

// HTTPS origins without a trailing slash; a request URL is the base followed by the path.
struct ApiEndpoints {
    std::string api_base;
    std::string sign_in_base;
};

// The build's operator endpoints.
ApiEndpoints production_endpoints();

// Everything outside the process the client talks to or reads.
struct ApiClientDependencies {
    // Null: a libcurl transport with the production settings.
    std::shared_ptr<HttpTransport> transport;
    ApiEndpoints endpoints;
    std::function<Result<void>(const Vault&)> save_credentials;
    // Offered each "apiResponse" event; must not block.
    std::function<void(HostEvent)> record_event;
    // The trace id of the host operation running on this thread, if any.
    std::function<std::optional<Uuid>()> trace_id;
    WallClock* wall = nullptr;
    MonotonicClock* monotonic = nullptr;
    RandomSource* random = nullptr;
    // The revocation request's own limit, so sign-out never waits long for the sign-in server.
    std::chrono::milliseconds revoke_timeout{5'000};
};

// The real system: deployment endpoints, the credential file, the host journal, system clocks.
ApiClientDependencies production_api_dependencies();

// The host's HTTP client and, behind the vault lock, the vault with the session.
class ApiClient {
public:
    ApiClient(Vault vault, ApiClientDependencies dependencies);
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    // Holds the vault lock for its lifetime. Never take it while holding the state lock.
    class VaultGuard {
    public:
        Vault& vault() { return *vault_; }
        Vault* operator->() { return vault_; }

    private:
        friend class ApiClient;
        VaultGuard(std::unique_lock<TimedLock> lock, Vault& vault)
            : lock_(std::move(lock)), vault_(&vault) {}
        std::unique_lock<TimedLock> lock_;
        Vault* vault_;
    };

    VaultGuard lock_vault() { return VaultGuard(std::unique_lock(vault_mutex_), vault_); }
    // None when the lock is still taken after `wait`.
    std::optional<VaultGuard> lock_vault_within(std::chrono::nanoseconds wait) {
        std::unique_lock lock(vault_mutex_, std::defer_lock);
        if (!lock.try_lock_for(wait)) {
            return std::nullopt;
        }
        return VaultGuard(std::move(lock), vault_);
    }
    HttpTransport& transport() { return *dependencies_.transport; }
    const ApiClientDependencies& dependencies() const { return dependencies_; }

private:
    ApiClientDependencies dependencies_;
    TimedLock vault_mutex_;
    Vault vault_;
};

// Takes the vault over; on failure ("unavailable") the vault is dropped.
Result<std::unique_ptr<ApiClient>> build_http_client(Vault vault);
Result<std::unique_ptr<ApiClient>> build_http_client(Vault vault,
                                                     ApiClientDependencies dependencies);

struct ApiReply {
    // The user of the session whose token made the request.
    std::uint64_t user_id = 0;
    nlohmann::json body;
};

// An instant on the client's monotonic clock after which a call gives up with "unavailable": no
// request is sent and no lock awaited past it. None: only the requests' own time-outs apply.
using ApiDeadline = std::optional<std::chrono::nanoseconds>;

// One authenticated API call: a fresh token, one refresh and retry after a 401, an "apiResponse"
// event per attempt. Only status 200 with a JSON body succeeds.
Result<ApiReply> send_api_request(ApiClient& client, HttpMethod method, std::string_view path,
                                  const std::optional<nlohmann::json>& body = std::nullopt,
                                  ApiDeadline deadline = std::nullopt);

// Reads any reply's body as one JSON value: "unavailable" when the stream broke, "invalid_response"
// when it exceeded the cap or is not JSON. The body buffer is wiped either way.
Result<nlohmann::json> read_api_error(HttpReply& reply);

// The token endpoint's reply. Other members are ignored.
struct Tokens {
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_in = 0;
    std::string token_type;
};

// Ordered form pairs; values may be secrets and are only copied into a wiped buffer.
using FormPairs = std::vector<std::pair<std::string_view, std::string_view>>;

// POSTs the form to the token endpoint: 400 and 401 mean "signInRequired".
Result<Tokens> request_tokens(ApiClient& client, const FormPairs& pairs,
                              ApiDeadline deadline = std::nullopt);

// Exactly six bytes, "bearer" in any ASCII letter case.
bool is_bearer_token_type(std::string_view text);

struct AccessToken {
    std::uint64_t user_id = 0;
    std::string access_token;
};

// The session's token, refreshed under the vault lock when it expires within 60 s or equals
// `rejected`. Saves the vault on every call.
Result<AccessToken> ensure_access_token(ApiClient& client,
                                        std::optional<std::string_view> rejected = std::nullopt,
                                        ApiDeadline deadline = std::nullopt);

// Forgets the session and saves the vault.
Result<void> clear_session(ApiClient& client);

// Forgets the session, saves, then asks the sign-in server to revoke its refresh token (reply
// ignored).
Result<void> revoke_token(ApiClient& client);

// The journal action of an API path, by exact text; other paths are "unknown".
std::string_view api_journal_action(std::string_view path);

}  // namespace vpn
