/*
 * Runs loopback servers for client tests: an HTTPS server that signs users in, issues tokens,
 * keeps devices and serves an update body, a TLS listener that hangs up or answers badly after the
 * handshake, and a plain TCP listener that records first lines. A test authority issues the
 * certificates, and the transport configs route test host names to the chosen ports. The HTTPS
 * server logs a request, runs its hook, then sends a scripted reply or its built-in one. Its
 * workers and the test share state under one mutex, which is released during hooks and delays.
 */
#include "support/fake_operator_api.h"

#include "host/sign_in_opener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <httplib.h>

#include <atomic>
#include <deque>

#include "base/json_writer.h"
#include "base/url.h"
#include "base/uuid.h"
#include "base/verify.h"
#include "host/sign_in.h"
#include "host/update_check.h"
#include "support/eventually.h"
#include "support/fake_clock.h"

namespace vpn::testing {

namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

// The context names both certificates because "hash" is computed from the subject's public key and
// "keyid" is read from the issuer's key identifier. The subject's public key must therefore be set
// before this is called.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    VPN_VERIFY(extension != nullptr);
    X509_add_ext(cert, extension, -1);
    // X509_add_ext stores a copy, so the extension built here is still ours to free.
    X509_EXTENSION_free(extension);
}

// A null `issuer` makes a self-signed authority; otherwise the result is a server certificate
// signed with `issuer_key`. The caller owns the returned certificate, and the keys stay with their
// owners.
CertPtr make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                         EVP_PKEY* issuer_key, const std::vector<std::string>& dns_names) {
    // One counter serves all authorities in the process, so no two certificates from one issuer
    // carry the same serial, a clash that TLS clients may refuse. It is atomic so that tests may
    // issue from several threads.
    static std::atomic<long> serial{1};
    CertPtr cert(X509_new());
    // The version field counts from zero: 2 stands for X.509 v3, the version that allows
    // extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // The validity runs from one hour back to seven days ahead of the real system clock; moving a
    // fake clock does not change it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    // An authority is its own signer, so its subject name has to be filled in before it is copied
    // as the issuer name.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (issuer == nullptr) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        std::string alt_names = "IP:127.0.0.1";
        for (const std::string& dns : dns_names) {
            alt_names += ",DNS:" + dns;
        }
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    }
    // Signing comes last because the signature covers all the fields and extensions set above; a
    // change after it would make the certificate invalid.
    VPN_VERIFY(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0);
    return cert;
}

std::string to_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed.
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

// A fresh UUID keeps tokens and codes distinct, so a new grant does not replace an older one in
// the maps. The prefix tells access tokens, refresh tokens and codes apart in a log.
std::string random_token(std::string_view prefix) {
    auto id = Uuid::generate_v4();
    VPN_VERIFY(id.has_value());
    return std::string(prefix) + id->to_string();
}

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            // In ASCII a small letter lies 32 above its capital: 'A' is 65 and 'a' is 97.
            c = static_cast<char>(c + 32);
        }
    }
    return text;
}

nlohmann::json error_body(std::string_view code) {
    return nlohmann::json{{"code", code}};
}

}  // namespace

struct TestCa::Impl {
    KeyPtr key;
    CertPtr cert;
};

// A leaf owns its own key and certificate and holds nothing of the authority, so it may outlive
// the TestCa that issued it.
struct TestCa::Leaf {
    KeyPtr key;
    CertPtr cert;
};

TestCa::TestCa(const std::string& common_name) : impl_(std::make_unique<Impl>()) {
    // The key has to exist first, since the certificate carries its public half and is signed with
    // its private half.
    impl_->key.reset(EVP_EC_gen("P-256"));
    VPN_VERIFY(impl_->key != nullptr);
    impl_->cert = make_certificate(impl_->key.get(), common_name, nullptr, nullptr, {});
    pem_ = to_pem(impl_->cert.get());
}

TestCa::~TestCa() = default;

std::unique_ptr<TestCa::Leaf> TestCa::issue(const std::vector<std::string>& dns_names) const {
    auto leaf = std::make_unique<Leaf>();
    leaf->key.reset(EVP_EC_gen("P-256"));
    VPN_VERIFY(leaf->key != nullptr);
    // The first DNS name doubles as the common name, and "leaf" stands in when the list is empty.
    // All the names go into the alternative names as well.
    leaf->cert = make_certificate(leaf->key.get(), dns_names.empty() ? "leaf" : dns_names[0],
                                  impl_->cert.get(), impl_->key.get(), dns_names);
    return leaf;
}

// The lookup is exact. Names were folded to lower case when the request was recorded, so asking
// for "Authorization" finds nothing while "authorization" does.
std::optional<std::string> RecordedRequest::header(const std::string& lower_name) const {
    const auto found = headers.find(lower_name);
    if (found == headers.end()) {
        return std::nullopt;
    }
    return found->second;
}

// The mutex guards the server's mutable state. handle() and delay() take it themselves; the other
// methods that read or change that state expect the caller to hold it, and since it is not
// recursive they must not lock it again.
struct FakeOperatorApi::Impl {
    std::unique_ptr<TestCa::Leaf> leaf;
    std::unique_ptr<httplib::SSLServer> server;

    mutable std::mutex mutex;
    std::condition_variable stopping_cv;
    bool stopping = false;

