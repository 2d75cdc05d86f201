/*
 * Drives the API client over an in-memory transport with fake clocks, and checks requests,
 * results, journal events, saves and the session left in the vault. A test sets up the replies,
 * makes a call and then reads what the transport and the fixture's callbacks recorded. The same
 * client talks to two servers: the API, with a bearer token, and the identity server, which
 * refreshes or revokes tokens. A rejected API call passes through both, so the order of the
 * replies matters. The transport's record grows for the whole test, so indexes and counts include
 * earlier calls.
 */
#include "host/api_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "support/fake_random.h"

namespace vpn {
namespace {

using testing::FakeMonotonicClock;
using testing::FakeRandom;
using testing::FakeWallClock;

// What the client sent, copied out of the wiped buffers.
struct SentRequest {
    HttpMethod method = HttpMethod::get;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::optional<std::chrono::milliseconds> total_timeout;

    // Matches the name exactly, including case, and gives nullopt when the header is absent, which
    // is how the tests check that one was not sent.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [key, value] : headers) {
            if (key == name) {
                return value;
            }
        }
        return std::nullopt;
    }
};

// The fixed 7 ms is what the journal test expects to find as the event's duration.
HttpReply reply(int status, std::string_view body, BodyState state = BodyState::complete) {
    HttpReply out;
    out.status = status;
    out.body.assign(body.begin(), body.end());
    out.body_state = state;
    out.head_elapsed = std::chrono::milliseconds(7);
    return out;
}

// An in-memory transport: a handler decides each reply; every request is recorded.
class FakeHttpTransport : public HttpTransport {
public:
    using Handler = std::function<Result<HttpReply>(const SentRequest&)>;

    // Records the request before the handler runs, so requests that end in an error are counted
    // too. A handler has to be set beforehand, since calling an empty std::function throws.
    Result<HttpReply> send(HttpRequest request) override {
        SentRequest sent;
        sent.method = request.method;
        sent.url = request.url;
        for (const auto& [name, value] : request.headers) {
            sent.headers.emplace_back(name, std::string(value.begin(), value.end()));
        }
        if (request.body) {
            sent.body = std::string(request.body->begin(), request.body->end());
        }
        sent.total_timeout = request.total_timeout;
        Handler current;
        {
            std::lock_guard lock(mutex_);
            sent_.push_back(sent);
            // The handler is copied under the lock and called outside it. It may therefore sleep
            // or call back into the transport without blocking other threads or itself.
            current = handler_;
        }
        return current(sent);
    }

    void set_handler(Handler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    // Replies in order, one per request.
    void queue(std::vector<std::function<Result<HttpReply>()>> replies) {
        // Replaces the current handler, along with any replies it had left. The position is not
        // locked, so this suits tests that send from one thread; the concurrent test sets a
        // handler of its own.
        auto shared =
            std::make_shared<std::vector<std::function<Result<HttpReply>()>>>(std::move(replies));
        // Shared by pointer because send calls a copy of the handler: a counter held by value
        // would start from 0 again in every copy.
        auto next = std::make_shared<std::size_t>(0);
        set_handler([shared, next](const SentRequest&) -> Result<HttpReply> {
            // One request more than was queued stops here, so each queued list also sets an upper
            // bound on what the client may send.
            VPN_VERIFY(*next < shared->size());
            return (*shared)[(*next)++]();
        });
    }
    std::vector<SentRequest> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    mutable std::mutex mutex_;
    Handler handler_;
    std::vector<SentRequest> sent_;
};

std::function<Result<HttpReply>()> answer(int status, std::string body,
                                          BodyState state = BodyState::complete) {
    return [=] { return Result<HttpReply>(reply(status, body, state)); };
}
// Stands for a request that got no HTTP reply at all, unlike answer with a BodyState of broken,
// where the status did arrive.
std::function<Result<HttpReply>()> fail_with(ErrorCode code) {
    return [=] { return Result<HttpReply>(code); };
}

std::string token_reply(std::string_view access, std::string_view refresh,
                        std::uint64_t expires_in = 3600) {
    return nlohmann::json{{"access_token", access},
                          {"refresh_token", refresh},
                          {"expires_in", expires_in},
                          {"token_type", "Bearer"}}
        .dump();
}

// The time the tests count from: expiry times are written as an offset from it, and the journal's
// timestamps have to equal it in milliseconds.
constexpr std::uint64_t now_s = FakeWallClock::default_unix_seconds;

class ApiClientTest : public ::testing::Test {
protected:
    // Starts signed in as user 42 with a token good for another hour, so a test that neither
    // changes the expiry nor answers 401 sees no token request.
    ApiClientTest() {
        Vault vault;
        vault.session = Session{42, "alice", "at-1", "rt-1", now_s + 3600};
        ApiClientDependencies deps;
        deps.transport = transport;
        deps.endpoints = {"https://api.test", "https://id.test"};
        // Counts and records before it fails, so saves includes failed attempts and saved_session
        // shows what the client tried to store. The lock is there for the test that calls from
        // several threads.
        deps.save_credentials = [this](const Vault& saved) -> Result<void> {
            std::lock_guard lock(mutex);
            ++saves;
            saved_session = saved.session;
            if (fail_saves) {
                return codes::storage_unavailable;
            }
            return ok();
        };
        deps.record_event = [this](HostEvent event) {
            std::lock_guard lock(mutex);
            events.push_back(std::move(event));
        };
        // Reads the member at the time of the call, so a test can clear trace after the client has
        // been built.
        deps.trace_id = [this] { return trace; };
        deps.wall = &wall;
        deps.monotonic = &monotonic;
        deps.random = &random;
        client = build_http_client(std::move(vault), std::move(deps)).release_value();
    }

