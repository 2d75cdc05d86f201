// The sign-in completion on a real host against the fake cloud over TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "app_fixture.h"
#include "base/trace_scope.h"
#include "host/api_client.h"
#include "host/http_transport.h"
#include "host/sign_in.h"
#include "shell/sign_in_completion.h"
#include "support/eventually.h"
#include "support/fake_operator_api.h"
#include "support/host_fakes.h"

namespace vpn::shell::testing {
namespace {

using namespace std::chrono_literals;
using vpn::testing::FakeOperatorApi;
using vpn::testing::FaultyFileSystem;
using vpn::testing::scripted;

// The cloud's transport, with the user request failing before any reply when told to.
class UserRequestCutter : public HttpTransport {
public:
    explicit UserRequestCutter(std::shared_ptr<HttpTransport> inner) : inner_(std::move(inner)) {}
    // A cut request never reaches the inner transport, so the cloud neither counts nor answers it.
    // Other URLs pass through even while cut is set.
    Result<HttpReply> send(HttpRequest request) override {
        if (cut && request.url.ends_with("/user/me"))
            return vpn::codes::api_unreachable;
        return inner_->send(std::move(request));
    }
    std::atomic<bool> cut{false};

private:
    std::shared_ptr<HttpTransport> inner_;
};

// Each test runs finish_sign_in() against a loaded host whose HTTP goes to the fake cloud. Tests
// compare three places: the host state, the session in the in-memory vault and the session in the
// credentials file.
class SignInCompletion : public ::testing::Test {
public:
    SignInCompletion() {
        cloud_.add_user(42, "alice");
        transport_ = std::make_shared<UserRequestCutter>(
            make_curl_transport(cloud_.transport_config()).release_value());
        // The host's client as the fakes build it, with a hook after each save of the vault.
        ApiClientDependencies api;
        api.transport = transport_;
        api.endpoints = cloud_.endpoints();
        api.save_credentials = [this](const Vault& saved) -> Result<void> {
            // TRY leaves on a failed save, so the hook below runs only once the vault has been
            // written.
            TRY(save_credentials(saved, fakes_.storage.context, fakes_.storage.protection));
            if (after_save_)
                after_save_();
            return ok();
        };
        api.trace_id = [] { return TraceScope::current(); };
        api.wall = &fakes_.wall;
        api.monotonic = &fakes_.monotonic;
        api.random = &fakes_.random;
        // The client's dependencies must be in place before load_host(), which builds the host
        // from them.
        fakes_.dependencies().load.api = std::move(api);
        host_ = fakes_.load_host();
    }

    // A pending sign-in as the "signIn" operation leaves it, and the browser's redirect for it.
    std::string begin_sign_in() {
        // The authorize URL is built from pending, so the redirect has to be fetched before
        // pending is moved into the host state.
        auto pending = create_pending_sign_in(fakes_.random, fakes_.monotonic).release_value();
        auto redirect =
            cloud_.follow_authorize(build_authorize_url(pending, cloud_.endpoints().sign_in_base));
        EXPECT_TRUE(redirect.has_value());
        // The lock is taken only after the exchange with the cloud, and it covers both writes, so
        // no reader sees a pending sign-in without the SigningIn phase.
        std::lock_guard lock(host_->state_lock());
        host_->state().pending_sign_in = std::move(pending);
        host_->state().phase = Phase::SigningIn;
        return redirect.value_or("");
    }

    // Every completion, whether it succeeds or not, must leave the pending counter at zero and the
    // operation lock free. The lock is tried and given back, so finish() can be called repeatedly
    // in one test.
    void finish(std::string_view url) {
        finish_sign_in(*host_, fakes_.dependencies(), url);
        EXPECT_EQ(host_->pending_counter().load(), 0u);
        ASSERT_TRUE(host_->operation_lock().try_acquire()) << "the operation lock is free";
        host_->operation_lock().release();
    }