    struct Account {
        std::string username;
    };
    // `valid` goes from true to false when tokens are expired and is not set back; a client gets
    // access again through a new token.
    struct AccessGrant {
        std::uint64_t user = 0;
        bool valid = true;
    };
    // A spent token stays in the map with `revoked` set, so a test can tell a token that was used
    // up or revoked from one that still works.
    struct RefreshGrant {
        std::uint64_t user = 0;
        bool revoked = false;
    };
    // Ties a code to the user and the PKCE challenge of the authorize request, for the token
    // request to check.
    struct CodeGrant {
        std::uint64_t user = 0;
        std::string challenge;
    };
    struct Device {
        std::uint64_t user = 0;
        std::string id;  // as first written, so a list shows the case the API was given
        std::string status = "active";
        // How many replies about this device still say "pending" before one says "ready". Each
        // registration sets it afresh from `pending_replies`.
        int pending_left = 0;
        // "name", "enforcement", "lastHandshakeAt" and, once registered here, "publicKey".
        nlohmann::json fields = nlohmann::json::object();
    };

    std::map<std::uint64_t, Account> accounts;
    // While this is empty, authorize requests are answered with 400.
    std::optional<std::uint64_t> sign_in_user;
    bool refuse_sign_in = false;
    std::uint64_t token_ttl = 3600;
    // When set, a refresh yields tokens for this user instead of the refresh token's own, which
    // lets a test change the account under a running session.
    std::optional<std::uint64_t> refresh_user;
    std::map<std::string, AccessGrant> access;
    std::map<std::string, RefreshGrant> refresh;
    std::map<std::string, CodeGrant> codes;
    std::map<std::string, std::string> last_authorize;
    std::map<std::string, Device> devices;  // by lower-case hyphenated id
    // Null: each "ready" reply builds a valid profile for its device.
    nlohmann::json profile;
    std::uint64_t lease_expires_at = 4'102'444'800;  // 2100-01-01
    int pending_replies = 0;
    std::set<std::string> promo_codes;
    std::map<std::uint64_t, nlohmann::json> account_fields;
    // Empty means no limit. When set, it is also reported in the account reply.
    std::optional<std::size_t> device_limit;

    // The body of the update path; empty when the fake serves no updates.
    std::string update_body;

    // Replies wait in order for each path. A reply marked `once` is removed as it is taken; one
    // with another setting stays at the front and keeps answering, so replies queued behind it are
    // not reached.
    std::map<std::string, std::deque<std::pair<ScriptedReply, Repeat>>> scripts;
    std::map<std::string, std::function<void(const RecordedRequest&)>> hooks;
    std::vector<RecordedRequest> log;
    std::vector<FakeOperatorApi::IssuedTokens> issued;

    // Earlier tokens of the user are left as they are, so several sessions of one user can exist
    // side by side. `issued` keeps the order of issue.
    FakeOperatorApi::IssuedTokens issue(std::uint64_t user) {
        FakeOperatorApi::IssuedTokens tokens{random_token("at-"), random_token("rt-")};
        access[tokens.access_token] = AccessGrant{user, true};
        refresh[tokens.refresh_token] = RefreshGrant{user, false};
        issued.push_back(tokens);
        return tokens;
    }

    // Waits, but ends early when the server stops so tests finish promptly.
    void delay(std::chrono::milliseconds duration) {
        std::unique_lock lock(mutex);
        // The wait gives up the mutex while it blocks, so other requests and the test's own calls
        // go on. The predicate ends it at once when the server is already stopping and ignores
        // spurious wake-ups.
        stopping_cv.wait_for(lock, duration, [&] { return stopping; });
    }

    static void serve(const ScriptedReply& scripted, httplib::Response& res) {
        res.status = scripted.status;
        for (const auto& [name, value] : scripted.headers) {
            res.set_header(name, value);
        }
        if (scripted.break_after) {
            // The provider runs after this function has returned, when `scripted` may be gone, so
            // it captures copies.
            const std::string body = scripted.body;
            const std::size_t cut = *scripted.break_after;
            // The whole size is declared but sending fails at `cut`: for a body of 100 bytes cut
            // at 40, the client gets 40 bytes of a promised 100 and then loses the connection. A
            // cut at or past the end has no effect, and the body arrives whole.
            res.set_content_provider(
                body.size(), scripted.content_type,
                [body, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    if (offset >= cut) {
                        return false;  // drops the connection short of the declared length
                    }
                    sink.write(body.data() + offset, std::min(length, cut - offset));
                    return true;
                });
        } else {
            res.set_content(scripted.body, scripted.content_type);
        }
    }

    static void json_reply(httplib::Response& res, int status, const nlohmann::json& body) {
        res.status = status;
        res.set_content(body.dump(), "application/json");
    }

    // The user of a valid bearer token, under the lock.
    std::optional<std::uint64_t> bearer_user(const RecordedRequest& request) {
        const auto header = request.header("authorization");
        if (!header || !header->starts_with("Bearer ")) {
            return std::nullopt;
        }
        // 7 is the length of "Bearer " with its space. The rest must equal an issued token
        // exactly.
        const auto grant = access.find(header->substr(7));
        if (grant == access.end() || !grant->second.valid) {
            return std::nullopt;
        }
        return grant->second.user;
    }

    // When a key repeats, the first value counts here, whereas `last_authorize` ends up with the
    // last one.
    static std::optional<std::string> form_value(
        const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view key) {
        for (const auto& [name, value] : pairs) {
            if (name == key) {
                return value;
            }
        }
        return std::nullopt;
    }