    // Copies the session out while the vault is held. It needs a session to exist: after a
    // sign-out, tests look at the vault directly.
    Session session() { return *client->lock_vault()->session; }

    std::shared_ptr<FakeHttpTransport> transport = std::make_shared<FakeHttpTransport>();
    FakeWallClock wall;
    FakeMonotonicClock monotonic;
    FakeRandom random;
    std::mutex mutex;
    int saves = 0;
    bool fail_saves = false;
    std::optional<Session> saved_session;
    std::vector<HostEvent> events;
    std::optional<Uuid> trace = Uuid::parse("11111111-2222-4333-8444-555555555555");
    // Declared last and therefore destroyed first, because the client holds pointers to the clocks
    // and the random source, and callbacks that use the members above.
    std::unique_ptr<ApiClient> client;
};

TEST_F(ApiClientTest, MapsEveryReplyOutcomeToItsCode) {
    const std::string html = "<html><body>Bad gateway</body></html>";
    struct Case {
        int status;
        std::string body;
        BodyState state;
        std::optional<ErrorCode> expected;  // nullopt: success
    };
    // Among statuses, 200 alone succeeds, and only with one complete JSON value without duplicate
    // keys. A broken body means unavailable whatever the status. On a 404 a known reason such as
    // "not_found" beats the code; "unavailable" or a reason that is not a string falls back to the
    // code, and an unknown string is invalid. An HTML page is an outage with 503 but an invalid
    // response with 403. A 401 is left out because it would start a refresh and need more replies.
    const std::vector<Case> cases = {
        {200, "null", BodyState::complete, std::nullopt},
        {200, "{\"a\":1} \n", BodyState::complete, std::nullopt},
        {200, "", BodyState::complete, codes::invalid_response},
        {200, "{\"a\":1}x", BodyState::complete, codes::invalid_response},
        {200, "{\"a\":1,\"a\":2}", BodyState::complete, codes::invalid_response},
        {200, "{\"a\":", BodyState::broken, codes::unavailable},
        {200, "{}", BodyState::too_large, codes::invalid_response},
        {201, "{}", BodyState::complete, codes::invalid_response},
        {204, "", BodyState::complete, codes::invalid_response},
        {302, "{\"code\":\"forbidden\"}", BodyState::complete, codes::forbidden},
        {503, "{\"code\":\"capacity\"}", BodyState::complete, codes::capacity},
        {503, "{\"code\":\"node_unavailable\"}", BodyState::complete, codes::node_unavailable},
        {500, "{\"code\":\"device_limit\"}", BodyState::complete, codes::unavailable},
        {503, html, BodyState::complete, codes::unavailable},
        {502, "", BodyState::complete, codes::unavailable},
        {599, "{}", BodyState::broken, codes::unavailable},
        {404, "{\"reason\":\"not_found\",\"code\":\"forbidden\"}", BodyState::complete,
         codes::not_found},
        {404, "{\"reason\":\"unavailable\",\"code\":\"forbidden\"}", BodyState::complete,
         codes::forbidden},
        {404, "{\"reason\":\"weird\",\"code\":\"forbidden\"}", BodyState::complete,
         codes::invalid_response},
        {404, "{\"reason\":7,\"code\":\"forbidden\"}", BodyState::complete, codes::forbidden},
        {409, "{\"code\":\"unauthorized\"}", BodyState::complete, codes::sign_in_required},
        {403, html, BodyState::complete, codes::invalid_response},
        {403, "[\"forbidden\"]", BodyState::complete, codes::invalid_response},
        {403, "{}", BodyState::broken, codes::unavailable},
        {429, "{\"code\":\"rate_limited\"}", BodyState::complete, codes::rate_limited},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        // A single reply per case also proves that none of these outcomes is retried: a second
        // request would find the queue empty.
        transport->queue({answer(c.status, c.body, c.state)});
        auto result = send_api_request(*client, HttpMethod::get, "/client/account");
        if (c.expected) {
            ASSERT_TRUE(result.is_error());
            EXPECT_EQ(result.error(), *c.expected);
        } else {
            ASSERT_TRUE(result.has_value());
            // The result names the user it was fetched for, so a caller can tell whose answer it
            // holds.
            EXPECT_EQ(result->user_id, 42u);
            EXPECT_EQ(result->body, nlohmann::json::parse(c.body));
        }
    }
}

TEST_F(ApiClientTest, SendsBearerErrorFormatAndCompactJsonOnly) {
    transport->queue({answer(200, "{}"), answer(200, "{}")});
    ASSERT_TRUE(send_api_request(*client, HttpMethod::get, "/client/devices").has_value());
    // The keys are given out of order on purpose: nlohmann::json keeps objects sorted, so "b" goes
    // out before "deviceID", without any spaces.
    ASSERT_TRUE(send_api_request(*client, HttpMethod::post, "/client/renew",
                                 nlohmann::json{{"deviceID", "d-1"}, {"b", {1, 2}}})
                    .has_value());
    const auto sent = transport->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].url, "https://api.test/client/devices");
    EXPECT_EQ(sent[0].method, HttpMethod::get);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer at-1");
    EXPECT_EQ(sent[0].header("X-VPN-Error-Format"), "1");
    // A request without a body must not announce a content type either.
    EXPECT_FALSE(sent[0].header("Content-Type"));
    EXPECT_FALSE(sent[0].body);
    EXPECT_EQ(sent[1].method, HttpMethod::post);
    EXPECT_EQ(sent[1].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[1].body, "{\"b\":[1,2],\"deviceID\":\"d-1\"}");
}