    // The plain auto return type copies the result, so no reference into the state outlives the
    // lock.
    template <class F>
    auto with_state(F&& read) {
        std::lock_guard lock(host_->state_lock());
        return read(host_->state());
    }
    Phase phase() {
        return with_state([](HostState& s) { return s.phase; });
    }
    Json error() {
        return with_state([](HostState& s) { return s.status_map.value("error", Json()); });
    }
    bool pending() {
        return with_state([](HostState& s) { return s.pending_sign_in.has_value(); });
    }
    // The temporary from lock_vault() lives until the end of the expression, by which time the
    // session has been copied out.
    std::optional<Session> session() { return host_->api().lock_vault()->session; }
    // Reads the file afresh instead of asking the host, which shows whether a session was really
    // stored or really removed. A vault that can't be loaded fails the test and counts as no
    // session.
    std::optional<Session> stored_session() {
        auto vault = load_vault(fakes_.storage.file("credentials.bin"), fakes_.storage.protection);
        EXPECT_TRUE(vault.has_value());
        return vault.has_value() ? vault->session : std::nullopt;
    }

    // Members are destroyed in reverse order, so the fixture lets go of the host first, while the
    // clocks, storage and cloud it points to still exist.
    FakeOperatorApi cloud_;
    vpn::testing::FakeHostDependencies fakes_;
    std::shared_ptr<UserRequestCutter> transport_;
    std::function<void()> after_save_;
    std::shared_ptr<Host> host_;
};

TEST_F(SignInCompletion, AGoodRedirectStoresTheSessionAndRefreshesTheAccount) {
    const auto url = begin_sign_in();
    finish(url);
    auto stored = stored_session();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->user_id, 42u);
    EXPECT_EQ(stored->username, "alice");
    // The file and the memory must agree in every field, not just in the user checked above.
    EXPECT_EQ(stored, session());
    EXPECT_GT(stored->expires_at, vpn::testing::FakeWallClock::default_unix_seconds);
    EXPECT_FALSE(pending());
    with_state([](HostState& s) {
        EXPECT_EQ(s.status_map.value("username", Json()), "alice");
        EXPECT_EQ(s.status_map.value("access", Json()), "active");
        EXPECT_FALSE(s.desired_connected);
        return 0;
    });
    EXPECT_EQ(phase(), Phase::Setup) << "signed in; the device is not set up yet";
    EXPECT_EQ(cloud_.count("/client/account"), 1u);