    // Devices all get the same addresses, server key and port; the device id and the lease's end
    // are what varies.
    nlohmann::json leased_profile(const std::string& id) const {
        return {{"deviceID", id},
                {"revision", 1},
                {"serverPublicKey", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="},
                {"endpointAddress", "8.8.4.4"},
                {"endpointPort", 51820},
                {"ipv4Address", "10.64.0.2"},
                {"ipv6Address", "fd7e:7461:6c76:6f01::2"},
                {"dnsServers", {"10.64.0.1", "fd7e:7461:6c76:6f01::1"}},
                {"mtu", 1380},
                {"leaseExpiresAt", lease_expires_at}};
    }

    // Not a plain read: each call uses up one pending reply. With `pending_left` at 2, the first
    // two calls say "pending" and the third says "ready" with a profile. A profile set by the test
    // is sent as it stands, whichever device asks.
    nlohmann::json device_reply(const std::string& id, Device& device) {
        nlohmann::json reply;
        reply["device"] = {{"id", device.id},
                           {"subject", std::to_string(device.user)},
                           {"status", device.status},
                           {"leaseExpiresAt", lease_expires_at}};
        if (device.pending_left > 0) {
            --device.pending_left;
            reply["state"] = "pending";
        } else {
            reply["state"] = "ready";
            reply["profile"] = profile.is_null() ? leased_profile(id) : profile;
        }
        return reply;
    }

    nlohmann::json account_reply(std::uint64_t user) const {
        nlohmann::json account = {{"subject", std::to_string(user)}, {"access", "active"}};
        if (device_limit) {
            account["deviceLimit"] = *device_limit;
        }
        if (const auto found = account_fields.find(user); found != account_fields.end()) {
            // Merged last, so the test's fields win over the subject, access and device limit set
            // above. A key is replaced whole, not merged within.
            account.update(found->second);
        }
        return account;
    }

    nlohmann::json device_entry(const Device& device) const {
        nlohmann::json entry = {{"id", device.id},         {"subject", std::to_string(device.user)},
                                {"name", "Test computer"}, {"status", device.status},
                                {"enforcement", "none"},   {"lastHandshakeAt", nullptr}};
        // Stored fields override the defaults above. The public key is held back, so device lists
        // do not show it; device() adds it for the test.
        for (const auto& [key, value] : device.fields.items()) {
            if (key != "publicKey") {
                entry[key] = value;
            }
        }
        return entry;
    }

    // `except` leaves out the device now registering, so a known one can register again at the
    // limit. With a limit of 2 and two active devices, one of them counts 1 and passes, while a
    // third device counts 2 and is refused. Revoked devices do not count.
    std::size_t active_devices(std::uint64_t user, const std::string& except) const {
        std::size_t n = 0;
        for (const auto& [id, device] : devices) {
            n += device.user == user && device.status == "active" && id != except ? 1 : 0;
        }
        return n;
    }

    // Registration under the id the client chose; a known device of the same user is registered
    // again (its status kept, so a revoked device stays revoked).
    void register_device(const nlohmann::json& body, std::uint64_t user, httplib::Response& res) {
        const std::optional<Uuid> parsed =
            body.is_object() && body.contains("deviceID") && body["deviceID"].is_string()
                ? Uuid::parse(body["deviceID"].get<std::string>())
                : std::nullopt;
        // A body that is not an object leaves `parsed` empty, so this test stops before it looks
        // into the body.
        if (!parsed || !body.contains("publicKey") || !body["publicKey"].is_string()) {
            json_reply(res, 400, error_body("invalid_request"));
            return;
        }
        // The parsed form is the map key, so one id written in capitals and in small letters is
        // the same device.
        const std::string id = parsed->to_string();
        auto found = devices.find(id);
        if (found != devices.end() && found->second.user != user) {
            json_reply(res, 403, error_body("forbidden"));
            return;
        }
        if (device_limit && active_devices(user, id) >= *device_limit) {
            json_reply(res, 403, error_body("device_limit"));
            return;
        }
        if (found == devices.end()) {
            // The name is taken at the first registration only. A later one replaces the public
            // key and restarts the pending count, but keeps the name, the status and the first
            // spelling of the id.
            found = devices.emplace(id, Device{user, body["deviceID"].get<std::string>()}).first;
            if (body.contains("name")) {
                found->second.fields["name"] = body["name"];
            }
        }
        found->second.pending_left = pending_replies;
        found->second.fields["publicKey"] = body["publicKey"];
        json_reply(res, 200, device_reply(id, found->second));
    }

    void authorize(const RecordedRequest& request, httplib::Response& res) {
        const auto pairs = parse_form_pairs(request.query);
        // Recorded before the checks, so a test can also inspect the parameters of a request that
        // is refused. Clearing first keeps values of an earlier request from lingering.
        last_authorize.clear();
        for (const auto& [name, value] : pairs) {
            last_authorize[name] = value;
        }
        auto is = [&](std::string_view key, std::string_view expected) {
            const auto value = form_value(pairs, key);
            return value && *value == expected;
        };
        const auto state = form_value(pairs, "state");
        const auto challenge = form_value(pairs, "code_challenge");
        // The nonce, state and challenge need only be present, while the other parameters must
        // match exactly. Any mismatch gives a plain 400 with no redirect.
        if (!is("response_type", "code") || !is("client_id", oauth_client_id) ||
            !is("redirect_uri", sign_in_redirect_uri) || !is("scope", sign_in_scope) ||
            !is("code_challenge_method", "S256") || !state || !challenge ||
            !form_value(pairs, "nonce") || !sign_in_user) {
            json_reply(res, 400, {{"error", "invalid_request"}});
            return;
        }
        std::string location = std::string(sign_in_redirect_uri) + "?";
        // A refusal still redirects and still carries the state, so the client can match it to its
        // own request just as it does a success.
        if (refuse_sign_in) {
            location += "error=access_denied";
        } else {
            const std::string code = random_token("code-");
            // The user is fixed now: a later set_sign_in_user() does not change whom this code
            // signs in.
            codes[code] = CodeGrant{*sign_in_user, *challenge};
            location += "code=" + form_encode(code);
        }
        location += "&state=" + form_encode(*state);
        res.status = 302;
        res.set_header("Location", location);
    }

    void token(const RecordedRequest& request, httplib::Response& res) {
        const auto pairs = parse_form_pairs(request.body);
        const auto grant_type = form_value(pairs, "grant_type");
        // A missing client_id compares unequal to the expected one, so it is refused in the same
        // way as a wrong one.
        if (form_value(pairs, "client_id") != std::string(oauth_client_id) || !grant_type) {
            json_reply(res, 400, {{"error", "invalid_client"}});
            return;
        }
        std::optional<std::uint64_t> user;
        if (*grant_type == "authorization_code") {
            const auto code = form_value(pairs, "code");
            const auto verifier = form_value(pairs, "code_verifier");
            const auto found = code ? codes.find(*code) : codes.end();
            // The code alone is not enough: the redirect address must match, and the verifier must
            // hash to the challenge stored by authorize(). A request without a code is treated
            // like one with an unknown code.
            if (found != codes.end() &&
                form_value(pairs, "redirect_uri") == std::string(sign_in_redirect_uri) &&
                verifier && pkce_challenge(*verifier) == found->second.challenge) {
                user = found->second.user;
            }
            if (found != codes.end()) {
                codes.erase(found);  // single use, even after a failed attempt
            }
        } else if (*grant_type == "refresh_token") {
            const auto token = form_value(pairs, "refresh_token");
            const auto found = token ? refresh.find(*token) : refresh.end();
            // Each refresh token works once. If rt-1 is exchanged for rt-2, a second use of rt-1
            // finds it revoked and ends in "invalid_grant", while rt-2 goes on working.
            if (found != refresh.end() && !found->second.revoked) {
                found->second.revoked = true;  // rotation
                user = refresh_user.value_or(found->second.user);
            }
        }
        // Reached for a bad code, a spent or unknown refresh token, and also for a grant type that
        // neither branch knows.
        if (!user) {
            json_reply(res, 400, {{"error", "invalid_grant"}});
            return;
        }
        const auto tokens = issue(*user);
        json_reply(res, 200,
                   {{"access_token", tokens.access_token},
                    {"refresh_token", tokens.refresh_token},
                    {"expires_in", token_ttl},
                    {"token_type", "Bearer"},
                    {"id_token", "unused.id.token"},
                    {"scope", sign_in_scope}});
    }

    void client_api(const RecordedRequest& request, std::uint64_t user, httplib::Response& res) {
        const std::string& path = request.path;
        // With exceptions off, an empty or broken body yields a discarded value that is not an
        // object. Requests without a body therefore pass, and the paths that need fields reject it
        // themselves.
        nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
        // Gives the id in the form used as map key, or an empty string when it is missing or
        // malformed. Device keys are printed UUIDs, so the empty string matches none and the
        // caller answers 404.
        auto device_id = [&]() -> std::string {
            if (body.is_object() && body.contains("deviceID") && body["deviceID"].is_string()) {
                const auto parsed = Uuid::parse(body["deviceID"].get<std::string>());
                return parsed ? parsed->to_string() : std::string();
            }
            return {};
        };
        if (path == "/client/account") {
            json_reply(res, 200, account_reply(user));
        } else if (path == "/client/devices") {
            nlohmann::json list = nlohmann::json::array();
            for (const auto& [id, device] : devices) {
                if (device.user == user) {
                    list.push_back(device_entry(device));
                }
            }
            json_reply(res, 200, list);
        } else if (path == "/client/device") {
            register_device(body, user, res);
        } else if (path == "/client/renew" || path == "/client/revoke") {
            const auto found = devices.find(device_id());
            // Another user's device looks the same as an unknown one here, unlike in registration,
            // which answers 403 for it.
            if (found == devices.end() || found->second.user != user) {
                json_reply(res, 404, error_body("not_found"));
            } else if (path == "/client/revoke") {
                // The device stays in the map, so a second revoke succeeds too, and a later renew
                // is told "device_revoked" rather than "not_found".
                found->second.status = "revoked";
                json_reply(res, 200, device_reply(found->first, found->second)["device"]);
            } else if (found->second.status == "revoked") {
                json_reply(res, 403, error_body("device_revoked"));
            } else {
                json_reply(res, 200, device_reply(found->first, found->second));
            }
        } else if (path == "/client/promo/redeem") {
            // erase() checks the code and uses it up in one step: the first redeem returns 1 and
            // succeeds, and a repeat returns 0 and gets "promo_invalid".
            const bool known = body.is_object() && body.contains("code") &&
                               body["code"].is_string() &&
                               promo_codes.erase(body["code"].get<std::string>()) == 1;
            if (known) {
                json_reply(res, 200, account_reply(user));
            } else {
                json_reply(res, 400, error_body("promo_invalid"));
            }
        } else if (path == "/client/diagnostics") {
            json_reply(res, 200, {{"accepted", true}});
        } else {
            json_reply(res, 404, error_body("not_found"));
        }
    }

    // Which host name must serve a path: "/oidc/token" belongs to id.test, "/client/renew" to
    // api.test, and whatever matches neither rule, the update manifest included, to updates.test.
    static std::string server_of(const std::string& path) {
        if (path.starts_with("/oidc/") || path == "/user/me") {
            return "id.test";
        }
        if (path.starts_with("/client/")) {
            return "api.test";
        }
        return "updates.test";
    }

    void handle(const httplib::Request& req, httplib::Response& res, bool check_host) {
        RecordedRequest request;
        request.method = req.method;
        const std::size_t question = req.target.find('?');
        // Without a question mark `question` is npos, and substr() keeps the whole target.
        // "/oidc/authorize?state=a" splits into the path "/oidc/authorize" and the query
        // "state=a".
        request.path = req.target.substr(0, question);
        request.query = question == std::string::npos ? "" : req.target.substr(question + 1);
        for (const auto& [name, value] : req.headers) {
            request.headers.emplace(lower(name), value);
        }
        request.host = req.get_header_value("Host");
        // Drops the port, so "api.test:443" compares equal to "api.test".
        request.host = request.host.substr(0, request.host.find(':'));
        request.body = req.body;

        std::function<void(const RecordedRequest&)> hook;
        std::optional<ScriptedReply> scripted;
        {
            std::lock_guard lock(mutex);
            // Logged before any reply, so requests that are delayed, cut short or refused are
            // counted too.
            log.push_back(request);
            if (const auto found = hooks.find(request.path); found != hooks.end()) {
                hook = found->second;
            }
            if (auto found = scripts.find(request.path);
                found != scripts.end() && !found->second.empty()) {
                // The reply is copied before pop_front() destroys it. Taking and removing it under
                // one lock keeps two requests at the same moment from both getting a `once` reply.
                scripted = found->second.front().first;
                if (found->second.front().second == Repeat::once) {
                    found->second.pop_front();
                }
            }
        }
        // Called without the lock, so a hook may block or call the fake's own methods. This
        // request's scripted reply is already chosen: one that the hook adds serves a later
        // request.
        if (hook) {
            hook(request);
        }
        if (scripted) {
            if (scripted->delay.count() > 0) {
                delay(scripted->delay);
            }
            serve(*scripted, res);
            return;
        }

        // Held until the built-in reply is filled in, so each request sees and changes the state
        // as one step.
        std::lock_guard lock(mutex);
        // Scripted replies have returned by now, so they are served whatever the host name is.
        if (check_host && request.host != server_of(request.path)) {
            json_reply(res, 404, error_body("not_found"));
            return;
        }
        const std::string& path = request.path;
        if (path == "/oidc/authorize" && req.method == "GET") {
            authorize(request, res);
        } else if (path == "/oidc/token" && req.method == "POST") {
            token(request, res);
        } else if (path == "/oidc/revoke" && req.method == "POST") {
            const auto pairs = parse_form_pairs(request.body);
            if (const auto token = form_value(pairs, "token")) {
                // An unknown token gets 200 as well, as OAuth token revocation (RFC 7009) lays
                // down. Only the refresh token is marked; access tokens issued with it stay valid.
                if (auto found = refresh.find(*token); found != refresh.end()) {
                    found->second.revoked = true;
                }
            }
            res.status = 200;
        } else if (path == update_manifest_path && req.method == "GET" && !update_body.empty()) {
            res.status = 200;
            res.set_content(update_body, "application/json");
        } else if (path == "/user/me" || path.starts_with("/client/")) {
            // The token is checked before the path, so an unknown client path gives 401 without a
            // valid token and 404 with one.
            const auto user = bearer_user(request);
            if (!user) {
                json_reply(res, 401, error_body("unauthorized"));
            } else if (path == "/user/me") {
                // Indexing adds an empty account when tokens were issued for a user that was not
                // added; its username is then an empty string.
                json_reply(res, 200, {{"id", *user}, {"username", accounts[*user].username}});
            } else {
                client_api(request, *user, res);
            }
        } else {
            json_reply(res, 404, error_body("not_found"));
        }
    }
};

FakeOperatorApi::FakeOperatorApi(FakeOperatorOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
    impl_->leaf = ca_.issue(options_.dns_names);
    if (options_.serve_updates) {
        set_update_manifest(valid_update_manifest(FakeWallClock::default_unix_seconds));
    }
    impl_->server =
        std::make_unique<httplib::SSLServer>(impl_->leaf->cert.get(), impl_->leaf->key.get());
    VPN_VERIFY(impl_->server->is_valid());
    // A delayed reply holds its worker for the whole delay, as an open keep-alive connection does,
    // so there are enough workers for other requests to be served meanwhile. The library takes
    // ownership of the pool.
    impl_->server->new_task_queue = [] { return new httplib::ThreadPool(24); };
    const bool check_host = options_.check_host;
    auto handler = [this, check_host](const httplib::Request& req, httplib::Response& res) {
        impl_->handle(req, res, check_host);
    };
    // The pattern matches any path, so that routing, logging and 404 replies all happen in
    // handle(). Methods such as PUT have no handler and do not reach the log.
    impl_->server->Get(".*", handler);
    impl_->server->Post(".*", handler);
    // Binding is separate from listening so that the port is known before the thread starts.
    const int port = impl_->server->bind_to_any_port("127.0.0.1");
    VPN_VERIFY(port > 0);
    port_ = static_cast<std::uint16_t>(port);
    thread_ = std::thread([this] { impl_->server->listen_after_bind(); });
    // stop() before the accept loop runs would be lost and leave the thread listening forever.
    VPN_VERIFY(eventually([this] { return impl_->server->is_running(); }));
    warm_up();
}

// The server library is built without ThreadSanitizer and builds function-local statics (its
// parser's method set, the route regex's helpers) on its first request; a later worker finds
// them through a load the sanitizer cannot see. Were the first request still being served (a
// scripted delay) while another worker parsed the next, that read would be reported as a race.
// One request served here builds them, and its reply, written to a socket, orders that work
// before every later request is read. It is not logged.
void FakeOperatorApi::warm_up() {
    httplib::SSLClient client("127.0.0.1", port_);
    // This client is not given the test authority, so verification would fail; only the exchange
    // itself matters here.
    client.enable_server_certificate_verification(false);
    client.set_connection_timeout(std::chrono::seconds(10));
    client.set_read_timeout(std::chrono::seconds(10));
    // Any reply will do, a 404 included; null means that none arrived.
    VPN_VERIFY(client.Get("/") != nullptr);
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

FakeOperatorApi::~FakeOperatorApi() {
    stop();
}

void FakeOperatorApi::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        // Set under the mutex so that a worker cannot check the flag, miss the notification and
        // then sleep through its whole delay.
        impl_->stopping = true;
    }
    // Delayed workers are woken before the join, because the listening thread finishes only after
    // its workers do.
    impl_->stopping_cv.notify_all();
    impl_->server->stop();
    // Makes a second call harmless, as when a test stops the server and the destructor calls
    // stop() again.
    if (thread_.joinable()) {
        thread_.join();
    }
}