TEST_F(ApiClientTest, JournalsOneEventPerAttemptWithStatusOrFailureCode) {
    struct Case {
        std::string path;
        std::function<Result<HttpReply>()> outcome;
        std::string action;
        std::optional<std::string> code;
        std::optional<std::int64_t> value;
    };
    // The action comes from the path and not from the method: every case is posted, yet
    // "/client/devices" is journaled as "getClientDevices". A path outside the known set becomes
    // "unknown", so it does not reach the journal as text. A reply gives a value and no code, even
    // for a 500; a failed transport gives a code and no value.
    const std::vector<Case> cases = {
        {"/client/device", answer(200, "{}"), "postClientDevice", std::nullopt, 200},
        {"/client/renew", answer(500, "{}"), "postClientRenew", std::nullopt, 500},
        {"/client/promo/redeem", answer(200, "{}"), "postClientPromoRedeem", std::nullopt, 200},
        {"/client/devices", answer(200, "{}"), "getClientDevices", std::nullopt, 200},
        {"/client/revoke", answer(200, "{}"), "unknown", std::nullopt, 200},
        {"/client/account", fail_with(codes::timeout), "getClientAccount", "timeout", std::nullopt},
        {"/client/account", fail_with(codes::api_unreachable), "getClientAccount", "unknown",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        events.clear();
        transport->queue({c.outcome});
        auto result = send_api_request(*client, HttpMethod::post, c.path, nlohmann::json{});
        // Both transport failures look the same to the caller. Only the journal tells a timeout
        // from the rest.
        if (!c.value) {
            EXPECT_EQ(result.error(), codes::unavailable);
        }
        ASSERT_EQ(events.size(), 1u);
        const HostEvent& event = events[0];
        EXPECT_EQ(event.event, HostEventKind::api_response);
        EXPECT_EQ(event.action, c.action);
        EXPECT_EQ(event.code, c.code);
        EXPECT_EQ(event.value, c.value);
        EXPECT_EQ(event.trace_id, trace);
        EXPECT_TRUE(event.operation_id.has_value());
        // The wall clock counts seconds and the journal milliseconds.
        EXPECT_EQ(event.timestamp_ms, now_s * 1000);
        if (c.value) {
            // Checked only when there was a reply, since the 7 ms come from its head_elapsed.
            EXPECT_EQ(event.duration_ms, 7u);
        }
        EXPECT_FALSE(event.phase);
        EXPECT_FALSE(event.stage);
    }
}

TEST_F(ApiClientTest, RetriesOnceAfter401WithARefreshedToken) {
    // Without a current trace the call still has to work, and its events carry no trace id.
    trace.reset();
    // The order of one recovered call: the rejected request, the refresh at the identity server,
    // then the same request again. The new refresh token contains characters that need encoding,
    // for the second half of the test.
    transport->queue({answer(401, "{\"code\":\"unauthorized\"}"),
                      answer(200, token_reply("at-2", "rt 2~+/=")), answer(200, "[1]")});
    auto result = send_api_request(*client, HttpMethod::get, "/client/account");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->body, nlohmann::json::array({1}));

    const auto sent = transport->sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].url, "https://id.test/oidc/token");
    EXPECT_EQ(sent[1].body,
              "grant_type=refresh_token&client_id=talvovpn-windows&refresh_token=rt-1");
    // The API's own headers stay away from the identity server. The old access token in particular
    // is not sent along.
    EXPECT_FALSE(sent[1].header("X-VPN-Error-Format"));
    EXPECT_FALSE(sent[1].header("Authorization"));
    EXPECT_EQ(sent[1].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(sent[2].header("Authorization"), "Bearer at-2");

    // Three requests but two events: the refresh is not journaled, and each attempt at the API has
    // its own operation id.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].value, 401);
    EXPECT_EQ(events[1].value, 200);
    EXPECT_NE(events[0].operation_id, events[1].operation_id);
    EXPECT_FALSE(events[0].trace_id);
    EXPECT_EQ(session().refresh_token, "rt 2~+/=");
    EXPECT_EQ(session().expires_at, now_s + 3600);

    // The rotated refresh token goes out form-encoded the next time.
    transport->queue(
        {answer(401, "{}"), answer(200, token_reply("at-3", "rt-3")), answer(200, "{}")});
    ASSERT_TRUE(send_api_request(*client, HttpMethod::get, "/client/account").has_value());
    // Index 4 is the second refresh: 0 to 2 belong to the first call and 3 is the new 401. In the
    // form body the space becomes a plus sign and each of ~, +, / and = a percent code, so "rt
    // 2~+/=" arrives as "rt+2%7E%2B%2F%3D".
    EXPECT_EQ(transport->sent()[4].body,
              "grant_type=refresh_token&client_id=talvovpn-windows&refresh_token=rt+2%7E%2B%2F%3D");
}

