#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/api_client.h"
#include "host/http_transport.h"
#include "support/update_signer.h"

namespace vpn::testing {

// A throw-away certificate authority made in memory. Nothing is written to disk.
class TestCa {
public:
    explicit TestCa(const std::string& common_name = "Fake Operator Test CA");
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::string& pem() const { return pem_; }

    struct Leaf;
    // A server certificate for these DNS names (and 127.0.0.1), signed by this CA.
    std::unique_ptr<Leaf> issue(const std::vector<std::string>& dns_names) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string pem_;
};

// A reply scripted for one path, served before the fake's own behaviour.
struct ScriptedReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Waited before the head is sent; ends early when the server stops.
    std::chrono::milliseconds delay{0};
    // Sends only this many body bytes of a declared full length, then drops the connection.
    std::optional<std::size_t> break_after;
};

inline ScriptedReply scripted(int status, std::string body) {
    ScriptedReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

enum class Repeat { once, always };

struct RecordedRequest {
    std::string method;
    std::string host;  // the Host header without a port
    std::string path;
    std::string query;                                // as the client wrote it, without "?"
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::optional<std::string> header(const std::string& lower_name) const;
};

struct FakeOperatorOptions {
    std::vector<std::string> dns_names{"api.test", "id.test", "updates.test", "web.test",
                                       "localhost"};
    // Answer 404 when a request's Host does not belong to the path's server.
    bool check_host = true;
    // Serve a manifest signed with this fake's own key on the update path; off, that path is
    // 404 like any unknown one.
    bool serve_updates = true;
};

// The operator's cloud over TLS on an ephemeral 127.0.0.1 port: the sign-in server
// (id.test: /oidc/authorize, /oidc/token, /oidc/revoke, /user/me), the client API (api.test:
// /client/...) and the update host (updates.test: the signed manifest). Every request is logged;
// replies can be scripted per path; hooks run inside handlers.
class FakeOperatorApi {
public:
    explicit FakeOperatorApi(FakeOperatorOptions options = {});
    ~FakeOperatorApi();
    FakeOperatorApi(const FakeOperatorApi&) = delete;
    FakeOperatorApi& operator=(const FakeOperatorApi&) = delete;

    std::uint16_t port() const { return port_; }
    const TestCa& ca() const { return ca_; }
    // Trusts only this fake's CA and routes the test names to its port.
    HttpTransportConfig transport_config() const;
    ApiEndpoints endpoints() const { return {"https://api.test", "https://id.test"}; }
    // Stops listening; later connections are refused.
    void stop();

    // Accounts and tokens.
    void add_user(std::uint64_t id, std::string username);
    // The account that completes the next browser sign-ins (default: the first one added).
    void set_sign_in_user(std::uint64_t id);
    // The user refuses at the sign-in page: the redirect carries error=access_denied.
    void set_refuse_sign_in(bool refuse);
    void set_token_ttl(std::uint64_t seconds);
    // Refresh grants from now on hand out tokens of this user instead.
    void set_refresh_user(std::optional<std::uint64_t> id);
    // Every access token issued so far is refused from now on.
    void expire_access_tokens();
    struct IssuedTokens {
        std::string access_token;
        std::string refresh_token;
    };
    IssuedTokens issue_tokens(std::uint64_t user_id);
    // Every pair handed out so far, by a grant or issue_tokens(), oldest first.
    std::vector<IssuedTokens> issued_tokens() const;
    bool is_refresh_token_revoked(const std::string& token) const;
    // The last authorisation request's parameters, as decoded.
    std::map<std::string, std::string> last_authorize_parameters() const;

    // The client API's data.
    // Sent as it is in every "ready" reply, for tests of bad profiles. Until it is set, each
    // "ready" reply carries a valid profile leased to the device it names.
    void set_profile(nlohmann::json profile);
    // The lease of every device reply from now on (Unix seconds; 2100-01-01 by default). The
    // device's "leaseExpiresAt" and the built profile's carry the same number.
    void set_lease_expires_at(std::uint64_t unix_seconds);
    // How many "pending" replies a device registered from now on gets before "ready".
    void set_pending_replies(int count);
    void add_promo_code(std::string code);
    // Members added to (or replacing those of) this user's account replies, such as "access",
    // "grantExpiresAt" and "deviceLimit".
    void set_account_fields(std::uint64_t user_id, nlohmann::json fields);
    // Registering one more device than this many active ones answers 403 "device_limit".
    void set_device_limit(std::optional<std::size_t> limit);
    // A device of the account registered elsewhere. `fields` adds to or replaces the listed
    // members ("name", "status", "enforcement", "lastHandshakeAt").
    void add_device(std::uint64_t user_id, const std::string& id,
                    nlohmann::json fields = nlohmann::json::object());
    // The device as the API stores it (members as listed, plus "publicKey" of a registration);
    // null when unknown.
    nlohmann::json device(const std::string& id) const;

    // The update host. Its key is made for this instance; the manifest defaults to
    // valid_update_manifest() at the fake wall clock's default time.
    const UpdateSigner& update_signer() const { return signer_; }
    // Signed and served from now on, written compactly.
    void set_update_manifest(const nlohmann::json& manifest);

    // Scripting and inspection.
    void script(const std::string& path, ScriptedReply reply, Repeat repeat = Repeat::once);
    void set_hook(const std::string& path, std::function<void(const RecordedRequest&)> hook);
    std::vector<RecordedRequest> requests() const;
    std::size_t count(const std::string& path) const;

    // Acts as the browser: GETs an authorisation URL and returns the redirect's Location.
    std::optional<std::string> follow_authorize(const std::string& url);

private:
    struct Impl;

    void warm_up();

    FakeOperatorOptions options_;
    TestCa ca_;
    UpdateSigner signer_;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// What a raw TLS listener does after the handshake.
enum class RawTlsBehaviour {
    AcceptThenClose,      // close at once, before reading anything
    MalformedStatusLine,  // read the request head, answer a status line no HTTP client accepts
};

// A TLS listener on 127.0.0.1 for the operator's names, with a certificate from `ca`, that breaks
// HTTP where the scripted fake cannot: the connection and the handshake succeed, the reply does
// not.
class RawTlsListener {
public:
    explicit RawTlsListener(const TestCa& ca,
                            RawTlsBehaviour behaviour = RawTlsBehaviour::AcceptThenClose);
    ~RawTlsListener();
    RawTlsListener(const RawTlsListener&) = delete;
    RawTlsListener& operator=(const RawTlsListener&) = delete;

    std::uint16_t port() const { return port_; }
    // Trusts only `ca` and routes the test names to this listener.
    HttpTransportConfig transport_config() const;
    // Connections whose handshake completed.
    std::size_t handshakes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A plain-HTTP listener that only counts connections that reach it (plain-HTTP and proxy
// traps).
class PlainTrap {
public:
    PlainTrap();
    ~PlainTrap();
    std::uint16_t port() const { return port_; }
    std::size_t hits() const;
    // The first line each connection sent ("CONNECT host:443 HTTP/1.1" through a proxy), empty
    // when it sent none within a second; counted in hits() before it is read.
    std::vector<std::string> request_lines() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A local port nothing listens on.
std::uint16_t unused_port();

}  // namespace vpn::testing