HttpTransportConfig FakeOperatorApi::transport_config() const {
    HttpTransportConfig config;
    config.trusted_ca_pem = ca_.pem();
    for (const char* name : {"api.test", "id.test", "updates.test", "web.test"}) {
        // Requests still name port 443 of a test host, and just the connection is sent to this
        // server's loopback port. The certificate check and the Host header therefore see the test
        // names.
        config.connect_to.push_back(ConnectTo{name, 443, "127.0.0.1", port_});
    }
    return config;
}

void FakeOperatorApi::set_update_manifest(const nlohmann::json& manifest) {
    // Built before the lock is taken, so requests do not wait for it and see either the old body
    // or the new one.
    std::string body = signer_.envelope(write_json_compact(manifest));
    std::lock_guard lock(impl_->mutex);
    impl_->update_body = std::move(body);
}

void FakeOperatorApi::add_user(std::uint64_t id, std::string username) {
    std::lock_guard lock(impl_->mutex);
    impl_->accounts[id] = Impl::Account{std::move(username)};
    // The first user added becomes the one who signs in; later ones need set_sign_in_user().
    // Adding an id again replaces its username.
    if (!impl_->sign_in_user) {
        impl_->sign_in_user = id;
    }
}

void FakeOperatorApi::set_sign_in_user(std::uint64_t id) {
    std::lock_guard lock(impl_->mutex);
    impl_->sign_in_user = id;
}