TEST_F(ApiClientTest, A401AfterTheRetryIsMappedFromItsBody) {
    // The last 401 comes after a successful refresh. It must not start another round, which could
    // go on forever with a server that rejects every token, so its body decides the result.
    transport->queue({answer(401, "{}"), answer(200, token_reply("at-2", "rt-2")),
                      answer(401, "{\"code\":\"unauthorized\"}")});
    EXPECT_EQ(send_api_request(*client, HttpMethod::get, "/client/account").error(),
              codes::sign_in_required);
    EXPECT_EQ(transport->sent().size(), 3u);
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(ApiClientTest, ARefreshThatSwitchesUserEndsWithoutASecondRequest) {
    // Another caller signed a different account in meanwhile: the vault's user changes.
    transport->set_handler([&, step = 0](const SentRequest&) mutable -> Result<HttpReply> {
        if (step++ == 0) {
            // Changes the account while the request of user 42 is out. The handler takes the vault
            // itself here, so the client must not be holding it while it sends.
            client->lock_vault()->session = Session{7, "bob", "at-bob", "rt-bob", now_s + 3600};
            return reply(401, "{}");
        }
        return reply(200, "{}");
    });
    EXPECT_EQ(send_api_request(*client, HttpMethod::get, "/client/account").error(),
              codes::sign_in_required);
    // Repeating the request with bob's token would hand one user's call to another account, so
    // nothing follows the first request, not even a refresh.
    EXPECT_EQ(transport->sent().size(), 1u);
}

TEST_F(ApiClientTest, RefreshFailuresEndTheCallWithTheTokenCode) {
    transport->queue({answer(401, "{}"), answer(400, "{\"error\":\"invalid_grant\"}")});
    EXPECT_EQ(send_api_request(*client, HttpMethod::get, "/client/account").error(),
              codes::sign_in_required);
    // A refused refresh reports that a sign-in is needed but does not remove the session by
    // itself.
    EXPECT_EQ(session().access_token, "at-1");

    client->lock_vault()->session.reset();
    EXPECT_EQ(send_api_request(*client, HttpMethod::get, "/client/account").error(),
              codes::sign_in_required);
    // Still the two requests from the first half: without a session the call fails before it sends
    // anything.
    EXPECT_EQ(transport->sent().size(), 2u);
}

TEST_F(ApiClientTest, ConcurrentRejectionsShareOneRefresh) {
    std::atomic<int> refreshes{0};
    transport->set_handler([&](const SentRequest& sent) -> Result<HttpReply> {
        if (sent.url.ends_with("/oidc/token")) {
            ++refreshes;
            // Keeps the refresh open long enough for other threads to have their own 401 and ask
            // for a refresh as well.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return reply(200, token_reply("at-new", "rt-new"));
        }
        // The reply depends on the token and not on the order of calls, so a thread that starts
        // late and already picks up "at-new" succeeds at once.
        return reply(sent.header("Authorization") == "Bearer at-new" ? 200 : 401, "{}");
    });
    std::vector<std::thread> threads;
    std::atomic<int> successes{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (send_api_request(*client, HttpMethod::get, "/client/account").has_value()) {
                ++successes;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // The threads that waited find that the rejected "at-1" is no longer the stored token, so they
    // take "at-new" without asking the server again.
    EXPECT_EQ(refreshes.load(), 1);
    EXPECT_EQ(successes.load(), 8);
}

TEST_F(ApiClientTest, EnsureAccessTokenRefreshesAtTheMarginAndSavesEveryTime) {
    transport->set_handler([](const SentRequest&) {
        return Result<HttpReply>(reply(200, token_reply("at-2", "rt-2", 60)));
    });
    // One second above the margin: with 61 seconds left the token is still handed out, with 60 it
    // is refreshed, as the next step shows.
    client->lock_vault()->session->expires_at = now_s + 61;
    auto token = ensure_access_token(*client);
    EXPECT_EQ(token->access_token, "at-1");
    EXPECT_EQ(token->user_id, 42u);
    EXPECT_EQ(transport->sent().size(), 0u);
    // The vault is saved although nothing was refreshed, so success also means that the
    // credentials could be written.
    EXPECT_EQ(saves, 1);

    // A token other than the stored one was rejected: someone refreshed already.
    EXPECT_EQ(ensure_access_token(*client, "at-old")->access_token, "at-1");
    EXPECT_EQ(transport->sent().size(), 0u);

    client->lock_vault()->session->expires_at = now_s + 60;
    EXPECT_EQ(ensure_access_token(*client)->access_token, "at-2");
    const Session refreshed = session();
    // The new expiry is the current time plus the reply's expires_in. The reply names no user, so
    // the id and name have to be carried over from the old session.
    EXPECT_EQ(refreshed.expires_at, now_s + 60);
    EXPECT_EQ(refreshed.user_id, 42u);
    EXPECT_EQ(refreshed.username, "alice");
    EXPECT_EQ(saved_session->refresh_token, "rt-2");

    // The stored token itself was rejected: refresh even far from expiry.
    client->lock_vault()->session->expires_at = now_s + 86'400;
    // This time the reply lasts the default hour. The refresh comes from the rejected token alone,
    // as the stored expiry is a day away.
    transport->set_handler([](const SentRequest&) {
        return Result<HttpReply>(reply(200, token_reply("at-3", "rt-3")));
    });
    EXPECT_EQ(ensure_access_token(*client, "at-2")->access_token, "at-3");
    // One save for each of the four calls: 61 seconds left, the outdated token, the refresh at the
    // margin, and the refresh of the rejected "at-2".
    EXPECT_EQ(saves, 4);
}

TEST_F(ApiClientTest, AFailedSaveKeepsTheRefreshedTokensInMemory) {
    // An expiry in the distant past forces the refresh without a rejected token.
    client->lock_vault()->session->expires_at = 0;
    transport->queue({answer(200, token_reply("at-2", "rt-2"))});
    fail_saves = true;
    EXPECT_EQ(ensure_access_token(*client).error(), codes::storage_unavailable);
    // The call fails, yet the new pair stays in memory. A server that rotates refresh tokens may
    // no longer accept "rt-1", so going back to it could cost the user the sign-in.
    EXPECT_EQ(session().access_token, "at-2");
    EXPECT_EQ(session().refresh_token, "rt-2");
}

TEST_F(ApiClientTest, ValidatesTokenReplies) {
    // Starts from a valid reply and applies the changes: null removes a field and any other value
    // replaces it. Each case then differs from a good reply only in what it names.
    auto body = [](nlohmann::json changes) {
        nlohmann::json reply = {{"access_token", "a"},
                                {"refresh_token", "r"},
                                {"expires_in", 3600},
                                {"token_type", "bearer"},
                                {"id_token", "ignored"}};
        for (auto& [key, value] : changes.items()) {
            if (value.is_null()) {
                reply.erase(key);
            } else {
                reply[key] = value;
            }
        }
        return reply.dump();
    };
    // The longest token accepted, 16'384 characters. One more is refused, as a case below shows.
    const std::string max_token(16'384, 'a');
    struct Case {
        int status;
        std::string body;
        std::optional<ErrorCode> expected;
    };
    // The limits are inclusive: expires_in passes at 60 and 86'400 and fails at 59 and 86'401, and
    // it has to be an integer, so 3600.0 and "3600" are refused. The token type ignores case but
    // not a trailing space. A 400 or 401 with a JSON object asks for a new sign-in. A 503 is
    // unavailable even with the code "capacity", which an API request would pass on.
    const std::vector<Case> cases = {
        {200, body({{"token_type", "Bearer"}}), std::nullopt},
        {200, body({{"token_type", "BEARER"}}), std::nullopt},
        {200, body({{"expires_in", 60}, {"access_token", max_token}}), std::nullopt},
        {200, body({{"expires_in", 86'400}, {"refresh_token", max_token}}), std::nullopt},
        {200, body({{"token_type", "bearer "}}), codes::invalid_response},
        {200, body({{"token_type", "mac"}}), codes::invalid_response},
        {200, body({{"token_type", nullptr}}), codes::invalid_response},
        {200, body({{"expires_in", 59}}), codes::invalid_response},
        {200, body({{"expires_in", 86'401}}), codes::invalid_response},
        {200, body({{"expires_in", "3600"}}), codes::invalid_response},
        {200, body({{"expires_in", 3600.0}}), codes::invalid_response},
        {200, body({{"access_token", max_token + "a"}}), codes::invalid_response},
        {200, body({{"access_token", ""}}), codes::invalid_response},
        {200, body({{"refresh_token", nullptr}}), codes::invalid_response},
        {200,
         "{\"access_token\":\"a\",\"access_token\":\"b\",\"refresh_token\":\"r\","
         "\"expires_in\":60,\"token_type\":\"bearer\"}",
         codes::invalid_response},
        {200, "[]", codes::invalid_response},
        {400, "{\"error\":\"invalid_grant\"}", codes::sign_in_required},
        {401, "{}", codes::sign_in_required},
        {400, "<html>bad</html>", codes::invalid_response},
        {503, "{\"code\":\"capacity\"}", codes::unavailable},
        // An outage page in front of the server is still an outage.
        {503, "<html>down</html>", codes::unavailable},
        {302, "{}", codes::unavailable},
    };
    for (const Case& c : cases) {
        // The body is cut to 120 characters, because some cases hold a token of 16'384 and would
        // flood the failure message.
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 120));
        transport->queue({answer(c.status, c.body)});
        auto result = request_tokens(*client, {{"grant_type", "x"}});
        if (c.expected) {
            ASSERT_TRUE(result.is_error());
            EXPECT_EQ(result.error(), *c.expected);
        } else {
            ASSERT_TRUE(result.has_value());
        }
    }
    transport->queue({fail_with(codes::timeout)});
    EXPECT_EQ(request_tokens(*client, {}).error(), codes::unavailable);
    // The text is not valid JSON either, but a body that broke off counts as an outage and not as
    // an invalid response.
    transport->queue({answer(200, "{", BodyState::broken)});
    EXPECT_EQ(request_tokens(*client, {}).error(), codes::unavailable);
    // Not one of the token requests above was journaled, whether it succeeded or failed.
    EXPECT_TRUE(events.empty());
}

TEST(BearerTokenType, ComparesSixBytesIgnoringAsciiCase) {
    EXPECT_TRUE(is_bearer_token_type("bearer"));
    EXPECT_TRUE(is_bearer_token_type("BeArEr"));
    EXPECT_FALSE(is_bearer_token_type("bearer "));
    EXPECT_FALSE(is_bearer_token_type("bear"));
    // Begins with all six letters but has two more bytes, so comparing only the first six would
    // wrongly accept it.
    EXPECT_FALSE(is_bearer_token_type("bearEr\xC3\xA9"));
    EXPECT_FALSE(is_bearer_token_type(""));
}

TEST_F(ApiClientTest, ClearSessionForgetsAndSaves) {
    EXPECT_TRUE(clear_session(*client).has_value());
    EXPECT_EQ(saves, 1);
    // saved_session is empty from the start, so this proves something only together with the count
    // above: a save took place, and its vault had no session.
    EXPECT_FALSE(saved_session);
    fail_saves = true;
    EXPECT_EQ(clear_session(*client).error(), codes::storage_unavailable);
}

TEST_F(ApiClientTest, RevokeSavesFirstThenPostsTheRefreshTokenWithItsOwnLimit) {
    // A value that no count can have, so a handler that never ran would be noticed.
    int saves_when_sent = -1;
    transport->set_handler([&](const SentRequest&) -> Result<HttpReply> {
        // Notes how many saves had happened when the request went out: 1 means the sign-out was
        // stored before the network was used.
        saves_when_sent = saves;
        return codes::timeout;  // ignored
    });
    // The space, the ampersand and the equals sign would break up the form if sent as they are.
    // The body below shows them as +, %26 and %3D.
    client->lock_vault()->session->refresh_token = "r t&=";
    // The call succeeds although the transport timed out: once the sign-out is stored, the
    // server's answer no longer changes the result.
    EXPECT_TRUE(revoke_token(*client).has_value());
    EXPECT_EQ(saves_when_sent, 1);
    const auto sent = transport->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].url, "https://id.test/oidc/revoke");
    EXPECT_EQ(sent[0].body, "client_id=talvovpn-windows&token=r+t%26%3D");
    // Revoking sets its own limit of five seconds, so a server that does not answer cannot hold up
    // a sign-out for long.
    EXPECT_EQ(sent[0].total_timeout, std::chrono::milliseconds(5000));
    EXPECT_FALSE(sent[0].header("X-VPN-Error-Format"));

    // Without a session: the vault is saved and nothing is sent.
    EXPECT_TRUE(revoke_token(*client).has_value());
    // The first call removed the session, so this one is the case without a session and adds a
    // second save.
    EXPECT_EQ(saves, 2);
    EXPECT_EQ(transport->sent().size(), 1u);
}

TEST_F(ApiClientTest, RevokeStopsWhenTheSaveFails) {
    fail_saves = true;
    EXPECT_EQ(revoke_token(*client).error(), codes::storage_unavailable);
    // The session is gone from memory even though the save failed, but the token is not revoked,
    // since the copy in storage may still need it after a restart.
    EXPECT_FALSE(client->lock_vault()->session);
    EXPECT_TRUE(transport->sent().empty());
}

TEST(ReadApiError, WipesTheBodyWhateverTheOutcome) {
    // Broken and oversized bodies are included because they are refused without being used and
    // could still hold part of a token.
    for (BodyState state : {BodyState::complete, BodyState::broken, BodyState::too_large}) {
        HttpReply r = reply(200, "{\"access_token\":\"secret\"}", state);
        // The address and length are taken before the call, because the body is empty afterwards
        // and no longer tells where the secret was.
        const std::uint8_t* data = r.body.data();
        const std::size_t size = r.body.size();
        (void)read_api_error(r);
        EXPECT_TRUE(r.body.empty());
        for (std::size_t i = 0; i < size; ++i) {
            ASSERT_EQ(data[i], 0) << i;  // the buffer is still allocated, now zeroed
        }
    }
}

}  // namespace
}  // namespace vpn