    // The same redirect again finds no pending sign-in and changes nothing.
    finish(url);
    // The count is still one from the first call, so the repeated redirect did not exchange its
    // code again.
    EXPECT_EQ(cloud_.count("/oidc/token"), 1u);
}

// An expired or refused sign-in is over and leaves SignedOut. A callback that does not belong to
// it must leave it pending, so that the genuine redirect can still complete it.
TEST_F(SignInCompletion, CallbacksThatEndOrMissTheSignIn) {
    struct Case {
        const char* name;
        std::function<std::string(SignInCompletion&)> prepare;  // gives the URL
        Phase phase;
        Json error;
        bool pending_left;
    };
    const std::vector<Case> cases = {
        {"expired",
         [](SignInCompletion& t) {
             auto url = t.begin_sign_in();
             // Only the monotonic clock moves. Advancing it by 180 seconds is already enough for
             // the sign-in to time out.
             t.fakes_.monotonic.advance(180s);
             return url;
         },
         Phase::SignedOut, "authenticationTimedOut", false},
        {"refused",
         [](SignInCompletion& t) {
             // The refusal must be switched on before begin_sign_in(), because the redirect is
             // produced in there. The loop switches it off again before the next case.
             t.cloud_.set_refuse_sign_in(true);
             return t.begin_sign_in();
         },
         Phase::SignedOut, nullptr, false},
        {"foreign state",
         [](SignInCompletion& t) {
             auto url = t.begin_sign_in();
             // "state=" has six characters, so the offset lands on the first character of the
             // value. Overwriting three of them keeps the URL well formed but makes the state
             // differ from the pending one.
             return url.replace(url.find("state=") + 6, 3, "AAA");
         },
         Phase::SigningIn, nullptr, true},
        {"bare scheme",
         [](SignInCompletion& t) {
             t.begin_sign_in();
             return std::string("com.talvovpn.desktop:");
         },
         Phase::SigningIn, nullptr, true},
    };
    // The cases share one host. begin_sign_in() overwrites the phase and any pending sign-in left
    // by the case before, but not the error, so that is cleared here. The block ends before
    // prepare() runs, because begin_sign_in() takes the same state lock.
    for (const auto& c : cases) {
        {
            std::lock_guard lock(host_->state_lock());
            host_->state().status_map["error"] = nullptr;
        }
        cloud_.set_refuse_sign_in(false);
        const std::string url = c.prepare(*this);
        finish(url);
        EXPECT_EQ(phase(), c.phase) << c.name;
        EXPECT_EQ(error(), c.error) << c.name;
        EXPECT_EQ(pending(), c.pending_left) << c.name;
    }
    // This covers all four cases together: each ended before the token request.
    EXPECT_EQ(cloud_.count("/oidc/token"), 0u) << "no code was exchanged";
    EXPECT_FALSE(stored_session().has_value());
}

TEST_F(SignInCompletion, AUserRecordThatFailsSignsOutWithItsCode) {
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    // One character more than the longest accepted name, which the end of the test checks with
    // 511.
    const std::string long_name(512, 'n');
    // Status 0 stands for a request that is cut off; it gives "unavailable". Error statuses give
    // "signInRequired" whatever the body says, and a 200 with an unusable body gives
    // "invalid_response". The id must be a positive whole number that fits 64 bits:
    // 18446744073709551616 is 2 to the power of 64, one more than the largest unsigned value.
    const std::vector<Case> cases = {
        {0, "", "unavailable"},  // no reply at all
        {401, R"({"error":"unauthorized"})", "signInRequired"},
        {500, "oops", "signInRequired"},
        {200, "<html>", "invalid_response"},
        {200, R"({"id":0,"username":"x"})", "invalid_response"},
        {200, R"({"id":-1,"username":"x"})", "invalid_response"},
        {200, R"({"id":1.5,"username":"x"})", "invalid_response"},
        {200, R"({"id":18446744073709551616,"username":"x"})", "invalid_response"},
        {200, R"({"id":42,"username":""})", "invalid_response"},
        {200, R"({"id":42,"username":")" + long_name + R"("})", "invalid_response"},
        {200, R"({"id":42})", "invalid_response"},
    };
    for (const auto& c : cases) {
        // Set anew for each case, so the cut of the first one does not carry over. That case
        // scripts no reply, since its request never reaches the cloud.
        transport_->cut = c.status == 0;
        if (c.status != 0)
            cloud_.script("/user/me", scripted(c.status, c.body));
        finish(begin_sign_in());
        EXPECT_EQ(phase(), Phase::SignedOut) << c.body;
        EXPECT_EQ(error(), c.error) << c.status << " " << c.body.substr(0, 40);
        EXPECT_FALSE(session().has_value());
    }
    transport_->cut = false;

    // The longest name fits, and members the client does not know are ignored.
    cloud_.script("/user/me", scripted(200, R"({"id":42,"username":")" + std::string(511, 'n') +
                                                R"(","email":"a@example.com"})"));
    finish(begin_sign_in());
    ASSERT_TRUE(session().has_value());
    EXPECT_EQ(session()->username.size(), 511u);
}

TEST_F(SignInCompletion, ACancelDuringTheExchangeDropsTheTokens) {
    // The revision moves while the token request is being answered, as it would if another
    // operation had cancelled the sign-in meanwhile. The completion then holds valid tokens but
    // may neither store them nor go on to the account.
    cloud_.set_hook("/oidc/token", [&](const auto&) { ++host_->revision_counter(); });
    const auto url = begin_sign_in();
    // This is SigningIn, as begin_sign_in() left it. The completion must not replace it with
    // SignedOut, unlike in the failure cases.
    const auto before = phase();
    finish(url);
    EXPECT_FALSE(session().has_value());
    EXPECT_FALSE(stored_session().has_value());
    EXPECT_EQ(phase(), before) << "the cancelling operation owns the state";
    EXPECT_EQ(cloud_.count("/client/account"), 0u);
}