void FakeOperatorApi::set_refuse_sign_in(bool refuse) {
    std::lock_guard lock(impl_->mutex);
    impl_->refuse_sign_in = refuse;
}

void FakeOperatorApi::set_token_ttl(std::uint64_t seconds) {
    std::lock_guard lock(impl_->mutex);
    impl_->token_ttl = seconds;
}

void FakeOperatorApi::set_refresh_user(std::optional<std::uint64_t> id) {
    std::lock_guard lock(impl_->mutex);
    impl_->refresh_user = id;
}

void FakeOperatorApi::expire_access_tokens() {
    std::lock_guard lock(impl_->mutex);
    // Refresh tokens are left alone, so the client's next call gets 401 and a refresh can bring a
    // working token. Tokens issued after this are valid.
    for (auto& [token, grant] : impl_->access) {
        grant.valid = false;
    }
}

FakeOperatorApi::IssuedTokens FakeOperatorApi::issue_tokens(std::uint64_t user_id) {
    std::lock_guard lock(impl_->mutex);
    return impl_->issue(user_id);
}

std::vector<FakeOperatorApi::IssuedTokens> FakeOperatorApi::issued_tokens() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->issued;
}

bool FakeOperatorApi::is_refresh_token_revoked(const std::string& token) const {
    std::lock_guard lock(impl_->mutex);
    const auto found = impl_->refresh.find(token);
    // False for a token the fake does not know, as for one that is still good.
    return found != impl_->refresh.end() && found->second.revoked;
}

