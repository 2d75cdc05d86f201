/*
 * Sends API requests with a bearer token and keeps that token fresh. send_api_request takes a
 * token from ensure_access_token, sends, records the event, and after a first 401 asks for a
 * refresh and tries once more; map_api_reply then turns the answer into JSON or an error code. The
 * vault inside the client is the shared state: refreshing, clearing and revoking take its lock and
 * save through the injected callback while holding it. Transport, clocks and randomness are
 * injected too, so they can be replaced.
 */
#include "host/api_client.h"

#include <limits>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/trace_scope.h"
#include "base/url.h"
#include "deployment_config.h"
#include "domain/api_checks.h"
#include "domain/error_codes.h"
#include "host/endpoints.h"
#include "journal/host_read_back.h"

namespace vpn {

namespace {

constexpr std::uint64_t refresh_margin_seconds = 60;
constexpr std::size_t max_token_bytes = 16'384;
constexpr std::uint64_t min_expires_in = 60;
constexpr std::uint64_t max_expires_in = 86'400;

// Builds the body in a secure string because the pairs can carry a refresh token. The reserved 256
// bytes are just a starting size; a longer form grows past them.
SecureString encode_form(const FormPairs& pairs) {
    SecureString body;
    body.reserve(256);
    bool first = true;
    for (const auto& [name, value] : pairs) {
        if (!first) {
            body += '&';
        }
        first = false;
        append_form_encoded(body, name);
        body += '=';
        append_form_encoded(body, value);
    }
    return body;
}

HttpRequest form_request(const ApiClient& client, std::string_view path, const FormPairs& pairs) {
    HttpRequest request;
    request.method = HttpMethod::post;
    request.url = client.dependencies().endpoints.sign_in_base + std::string(path);
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = encode_form(pairs);
    return request;
}

// Zero and negative durations give 0, since a negative count cast to unsigned would become huge.
// Fractions are cut off: 1,999,999 ns gives 1.
std::uint64_t saturating_millis(std::chrono::nanoseconds elapsed) {
    if (elapsed.count() <= 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

bool is_server_error(int status) {
    return status >= 500 && status <= 599;
}

// The code a failed reply's body names: "reason" first unless it only says "unavailable",
// then "code".
ErrorCode code_from_body(const nlohmann::json& body) {
    if (body.is_object()) {
        const auto reason = body.find("reason");
        if (reason != body.end() && reason->is_string()) {
            const ErrorCode code = normalize_error_code(reason->get_ref<const std::string&>());
            if (code != codes::unavailable) {
                return code;
            }
        }
        const auto code = body.find("code");
        if (code != body.end() && code->is_string()) {
            return normalize_error_code(code->get_ref<const std::string&>());
        }
    }
    // Also reached when "reason" says only "unavailable" and there is no "code" string;
    // map_api_reply turns this back into "unavailable" if the status is a server error.
    return codes::invalid_response;
}

// What is left until the deadline; "unavailable" once it has passed.
Result<std::chrono::nanoseconds> time_left(const ApiClient& client, ApiDeadline deadline) {
    // The deadline is dereferenced without a test, so callers must check that there is one.
    // Exactly zero time left counts as passed.
    const auto left = *deadline - client.dependencies().monotonic->now();
    if (left <= std::chrono::nanoseconds::zero()) {
        return codes::unavailable;
    }
    return left;
}

// The request may take no longer than the deadline leaves.
Result<void> limit_to_deadline(const ApiClient& client, HttpRequest& request,
                               ApiDeadline deadline) {
    if (!deadline) {
        return ok();
    }
    // Rounded up, so 0.4 ms left becomes a timeout of 1 ms instead of 0. A shorter timeout already
    // on the request is kept.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(TRY(time_left(client, deadline)));
    if (!request.total_timeout || left < *request.total_timeout) {
        request.total_timeout = left;
    }
    return ok();
}

// The body is parsed before the status is judged, so a 200 with broken JSON fails as well. Any
// status other than 200, even another 2xx, is treated as a failure.
Result<nlohmann::json> map_api_reply(HttpReply& reply) {
    auto body = read_api_error(reply);
    if (body.is_error()) {
        return is_server_error(reply.status) ? codes::unavailable : body.error();
    }
    if (reply.status == 200) {
        return body;
    }
    ErrorCode code = code_from_body(body.value());
    // A server error keeps its named code just for capacity and node_unavailable, so a 503 naming
    // capacity reports capacity, while a 500 naming some other code becomes "unavailable". Below
    // 500 the named code goes through unchanged.
    if (is_server_error(reply.status) && code != codes::capacity &&
        code != codes::node_unavailable && code != codes::unavailable) {
        code = codes::unavailable;
    }
    return code;
}

Result<Tokens> read_tokens(const nlohmann::json& body) {
    auto reader = TRY(ObjectReader::open(body, UnknownKeys::Skip, codes::invalid_response));
    Tokens tokens;
    tokens.access_token = TRY(reader.required_string("access_token"));
    tokens.refresh_token = TRY(reader.required_string("refresh_token"));
    tokens.expires_in = TRY(reader.required_u64("expires_in"));
    tokens.token_type = TRY(reader.required_string("token_type"));
    TRY(reader.finish());
    auto length_ok = [](const std::string& token) {
        return !token.empty() && token.size() <= max_token_bytes;
    };
    // Both bounds are inclusive: a lifetime of 60 or 86,400 seconds passes, 59 or 86,401 refuses
    // the whole reply. An empty token is refused too.
    if (!is_bearer_token_type(tokens.token_type) || !length_ok(tokens.access_token) ||
        !length_ok(tokens.refresh_token) || tokens.expires_in < min_expires_in ||
        tokens.expires_in > max_expires_in) {
        return codes::invalid_response;
    }
    return tokens;
}

// The callers give either a status or a failure. Any reply that arrives has a status, so a 500 is
// recorded as the value 500 without a code; a code is set when the transport itself failed.
// Without a recorder nothing is built.
void record_api_event(ApiClient& client, std::string_view path, const Uuid* operation_id,
                      std::chrono::nanoseconds elapsed, std::optional<int> status,
                      std::optional<ErrorCode> failure) {
    const ApiClientDependencies& deps = client.dependencies();
    if (!deps.record_event) {
        return;
    }
    HostEvent event;
    event.event = HostEventKind::api_response;
    event.timestamp_ms = deps.wall->unix_millis();
    event.action = std::string(lookup_allowed_word(api_journal_action(path), host_journal_actions));
    if (failure) {
        const std::string_view word = *failure == codes::timeout ? "timeout" : "api_unreachable";
        event.code = std::string(lookup_allowed_word(word, host_journal_codes));
    }
    if (status) {
        event.value = *status;
    }
    event.duration_ms = saturating_millis(elapsed);
    if (deps.trace_id) {
        event.trace_id = deps.trace_id();
    }
    if (operation_id != nullptr) {
        event.operation_id = *operation_id;
    }
    deps.record_event(std::move(event));
}

}  // namespace

ApiEndpoints production_endpoints() {
    Endpoints endpoints = resolve_endpoints();
    return ApiEndpoints{std::move(endpoints.api_base), std::move(endpoints.sign_in_server)};
}

// No transport is set here; build_http_client adds the curl one when it finds none, and the
// constructor's check needs it.
ApiClientDependencies production_api_dependencies() {
    ApiClientDependencies deps;
    deps.endpoints = production_endpoints();
    deps.save_credentials = [](const Vault& vault) { return save_credentials(vault); };
    deps.record_event = [](HostEvent event) { record_host_event(std::move(event)); };
    deps.trace_id = [] { return TraceScope::current(); };
    deps.wall = &system_wall_clock();
    deps.monotonic = &system_monotonic_clock();
    deps.random = &system_random();
    return deps;
}

ApiClient::ApiClient(Vault vault, ApiClientDependencies dependencies)
    : dependencies_(std::move(dependencies)), vault_(std::move(vault)) {
    // The event recorder and the trace id source may be left empty; record_api_event tests both
    // before calling them.
    VPN_VERIFY(dependencies_.transport != nullptr && dependencies_.save_credentials &&
               dependencies_.wall != nullptr && dependencies_.monotonic != nullptr &&
               dependencies_.random != nullptr);
}

Result<std::unique_ptr<ApiClient>> build_http_client(Vault vault) {
    return build_http_client(std::move(vault), production_api_dependencies());
}

Result<std::unique_ptr<ApiClient>> build_http_client(Vault vault,
                                                     ApiClientDependencies dependencies) {
    if (!dependencies.transport) {
        auto transport = make_curl_transport(production_http_config());
        if (transport.is_error()) {
            return codes::unavailable;
        }
        dependencies.transport = transport.release_value();
    }
    return std::make_unique<ApiClient>(std::move(vault), std::move(dependencies));
}

std::string_view api_journal_action(std::string_view path) {
    if (path == "/client/device") {
        return "postClientDevice";
    }
    if (path == "/client/renew") {
        return "postClientRenew";
    }
    if (path == "/client/account") {
        return "getClientAccount";
    }
    if (path == "/client/devices") {
        return "getClientDevices";
    }
    if (path == "/client/promo/redeem") {
        return "postClientPromoRedeem";
    }
    // Revocation among them: its journal word is deliberately not its own.
    return "unknown";
}

Result<nlohmann::json> read_api_error(HttpReply& reply) {
    // Runs on each way out, after the result has been built from the body. It wipes the capacity,
    // not just the size, so bytes left beyond the current end go too. The body is empty
    // afterwards, so a reply can be read once.
    struct WipeOnExit {
        SecureBytes& body;
        ~WipeOnExit() {
            wipe_memory(body.data(), body.capacity());
            body.clear();
        }
    } wipe{reply.body};
    if (reply.body_state == BodyState::broken) {
        return codes::unavailable;
    }
    if (reply.body_state == BodyState::too_large || reply.body.size() > max_reply_body_bytes) {
        return codes::invalid_response;
    }
    const std::string_view text(reinterpret_cast<const char*>(reply.body.data()),
                                reply.body.size());
    return read_json(text, codes::invalid_response);
}

// Lowers ASCII letters by hand, independent of the locale: "Bearer" and "BEARER" match, while
// "bearer " already fails on its length.
bool is_bearer_token_type(std::string_view text) {
    constexpr std::string_view bearer = "bearer";
    if (text.size() != bearer.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        if (lower != bearer[i]) {
            return false;
        }
    }
    return true;
}

Result<Tokens> request_tokens(ApiClient& client, const FormPairs& pairs, ApiDeadline deadline) {
    HttpRequest request = form_request(client, "/oidc/token", pairs);
    TRY(limit_to_deadline(client, request, deadline));
    auto reply = client.transport().send(std::move(request));
    if (reply.is_error()) {
        return codes::unavailable;
    }
    auto body = read_api_error(reply.value());
    if (body.is_error()) {
        // An outage page in front of the sign-in server is an outage, not a bad reply.
        return is_server_error(reply->status) ? codes::unavailable : body.error();
    }
    // The server turned the grant down, so the user has to sign in again. Other statuses besides
    // 200, such as 429 or 503, end as "unavailable" and leave room for a later try.
    if (reply->status == 400 || reply->status == 401) {
        return codes::sign_in_required;
    }
    if (reply->status == 200) {
        return read_tokens(body.value());
    }
    return codes::unavailable;
}

Result<AccessToken> ensure_access_token(ApiClient& client, std::optional<std::string_view> rejected,
                                        ApiDeadline deadline) {
    // Held across the refresh, so concurrent callers refresh once and then see the new token.
    std::optional<ApiClient::VaultGuard> locked;
    // Waiting for the lock counts against the deadline too, because another caller may hold it for
    // the length of a refresh.
    if (deadline) {
        locked = client.lock_vault_within(TRY(time_left(client, deadline)));
        if (!locked) {
            return codes::unavailable;
        }
    } else {
        locked.emplace(client.lock_vault());
    }
    ApiClient::VaultGuard& guard = *locked;
    Vault& vault = guard.vault();
    if (!vault.session) {
        return codes::sign_in_required;
    }
    Session& session = *vault.session;
    const std::uint64_t now = get_unix_seconds(*client.dependencies().wall);
    // A token due at 1000 is refreshed from 940 on, so it doesn't run out while a request is on
    // its way.
    const bool expiring = session.expires_at <= now + refresh_margin_seconds;
    // Forces a refresh only if the refused token is still the stored one. If another caller has
    // refreshed in the meantime, the stored token differs and is handed out without spending the
    // new refresh token.
    const bool was_rejected = rejected && *rejected == std::string_view(session.access_token);
    if (expiring || was_rejected) {
        const FormPairs pairs{{"grant_type", "refresh_token"},
                              {"client_id", oauth_client_id},
                              {"refresh_token", session.refresh_token}};
        // A failed refresh returns here with the session untouched, so a later call can try again
        // with the old refresh token.
        Tokens tokens = TRY(request_tokens(client, pairs, deadline));
        // The clock is read again because the request took time; the lifetime is counted from the
        // reply.
        const std::uint64_t received = get_unix_seconds(*client.dependencies().wall);
        session.access_token = std::move(tokens.access_token);
        session.refresh_token = std::move(tokens.refresh_token);
        session.expires_at = received + tokens.expires_in;
    }
    // Saved on every call: the refreshed tokens stay in memory even when this fails.
    TRY(client.dependencies().save_credentials(vault));
    return AccessToken{session.user_id, session.access_token};
}

// Drops the session and keeps the identities. Memory is cleared first, so the client is signed out
// for this run even when the save fails.
Result<void> clear_session(ApiClient& client) {
    auto guard = client.lock_vault();
    guard->session.reset();
    return client.dependencies().save_credentials(guard.vault());
}

// Signs out locally first and tells the server afterwards, without the vault lock. If the save
// fails, no revocation is sent, though the session is already gone from memory.
Result<void> revoke_token(ApiClient& client) {
    std::optional<Session> old;
    {
        auto guard = client.lock_vault();
        old = std::move(guard->session);
        // Moving out of an optional leaves it engaged with a moved-from value, so it needs the
        // reset to count as signed out.
        guard->session.reset();
        TRY(client.dependencies().save_credentials(guard.vault()));
    }
    if (!old) {
        return ok();
    }
    HttpRequest request = form_request(
        client, "/oidc/revoke", {{"client_id", oauth_client_id}, {"token", old->refresh_token}});
    request.total_timeout = client.dependencies().revoke_timeout;
    auto reply = client.transport().send(std::move(request));
    // The reply is read so that its body gets wiped. Its outcome is ignored, as is a transport
    // failure, because the local sign-out is already done.
    if (reply.has_value()) {
        (void)read_api_error(reply.value());
    }
    return ok();
}

Result<ApiReply> send_api_request(ApiClient& client, HttpMethod method, std::string_view path,
                                  const std::optional<nlohmann::json>& body, ApiDeadline deadline) {
    const ApiClientDependencies& deps = client.dependencies();
    AccessToken token = TRY(ensure_access_token(client, std::nullopt, deadline));
    const std::uint64_t user_id = token.user_id;
    std::optional<SecureString> body_text;
    if (body) {
        const std::string compact = write_json_compact(*body);
        body_text = SecureString(compact.begin(), compact.end());
    }

    for (int attempt = 0; attempt < 2; ++attempt) {
        HttpRequest request;
        request.method = method;
        request.url = deps.endpoints.api_base + std::string(path);
        request.headers.emplace_back("X-VPN-Error-Format", "1");
        SecureString authorization("Bearer ");
        authorization += token.access_token;
        request.headers.emplace_back("Authorization", std::move(authorization));
        if (body_text) {
            request.headers.emplace_back("Content-Type", "application/json");
            // Copied, not moved: a second attempt needs the same text again.
            request.body = *body_text;
        }
        // Each attempt gets its own id, which goes into the journal event and not into the
        // request. If none can be generated, the request is sent anyway and the event has no id.
        auto operation_id = Uuid::generate_v4(*deps.random);
        const Uuid* id = operation_id.has_value() ? &operation_id.value() : nullptr;
        // Worked out anew for each attempt, so a retry gets just what the first attempt and the
        // refresh have left.
        TRY(limit_to_deadline(client, request, deadline));
        const auto started = deps.monotonic->now();

        auto reply = client.transport().send(std::move(request));
        if (reply.is_error()) {
            record_api_event(client, path, id, deps.monotonic->now() - started, std::nullopt,
                             reply.error());
            return codes::unavailable;
        }
        record_api_event(client, path, id, reply->head_elapsed, reply->status, std::nullopt);

        // A second 401 isn't retried; it goes on to map_api_reply like other failures.
        if (reply->status == 401 && attempt == 0) {
            // The body is dropped unread; the refresh decides whether a retry makes sense.
            AccessToken refreshed = TRY(ensure_access_token(client, token.access_token, deadline));
            // Another account may have signed in while the request was away. This request was made
            // for the first user, so it isn't repeated under the new one.
            if (refreshed.user_id != user_id) {
                return codes::sign_in_required;
            }
            token = std::move(refreshed);
            continue;
        }
        nlohmann::json result = TRY(map_api_reply(reply.value()));
        return ApiReply{user_id, std::move(result)};
    }
    // The loop can't run out: `continue` needs attempt 0, and the second pass returns on each
    // path.
    VPN_UNREACHABLE();
}

}  // namespace vpn