// Here the revision moves only after the session has reached the file. Dropping it from memory
// alone would bring it back at the next load, so the vault has to be written a second time without
// it.
TEST_F(SignInCompletion, ACancelRightAfterTheSaveForgetsTheStoredSession) {
    after_save_ = [&] {
        after_save_ = nullptr;
        ++host_->revision_counter();
    };
    finish(begin_sign_in());
    EXPECT_FALSE(session().has_value());
    EXPECT_FALSE(stored_session().has_value()) << "saved again without it";
    EXPECT_EQ(cloud_.count("/client/account"), 0u);
}

TEST_F(SignInCompletion, AFailedSaveSaysSoInsteadOfStayingInSigningIn) {
    // The sign-in itself succeeds at the cloud and only writing the vault fails. A session that
    // could not be stored is not kept in memory either.
    fakes_.storage.files.fail(FaultyFileSystem::Step::CreateFile);
    finish(begin_sign_in());
    EXPECT_FALSE(session().has_value());
    EXPECT_EQ(phase(), Phase::SignedOut);
    EXPECT_EQ(error(), "storageUnavailable");
}

// An account with active access has no use for the code, so it is dropped without a request. An
// expired one tries to redeem it, and a refused code stays in the preferences with its error
// shown.
TEST_F(SignInCompletion, AWaitingPromoCodeFollowsTheAccountsAccess) {
    struct Case {
        const char* name;
        std::string access;
        bool code_known;
        std::string promo_after;
        size_t redeems;
        Json error;
    };
    // The order matters because the rows share one cloud. The last row does not add SPRING again
    // and comes after the second has redeemed it.
    const std::vector<Case> cases = {
        {"active: dropped", "active", true, "", 0, nullptr},
        {"expired: redeemed", "expired", true, "", 1, nullptr},
        {"expired: refused", "expired", false, "SPRING", 1, "promo_invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud_.set_account_fields(42, {{"access", c.access}});
        if (c.code_known)
            cloud_.add_promo_code("SPRING");
        // The cloud's counters run on through all the rows, so each row is judged by the
        // difference.
        const size_t redeems_before = cloud_.count("/client/promo/redeem");
        const size_t refreshes_before = cloud_.count("/client/account");
        with_state([](HostState& s) {
            s.preferences.pending_promo = "SPRING";
            s.status_map["error"] = nullptr;
            return 0;
        });
        finish(begin_sign_in());
        EXPECT_EQ(with_state([](HostState& s) { return s.preferences.pending_promo; }),
                  c.promo_after);
        EXPECT_EQ(cloud_.count("/client/promo/redeem") - redeems_before, c.redeems);
        // Signing in refreshes the account once. An attempt to redeem adds a second refresh, even
        // when the code is refused: 1 + 1 = 2 for both expired rows.
        EXPECT_EQ(cloud_.count("/client/account") - refreshes_before,
                  c.access == "active" ? 1u : 2u);
        EXPECT_EQ(error(), c.error);
    }
}

TEST_F(SignInCompletion, TheOpenLinkOnlyRefreshesTheAccount) {
    const auto tokens = cloud_.issue_tokens(42);
    // The session goes straight into the vault with an hour left on the fake clock, so there is a
    // signed-in user but no pending sign-in for the link to complete.
    host_->api().lock_vault()->session =
        Session{42, "alice", tokens.access_token, tokens.refresh_token,
                vpn::testing::FakeWallClock::default_unix_seconds + 3600};
    with_state([](HostState& s) {
        s.status_map["username"] = "alice";
        return 0;
    });
    finish("com.talvovpn.desktop://open");
    EXPECT_EQ(cloud_.count("/client/account"), 1u);
    EXPECT_EQ(with_state([](HostState& s) { return s.status_map.value("access", Json()); }),
              "active");
    EXPECT_EQ(cloud_.count("/oidc/token"), 0u);
}

TEST_F(SignInCompletion, TheStateIsBusyWhileTheCompletionWaitsItsTurn) {
    const auto url = begin_sign_in();
    // The test holds the operation lock, so the completion has to queue behind it.
    host_->operation_lock().acquire();
    std::thread completion([&] { finish_sign_in(*host_, fakes_.dependencies(), url); });
    // The counter rises before the lock is obtained, which is how the state shows as busy during
    // the wait.
    vpn::testing::eventually([&] { return host_->pending_counter().load() != 0; });
    // EXPECT keeps going after a failure. An ASSERT would return with the lock held and the thread
    // still joinable, and destroying such a thread ends the process.
    EXPECT_EQ(host_->pending_counter().load(), 1u);
    EXPECT_EQ(cloud_.count("/oidc/token"), 0u) << "nothing before its turn";
    host_->operation_lock().release();
    completion.join();
    EXPECT_EQ(host_->pending_counter().load(), 0u);
    EXPECT_TRUE(session().has_value());
}

// The application side: every completion ends with one status, its publication and a window.
class LaunchArguments : public AppTest {
protected:
    void SetUp() override {
        // Only "status" is answered, each time with a higher revision, so a test can recognise the
        // newest state. Any other operation fails.
        host_ = [this](const Json& request) -> Result<Json> {
            if (request.value("operation", "") == "status")
                return make_state("disconnected", ++revision_);
            return vpn::codes::unavailable;
        };
        args_ = {"vpn-desktop", "--background"};
        ASSERT_TRUE(start().has_value());
    }
    // Incremented before use, so the first state carries revision 7.
    std::atomic<std::uint64_t> revision_{6};
};

TEST_F(LaunchArguments, ACompletionAlwaysPublishesAndShowsEvenWithoutAHost) {
    // With no host the link cannot be handled at all, yet the status must still be polled,
    // published and shown.
    process_->get_host = []() -> Result<std::shared_ptr<Host>> {
        return vpn::codes::storage_unavailable;
    };
    const size_t polls = host_requests("status").size();
    // The completion runs away from the main thread and is joined first, so settle() finds the
    // work it has posted.
    std::thread([&] {
        complete_sign_in(app().shared_from_this(), "com.talvovpn.desktop://open");
    }).join();
    settle();
    // Exactly one more poll than before: the failed completion neither skips the status nor
    // repeats it.
    EXPECT_EQ(host_requests("status").size(), polls + 1);
    // Published while the popover was hidden, and so sent to it as it was shown.
    ASSERT_FALSE(emitted("main").empty());
    EXPECT_EQ(emitted("main").back()["revision"], revision_.load());
    EXPECT_EQ(count_calls("main.show"), 1);
}

TEST_F(LaunchArguments, ASecondLaunchCompletesItsRedirectsAndShowsUnlessInTheBackground) {
    struct Case {
        std::vector<std::string> args;
        int tasks;
        int shown;
    };
    // The launch itself shows the popover once unless it has --background, and each redirect
    // starts one task that shows it once more. The last row gives 1 + 2 = 3, as the scheme without
    // its colon is not taken for a redirect. The third gives 0 + 1 = 1.
    const std::vector<Case> cases = {
        {{"vpn-desktop", "--background"}, 0, 0},
        {{"vpn-desktop"}, 0, 1},
        {{"vpn-desktop", "--background", "com.talvovpn.desktop:"}, 1, 1},
        {{"vpn-desktop", "com.talvovpn.desktop://open", "com.talvovpn.desktop://auth/callback",
          "com.talvovpn.desktop"},
         2,
         3},
    };
    for (const auto& c : cases) {
        const int tasks = started_tasks_.load();
        const int shown = count_calls("main.show");
        on_second_instance(app(), c.args, "/");
        settle();
        // The rows have 2, 1, 3 and 4 arguments, so the size in the message tells which one
        // failed.
        EXPECT_EQ(started_tasks_.load() - tasks, c.tasks) << c.args.size();
        EXPECT_EQ(count_calls("main.show") - shown, c.shown) << c.args.size();
    }
}

}  // namespace
}  // namespace vpn::shell::testing