std::map<std::string, std::string> FakeOperatorApi::last_authorize_parameters() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->last_authorize;
}

void FakeOperatorApi::set_profile(nlohmann::json profile) {
    std::lock_guard lock(impl_->mutex);
    impl_->profile = std::move(profile);
}

void FakeOperatorApi::set_lease_expires_at(std::uint64_t unix_seconds) {
    std::lock_guard lock(impl_->mutex);
    impl_->lease_expires_at = unix_seconds;
}

void FakeOperatorApi::set_account_fields(std::uint64_t user_id, nlohmann::json fields) {
    std::lock_guard lock(impl_->mutex);
    impl_->account_fields[user_id] = std::move(fields);
}

void FakeOperatorApi::set_device_limit(std::optional<std::size_t> limit) {
    std::lock_guard lock(impl_->mutex);
    impl_->device_limit = limit;
}

void FakeOperatorApi::add_device(std::uint64_t user_id, const std::string& id,
                                 nlohmann::json fields) {
    const auto parsed = Uuid::parse(id);
    VPN_VERIFY(parsed.has_value());
    std::lock_guard lock(impl_->mutex);
    Impl::Device device{user_id, id};
    // The status moves out of `fields` because device_entry() lays those over its own values: left
    // there, the old status would hide a later revoke.
    if (fields.contains("status") && fields["status"].is_string()) {
        device.status = fields["status"].get<std::string>();
        fields.erase("status");
    }
    device.fields = std::move(fields);
    // Replaces any device already stored under this id, whoever owned it.
    impl_->devices[parsed->to_string()] = std::move(device);
}

nlohmann::json FakeOperatorApi::device(const std::string& id) const {
    const auto parsed = Uuid::parse(id);
    std::lock_guard lock(impl_->mutex);
    const auto found = parsed ? impl_->devices.find(parsed->to_string()) : impl_->devices.end();
    // A malformed id and an unknown one both give null.
    if (found == impl_->devices.end()) {
        return nullptr;
    }
    nlohmann::json out = impl_->device_entry(found->second);
    if (found->second.fields.contains("publicKey")) {
        out["publicKey"] = found->second.fields["publicKey"];
    }
    return out;
}

void FakeOperatorApi::set_pending_replies(int count) {
    std::lock_guard lock(impl_->mutex);
    // Read at registration, so a device already registered keeps its count until it registers
    // again.
    impl_->pending_replies = count;
}

void FakeOperatorApi::add_promo_code(std::string code) {
    std::lock_guard lock(impl_->mutex);
    impl_->promo_codes.insert(std::move(code));
}

void FakeOperatorApi::script(const std::string& path, ScriptedReply reply, Repeat repeat) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts[path].emplace_back(std::move(reply), repeat);
}

void FakeOperatorApi::set_hook(const std::string& path,
                               std::function<void(const RecordedRequest&)> hook) {
    std::lock_guard lock(impl_->mutex);
    // One hook per path: a new one replaces the old, and an empty function turns it off, since
    // handle() tests it before the call.
    impl_->hooks[path] = std::move(hook);
}

std::vector<RecordedRequest> FakeOperatorApi::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::size_t FakeOperatorApi::count(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    std::size_t n = 0;
    for (const RecordedRequest& request : impl_->log) {
        // The query was split off when the request was logged, so `path` must be given without
        // one.
        n += request.path == path ? 1 : 0;
    }
    return n;
}

std::optional<std::string> FakeOperatorApi::follow_authorize(const std::string& url) {
    // Plays the browser's part over a transport of its own, so the request is logged and can be
    // scripted like any other. A failure to build the transport and a failed redirect both come
    // back as nullopt.
    auto transport = make_curl_transport(transport_config());
    if (transport.is_error()) {
        return std::nullopt;
    }
    auto location = follow_authorize_redirect(*transport.value(), url);
    if (location.is_error()) {
        return std::nullopt;
    }
    return std::string(location.value());
}

namespace {

// A listening TCP socket on 127.0.0.1 and an ephemeral port, written to `port`.
int listen_on_loopback(std::uint16_t& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    VPN_VERIFY(listener >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    VPN_VERIFY(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    // Once this returns, the kernel queues connections, so a client may connect before the
    // accepting thread has started.
    VPN_VERIFY(::listen(listener, 16) == 0);
    // The port was left at 0, which lets the kernel choose a free one; getsockname() then tells
    // which.
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return listener;
}

// Hands each accepted connection to `serve`, which owns it, until `stop` is set.
std::thread accept_until_stopped(int listener, const std::atomic<bool>& stop,
                                 std::function<void(int)> serve) {
    // `stop` is held by reference, so its owner must join this thread before the flag goes away.
    return std::thread([listener, &stop, serve = std::move(serve)] {
        while (!stop) {
            pollfd poll_fd{listener, POLLIN, 0};
            // The 20 ms limit lets the loop notice `stop` when nobody connects. Connections are
            // served one at a time on this thread, so a stop also waits for the current one to
            // end.
            if (::poll(&poll_fd, 1, 20) > 0) {
                const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection >= 0) {
                    serve(connection);
                }
            }
        }
    });
}

}  // namespace

struct RawTlsListener::Impl {
    // Borrowed, not owned: the authority must outlive the listener, because transport_config()
    // still reads its PEM.
    const TestCa* ca = nullptr;
    std::unique_ptr<TestCa::Leaf> leaf;
    SSL_CTX* context = nullptr;
    RawTlsBehaviour behaviour = RawTlsBehaviour::AcceptThenClose;
    int listener = -1;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> handshakes{0};

    void serve(int connection) {
        // Blocking with a bound, so a client that never speaks cannot hold the loop.
        timeval limit{2, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, connection);
        if (SSL_accept(ssl) == 1) {
            // Counts completed handshakes only. A client that rejects the certificate before
            // finishing, or never speaks, does not add to it.
            ++handshakes;
            if (behaviour == RawTlsBehaviour::MalformedStatusLine) {
                std::string head;
                char buffer[1024];
                // The request head is read first, so the client has sent it before the bad reply
                // arrives. The search covers all the text so far, which finds a blank line split
                // between two reads; the size limit stops a head without end.
                while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65'536) {
                    const int n = SSL_read(ssl, buffer, sizeof buffer);
                    if (n <= 0) {
                        break;
                    }
                    head.append(buffer, static_cast<std::size_t>(n));
                }
                // Words stand where the three-digit status code belongs, so the status line cannot
                // be parsed while the rest of the reply is well formed.
                const std::string reply = "HTTP/1.1 two hundred OK\r\nContent-Length: 2\r\n\r\n{}";
                SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
            }
            // Sends the TLS closing alert, so with AcceptThenClose the client sees an orderly end
            // of the connection and no HTTP reply at all.
            SSL_shutdown(ssl);
        }
        // SSL_set_fd() does not hand over the descriptor, so it stays open here and is closed
        // separately.
        SSL_free(ssl);
        ::close(connection);
    }
};

RawTlsListener::RawTlsListener(const TestCa& ca, RawTlsBehaviour behaviour)
    : impl_(std::make_unique<Impl>()) {
    impl_->ca = &ca;
    impl_->behaviour = behaviour;
    // The names cover the hosts in transport_config(), so the handshake succeeds and a test meets
    // the chosen behaviour rather than a certificate error.
    impl_->leaf = ca.issue({"api.test", "id.test", "updates.test", "web.test", "localhost"});
    impl_->context = SSL_CTX_new(TLS_server_method());
    VPN_VERIFY(impl_->context != nullptr);
    VPN_VERIFY(SSL_CTX_use_certificate(impl_->context, impl_->leaf->cert.get()) == 1);
    VPN_VERIFY(SSL_CTX_use_PrivateKey(impl_->context, impl_->leaf->key.get()) == 1);

    // The context is complete before the thread starts, since the first connection may use it at
    // once.
    impl_->listener = listen_on_loopback(port_);
    thread_ =
        accept_until_stopped(impl_->listener, impl_->stop,
                             [impl = impl_.get()](int connection) { impl->serve(connection); });
}

RawTlsListener::~RawTlsListener() {
    // The thread uses the listener and the context until it ends, so both are released only after
    // the join.
    impl_->stop = true;
    thread_.join();
    ::close(impl_->listener);
    SSL_CTX_free(impl_->context);
}

HttpTransportConfig RawTlsListener::transport_config() const {
    HttpTransportConfig config;
    config.trusted_ca_pem = impl_->ca->pem();
    for (const char* name : {"api.test", "id.test", "updates.test", "web.test"}) {
        config.connect_to.push_back(ConnectTo{name, 443, "127.0.0.1", port_});
    }
    return config;
}

std::size_t RawTlsListener::handshakes() const {
    return impl_->handshakes;
}

struct PlainTrap::Impl {
    int listener = -1;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> hits{0};
    mutable std::mutex mutex;
    std::vector<std::string> lines;  // guarded by mutex
};

namespace {

// The first line a connection sends within a second, without its line end.
std::string first_line_of(int connection) {
    std::string line;
    // One deadline for the whole line, not one per read, so a client that sends a byte at a time
    // cannot stretch it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    char chunk[512];
    while (line.find('\n') == std::string::npos && line.size() < 4096) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd waiting{connection, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
            break;
        const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
        if (got <= 0)
            break;
        line.append(chunk, static_cast<std::size_t>(got));
    }
    // Without a line end find() gives npos and the text received so far is kept. "GET /
    // HTTP/1.1\r\nHost: a" comes out as "GET / HTTP/1.1".
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

}  // namespace

PlainTrap::PlainTrap() : impl_(std::make_unique<Impl>()) {
    impl_->listener = listen_on_loopback(port_);
    thread_ =
        accept_until_stopped(impl_->listener, impl_->stop, [impl = impl_.get()](int connection) {
            // Counted on accept, before the line is read, so hits() can be ahead of
            // request_lines() for up to about a second. A silent connection counts too and leaves
            // an empty line.
            ++impl->hits;
            std::string line = first_line_of(connection);
            ::close(connection);
            // Locked only for the push, so request_lines() does not wait for a slow client.
            std::lock_guard lock(impl->mutex);
            impl->lines.push_back(std::move(line));
        });
}

PlainTrap::~PlainTrap() {
    impl_->stop = true;
    // The thread polls the listener and writes to `impl_`, so it has to end before either goes
    // away.
    thread_.join();
    ::close(impl_->listener);
}

std::size_t PlainTrap::hits() const {
    return impl_->hits;
}

std::vector<std::string> PlainTrap::request_lines() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lines;
}

// The kernel picks a free port for a socket that is bound but never listens; closing it releases
// the port, so a connection there is refused while nothing else takes it.
std::uint16_t unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace vpn::testing
