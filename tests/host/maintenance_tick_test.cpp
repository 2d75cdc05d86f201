/*
 * Drives host maintenance passes against a fake service, a fake cloud API and hand-moved clocks,
 * and checks what each pass leaves behind. A test usually puts the host into a state, scripts a
 * reply or a fault, advances time, runs a pass and then reads the host state, the request counts
 * and the service commands. Due times are part of the contract, so a test first marks the account
 * refresh and the update check as just done, or the pass does that work as well. The install tests
 * add a prepared update and a second host loaded from the same storage, and the last test runs the
 * real loop with a replaced sleep.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "base/json_writer.h"
#include "host/connect.h"
#include "host/maintenance.h"
#include "host/update_check.h"
#include "support/cloud_host.h"

namespace vpn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CloudHost;
using testing::FakeFault;
using testing::FakeFaultKind;
using testing::Repeat;
using testing::scripted;

const std::string manifest_path(update_manifest_path);

// Waits until the fake service has restarted and answers again. An answer alone is not enough:
// the restart starts after the install reply, so the old service may still answer first.
bool service_is_back(CloudHost& h) {
    // The operands must stay in this order: && sends the status command only once the restart has
    // been counted.
    return h.service.wait_for_restarts(1) &&
           h.dependencies().service_pipe->exchange_service_message(Command::Status{}).has_value();
}

// Gives each test one host with its fakes and short helpers around it. GoogleTest builds a new
// fixture for every test, so nothing carries over between them.
class TickTest : public ::testing::Test {
protected:
    // Runs a single pass directly, with no loop and no sleep, so a test decides exactly what time
    // each pass sees.
    void tick() { run_maintenance_tick(h.host(), h.dependencies()); }
    std::uint64_t now() { return h.fakes.wall.unix_seconds(); }
    // Moves both clocks together, as real time would. They serve different rules: the sign-in
    // timeout follows the monotonic clock, while refresh, update and reconnect times are
    // wall-clock Unix seconds. Tests that move just one clock do so to leave the other rules
    // untouched.
    void advance(std::chrono::seconds by) {
        h.fakes.wall.advance(by);
        h.fakes.monotonic.advance(by);
    }
    // Nothing due: the account was refreshed and updates checked just now.
    void settle() {
        const std::uint64_t at = now();
        h.with_state([at](HostState& state) {
            state.last_account_refresh = at;
            state.last_update_check = at;
        });
    }
    // Brings the tunnel up at the host's current revision, then clears the error so that a later
    // check sees only what the pass under test reported. It has to return void because a failing
    // ASSERT_TRUE expands to a plain return; that ends this helper, not the test calling it.
    void connect() {
        ASSERT_TRUE(connect_tunnel(h.host(), h.dependencies(), h.host().revision_counter().load())
                        .has_value());
        h.with_state([](HostState& state) { state.status_map["error"] = nullptr; });
    }
    Phase phase() {
        return h.with_state([](HostState& state) { return state.phase; });
    }
    // Copies one entry out under the state lock helper. A missing key and a stored null both come
    // back as JSON null, so comparing with nullptr means "nothing shown" in either case.
    json map_value(const char* key) {
        return h.with_state(
            [key](HostState& state) { return state.status_map.value(key, json()); });
    }
    std::size_t commands(const std::string& operation) {
        return h.service_commands(operation).size();
    }

    // Tests that loop over several cases build their own CloudHost per case instead, because
    // counters, vault and phase from one case would spoil the next.
    CloudHost h;
};

// Each blocker alone must stop the whole pass. The fresh host is deliberately not settled, so an
// unblocked pass would contact the service and the cloud; zero connections and no requests
// therefore prove that it returned early.
TEST_F(TickTest, SkipsEverythingWhileAnOperationIsPendingOrRunningOrTheHostIsGone) {
    enum class Blocker { Pending, Running, Restarting, Uninstalled };
    for (const Blocker blocker :
         {Blocker::Pending, Blocker::Running, Blocker::Restarting, Blocker::Uninstalled}) {
        CloudHost fresh;
        Host& host = fresh.host();
        fresh.with_state([&](HostState& state) {
            // Forgotten long ago, yet not even the sign-in expires.
            state.pending_sign_in =
                PendingSignIn{"s", "v", "n", fresh.fakes.monotonic.peek(), false};
            if (blocker == Blocker::Restarting) {
                state.phase = Phase::Restarting;
            }
            if (blocker == Blocker::Uninstalled) {
                state.phase = Phase::Uninstalled;
            }
        });
        // One hour is far beyond the 180 second sign-in limit, so a sign-in that is still there
        // afterwards shows that even the expiry step was skipped.
        fresh.fakes.monotonic.advance(1h);
        if (blocker == Blocker::Pending) {
            host.pending_counter() = 1;
        }
        // Holding the permit here stands for a running operation. The pass must give up rather
        // than wait, since the test releases the permit only after the pass returns and a waiting
        // pass would hang.
        if (blocker == Blocker::Running) {
            host.operation_lock().acquire();
        }
        run_maintenance_tick(host, fresh.dependencies());
        EXPECT_EQ(fresh.service.connection_count(), 0u);
        EXPECT_TRUE(fresh.cloud.requests().empty());
        EXPECT_TRUE(
            fresh.with_state([](HostState& state) { return state.pending_sign_in.has_value(); }));
        if (blocker == Blocker::Running) {
            host.operation_lock().release();
        } else {
            // The permit was given back on the way out.
            EXPECT_TRUE(host.operation_lock().try_acquire());
            host.operation_lock().release();
        }
    }
}

// The limit is inclusive: at 179 seconds the sign-in stays, and at 179 + 1 = 180 it is dropped
// with the phase and error changed. Only the monotonic clock moves, so the settled refresh and
// update check do not become due meanwhile.
TEST_F(TickTest, AForgottenSignInExpiresAfter180Seconds) {
    settle();
    h.with_state([&](HostState& state) {
        state.pending_sign_in = PendingSignIn{"s", "v", "n", h.fakes.monotonic.peek(), true};
        state.phase = Phase::SigningIn;
    });
    h.fakes.monotonic.advance(179s);
    tick();
    EXPECT_EQ(phase(), Phase::SigningIn);
    h.fakes.monotonic.advance(1s);
    tick();
    EXPECT_EQ(phase(), Phase::SignedOut);
    EXPECT_EQ(map_value("error"), "authenticationTimedOut");
    EXPECT_FALSE(h.with_state([](HostState& state) { return state.pending_sign_in.has_value(); }));
}

TEST_F(TickTest, ADecisionTakenDuringTheStatusExchangeDropsItsResult) {
    settle();
    h.with_state([](HostState& state) { state.phase = Phase::Loading; });
    // The hook raises the revision while the status command is being handled, as a user action at
    // that moment would. The pass must then discard the reply: the phase stays Loading, and
    // although 61 seconds make the account refresh due, no request follows.
    h.service.set_command_hook([&](const Command& command) {
        if (std::holds_alternative<Command::Status>(command.variant)) {
            ++h.host().revision_counter();
        }
    });
    advance(61s);
    tick();
    EXPECT_EQ(phase(), Phase::Loading);
    EXPECT_EQ(h.cloud.count("/client/account"), 0u);
}

// Without a reply, the state known to the service manager decides what is shown: "running" but
// silent becomes "unreachable", and "missing" stays "missing". A connected host moves to Setup,
// but a signed-out one keeps its phase.
TEST_F(TickTest, AServiceThatDoesNotAnswerIsLookedUpWithTheServiceManager) {
    settle();
    connect();
    h.service.set_absent(true);
    h.service.update([](auto& s) { s.service_state = "running"; });
    tick();
    EXPECT_EQ(map_value("setupState"), "unreachable");
    EXPECT_EQ(map_value("helperInstalled"), false);
    EXPECT_EQ(phase(), Phase::Setup);
    EXPECT_EQ(h.fakes.service_manager.names(), std::vector<std::string>{"TalvoVPN"});

    h.service.update([](auto& s) { s.service_state = "missing"; });
    h.with_state([](HostState& state) { state.phase = Phase::SignedOut; });
    tick();
    EXPECT_EQ(map_value("setupState"), "missing");
    EXPECT_EQ(phase(), Phase::SignedOut);

    // Back again, still connected: the reply puts everything right.
    h.service.set_absent(false);
    h.with_state([](HostState& state) { state.phase = Phase::Setup; });
    tick();
    EXPECT_EQ(map_value("setupState"), "ready");
    EXPECT_EQ(map_value("helperInstalled"), true);
    EXPECT_EQ(phase(), Phase::Connected);
}

// The limit is exclusive, unlike the sign-in timeout: 60 seconds is not due, 61 is. The last pass
// runs at the same time as the refresh, and the count staying at 1 shows that success moved the
// stored time.
TEST_F(TickTest, RefreshAndRenewalAreDueOnlyAfterMoreThan60Seconds) {
    settle();
    connect();
    advance(60s);
    tick();
    EXPECT_EQ(h.cloud.count("/client/account"), 0u);
    EXPECT_EQ(h.cloud.count("/client/renew"), 0u);
    advance(1s);
    tick();
    EXPECT_EQ(h.cloud.count("/client/account"), 1u);
    EXPECT_EQ(h.cloud.count("/client/renew"), 1u);
    EXPECT_EQ(h.with_state([](HostState& state) { return state.last_account_refresh; }), now());
    tick();
    EXPECT_EQ(h.cloud.count("/client/account"), 1u);
}

// Only a successful refresh moves the time, so while the API fails every pass asks again, for the
// account and the lease alike. That is the intended behaviour, not a retry policy.
TEST_F(TickTest, AFailingRefreshIsRepeatedOnEveryPassWithTheRenewal) {
    settle();
    connect();
    const std::uint64_t refreshed_at = now();
    h.cloud.script("/client/account", scripted(503, R"({"code":"unavailable"})"), Repeat::always);
    advance(61s);
    // The passes run 61, 63 and 65 seconds after the last success. Each adds one account request
    // and one renewal, so a failed account refresh does not hold back the renewal.
    for (int pass = 1; pass <= 3; ++pass) {
        tick();
        EXPECT_EQ(h.cloud.count("/client/account"), static_cast<std::size_t>(pass));
        EXPECT_EQ(h.cloud.count("/client/renew"), static_cast<std::size_t>(pass));
        advance(2s);
    }
    // A 503 "unavailable" stays invisible to the user, and the stored time is still the one from
    // before the failures.
    EXPECT_EQ(map_value("error"), nullptr);
    EXPECT_EQ(h.with_state([](HostState& state) { return state.last_account_refresh; }),
              refreshed_at);
}

// In contrast to the silent 503 above, a 429 puts the reply's code into the shown error.
TEST_F(TickTest, OtherRefreshFailuresAreShown) {
    settle();
    h.cloud.script("/client/account", scripted(429, R"({"code":"rate_limited"})"));
    advance(61s);
    tick();
    EXPECT_EQ(map_value("error"), "rate_limited");
}

// Sorts renewal replies into those that take the lease and those that leave the connection alone.
// A refusal about the device or the user takes it; a pending state, a 503 or a device of another
// subject does not.
TEST_F(TickTest, RenewalOutcomes) {
    struct Row {
        const char* name;
        int status;
        // Builds the reply from the device id, which is known only after the fresh host has
        // connected.
        std::function<json(const std::string& device)> body;
        // Empty means that the lease and the tunnel must survive the reply.
        std::optional<std::string> lost;  // the code that takes the lease
    };
    auto device = [](const std::string& id, const char* status = "active") {
        return json{
            {"id", id}, {"subject", "42"}, {"status", status}, {"leaseExpiresAt", 4'102'444'800u}};
    };
    auto error = [](const char* code) {
        return [code](const std::string&) { return json{{"code", code}}; };
    };
    const std::vector<Row> rows = {
        {"pending", 200,
         [&](const std::string& id) {
             return json{{"device", device(id)}, {"state", "pending"}};
         },
         std::nullopt},
        {"revoked device", 200,
         [&](const std::string& id) {
             return json{{"device", device(id, "revoked")}, {"state", "ready"}};
         },
         "device_revoked"},
        {"device_revoked", 403, error("device_revoked"), "device_revoked"},
        {"expired", 403, error("expired"), "expired"},
        {"forbidden", 403, error("forbidden"), "forbidden"},
        {"suspended", 403, error("suspended"), "suspended"},
        {"not_found", 404, error("not_found"), "not_found"},
        {"unavailable", 503, error("unavailable"), std::nullopt},
        {"capacity", 503, error("capacity"), std::nullopt},
        {"another user's device", 200,
         [&](const std::string& id) {
             json d = device(id);
             d["subject"] = "7";
             return json{{"device", d}, {"state", "ready"}};
         },
         std::nullopt},
    };
    for (const Row& row : rows) {
        CloudHost fresh;
        const std::uint64_t start = fresh.fakes.wall.unix_seconds();
        fresh.with_state([&](HostState& state) {
            state.last_account_refresh = start;
            state.last_update_check = start;
        });
        ASSERT_TRUE(connect_tunnel(fresh.host(), fresh.dependencies(), 0).has_value()) << row.name;
        run_maintenance_tick(fresh.host(), fresh.dependencies());
        // This is a copy taken before the renewal, so the profile can be compared with the one
        // held afterwards.
        const Identity identity = fresh.vault().identities.at(CloudHost::user_id);
        const std::string id = identity.id.to_string();
        fresh.cloud.script("/client/renew", scripted(row.status, row.body(id).dump()));
        // Read after connecting and after a first pass, so the comparison below covers the renewal
        // pass alone.
        const std::uint64_t revision = fresh.host().revision_counter().load();
        // Moving the wall clock alone is enough to make the renewal due.
        fresh.fakes.wall.advance(61s);
        run_maintenance_tick(fresh.host(), fresh.dependencies());

        const auto [phase, shown_error, desired] = fresh.with_state([](HostState& state) {
            return std::tuple(state.phase, state.status_map.value("error", json()),
                              state.desired_connected);
        });
        // Losing the lease is one complete change: phase, error, wish to be connected, a single
        // stop command, and the profile gone from memory and from storage. The revision rises by
        // exactly one, the same signal that makes a pass drop a status result obtained under an
        // older revision.
        if (row.lost) {
            EXPECT_EQ(phase, Phase::Access) << row.name;
            EXPECT_EQ(shown_error, *row.lost) << row.name;
            EXPECT_FALSE(desired) << row.name;
            EXPECT_EQ(fresh.host().revision_counter().load(), revision + 1) << row.name;
            EXPECT_EQ(fresh.service_commands("stop").size(), 1u) << row.name;
            EXPECT_FALSE(fresh.vault().identities.at(CloudHost::user_id).profile) << row.name;
            EXPECT_FALSE(fresh.stored_vault().identities.at(CloudHost::user_id).profile)
                << row.name;
        } else {
            EXPECT_EQ(phase, Phase::Connected) << row.name;
            EXPECT_EQ(shown_error, nullptr) << row.name;
            EXPECT_TRUE(desired) << row.name;
            EXPECT_EQ(fresh.host().revision_counter().load(), revision) << row.name;
            EXPECT_EQ(fresh.service_commands("stop").size(), 0u) << row.name;
            EXPECT_EQ(fresh.vault().identities.at(CloudHost::user_id).profile, identity.profile)
                << row.name;
        }
    }
}

// Both replies repeat, so a second try within the pass is refused too. The session is removed and
// the tunnel stopped once, which sets this apart from a lost lease, where the phase becomes Access
// and not SignedOut.
TEST_F(TickTest, ASignInThatEndedDuringTheRenewalSignsOut) {
    settle();
    connect();
    // The token is refused and so is its refresh.
    h.cloud.script("/client/renew", scripted(401, R"({"code":"unauthorized"})"), Repeat::always);
    h.cloud.script("/oidc/token", scripted(400, R"({"error":"invalid_grant"})"), Repeat::always);
    advance(61s);
    tick();
    EXPECT_EQ(phase(), Phase::SignedOut);
    EXPECT_EQ(map_value("error"), "signInRequired");
    EXPECT_FALSE(h.vault().session);
    EXPECT_EQ(commands("stop"), 1u);
}

// Moves the lease end 3,600 seconds past the base value and reads the profile from the stored
// vault, so a renewal kept only in memory would fail here.
TEST_F(TickTest, ARenewalReplacesTheStoredLease) {
    settle();
    connect();
    h.cloud.set_lease_expires_at(4'102'444'800u + 3'600);
    advance(61s);
    tick();
    const auto profile = h.stored_vault().identities.at(CloudHost::user_id).profile;
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->lease_expires_at, 4'102'444'800u + 3'600);
}

// The renewal is not scripted to fail; the account reply's "paused" access alone is enough to stop
// the tunnel and move the phase to Access.
TEST_F(TickTest, LostAccessStopsTheTunnel) {
    settle();
    connect();
    h.cloud.set_account_fields(CloudHost::user_id, json{{"access", "paused"}});
    advance(61s);
    tick();
    EXPECT_EQ(commands("stop"), 1u);
    EXPECT_EQ(map_value("access"), "paused");
    EXPECT_EQ(phase(), Phase::Access);
    EXPECT_FALSE(h.with_state([](HostState& state) { return state.tunnel_active; }));
}

// Either preference is enough to bring a dropped tunnel back. With neither set, the drop also
// clears the wish to be connected, so later passes do not try again.
TEST_F(TickTest, ADropIsRepairedOnlyWhenTheUserWantsIt) {
    struct Row {
        bool auto_connect;
        bool resume;
        bool reconnects;
    };
    for (const Row& row :
         {Row{false, false, false}, Row{true, false, true}, Row{false, true, true}}) {
        CloudHost fresh;
        const std::uint64_t start = fresh.fakes.wall.unix_seconds();
        fresh.with_state([&](HostState& state) {
            state.last_account_refresh = start;
            state.last_update_check = start;
            state.preferences.auto_connect = row.auto_connect;
            state.preferences.resume_after_update = row.resume;
        });
        ASSERT_TRUE(connect_tunnel(fresh.host(), fresh.dependencies(), 0).has_value());
        fresh.service.drop();
        // Three passes two seconds apart leave room for the two-second reconnect delay. The
        // expected count includes the start made by connect_tunnel: 2 means exactly one repair, 1
        // means none.
        for (int pass = 0; pass < 3; ++pass) {
            run_maintenance_tick(fresh.host(), fresh.dependencies());
            fresh.fakes.wall.advance(2s);
        }
        EXPECT_EQ(fresh.service_commands("start").size(), row.reconnects ? 2u : 1u)
            << row.auto_connect << row.resume;
        EXPECT_EQ(fresh.with_state([](HostState& state) { return state.desired_connected; }),
                  row.reconnects);
    }
}

// The wish is set by hand without ever connecting, so the first pass tries at once and is refused
// at device registration. The refusal is shown in both cases, but only auto-connect keeps the
// wish.
TEST_F(TickTest, AFailedReconnectKeepsTheWishOnlyWithAutoConnect) {
    for (const bool auto_connect : {true, false}) {
        CloudHost fresh;
        const std::uint64_t start = fresh.fakes.wall.unix_seconds();
        fresh.with_state([&](HostState& state) {
            state.last_account_refresh = start;
            state.last_update_check = start;
            state.desired_connected = true;
            state.preferences.auto_connect = auto_connect;
        });
        fresh.cloud.script("/client/device", scripted(403, R"({"code":"device_limit"})"));
        run_maintenance_tick(fresh.host(), fresh.dependencies());
        EXPECT_EQ(fresh.cloud.count("/client/device"), 1u);
        const auto [error, desired, next, backoff] = fresh.with_state([](HostState& state) {
            return std::tuple(state.status_map.value("error", json()), state.desired_connected,
                              state.next_reconnect_at, state.reconnect_backoff_secs);
        });
        EXPECT_EQ(error, "device_limit");
        EXPECT_EQ(desired, auto_connect);
        // After one failure the next try is due 2 seconds later, and the delay stored for the
        // failure after that has already doubled from 2 to 4.
        EXPECT_EQ(next, start + 2);
        EXPECT_EQ(backoff, 4u);
    }
}

// There is no settle() here, so the first pass finds the check due. Six hours are 21,600 seconds
// and the limit is exclusive: nothing happens at 21,600, and the second request goes out at
// 21,601.
TEST_F(TickTest, UpdatesAreCheckedAtOnceThenEverySixHours) {
    tick();
    EXPECT_EQ(h.cloud.count(manifest_path), 1u);
    EXPECT_EQ(map_value("availableUpdate")["version"], "0.2.36");
    const std::uint64_t first = now();
    advance(21'600s);
    tick();
    EXPECT_EQ(h.cloud.count(manifest_path), 1u);
    advance(1s);
    tick();
    EXPECT_EQ(h.cloud.count(manifest_path), 2u);
    EXPECT_EQ(map_value("updateCheckedAt"), first + 21'601);
}

// Two times are kept apart: last_update_check moves on failure too and spaces the requests, while
// the shown updateCheckedAt stays null until a check succeeds. This is the opposite of the account
// refresh, whose time moves only on success.
TEST_F(TickTest, AFailedUpdateCheckWaitsForTheNextPeriodToo) {
    h.cloud.script(manifest_path, scripted(503, "busy"), Repeat::always);
    tick();
    EXPECT_EQ(h.cloud.count(manifest_path), 1u);
    EXPECT_EQ(h.with_state([](HostState& state) { return state.last_update_check; }), now());
    EXPECT_EQ(map_value("updateCheckedAt"), nullptr);
    advance(3'600s);
    tick();
    EXPECT_EQ(h.cloud.count(manifest_path), 1u);
}

TEST_F(TickTest, UpdatesAreCheckedWhenSignedOutToo) {
    h.edit_vault([](Vault& vault) { vault.session.reset(); });
    tick();
    EXPECT_EQ(h.cloud.count(manifest_path), 1u);
    EXPECT_EQ(h.cloud.count("/client/account"), 0u);
}

// The service reports the prepared update ready while the host is "updating".
class InstallTest : public TickTest {
protected:
    // Brings the fake service and the host to the point just before installation. The signed
    // manifest goes straight through the service pipe and not through the host, so the host's
    // phase has to be set to Updating by hand.
    void prepare() {
        settle();
        connect();
        h.service.update([](auto& s) {
            s.update_phases = {{"ready", "0.2.36", 100, std::nullopt}};
            s.restart_delay = 50ms;
        });
        const std::string payload = write_json_compact(testing::valid_update_manifest(now()));
        const Reply prepared = h.dependencies()
                                   .service_pipe
                                   ->send_service_command(Command::PrepareUpdate{SignedUpdate{
                                       payload, h.cloud.update_signer().sign(payload)}})
                                   .release_value();
        ASSERT_FALSE(prepared.error);
        h.with_state([](HostState& state) { state.phase = Phase::Updating; });
    }
};

// The wish to resume must reach storage, because a different process continues after the restart
// and can learn of it only from there. The phase Restarting then blocks further passes, which the
// unchanged connection count confirms.
TEST_F(InstallTest, ReadyStoresTheResumeWishAndInstalls) {
    prepare();
    tick();
    EXPECT_EQ(commands("installUpdate"), 1u);
    EXPECT_EQ(phase(), Phase::Restarting);
    EXPECT_EQ(map_value("error"), nullptr);
    ASSERT_TRUE(h.stored_preferences());
    EXPECT_TRUE(h.stored_preferences()->resume_after_update);
    // Nothing more happens in this process.
    const std::size_t exchanges = h.service.connection_count();
    tick();
    EXPECT_EQ(h.service.connection_count(), exchanges);
}

// Failing the file creation shows the order of steps: the preference is written first and the
// install command is sent only if that worked. Otherwise the client would restart without knowing
// that it should reconnect.
TEST_F(InstallTest, NoInstallWithoutTheStoredWish) {
    prepare();
    h.fakes.storage.files.fail(testing::FaultyFileSystem::Step::CreateFile);
    tick();
    EXPECT_EQ(commands("installUpdate"), 0u);
    EXPECT_EQ(map_value("error"), "storageUnavailable");
    EXPECT_EQ(phase(), Phase::Updating);
}

// When the connection closes without a reply, the phase must stay at Updating. Moving to
// Restarting would block every later pass in this process.
TEST_F(InstallTest, AFailedInstallExchangeIsShown) {
    prepare();
    h.service.push_fault(FakeFault(FakeFaultKind::CloseWithoutReply, {}, 0, {}, "installUpdate"));
    tick();
    EXPECT_EQ(map_value("error"), "updateFailed");
    EXPECT_EQ(phase(), Phase::Updating);
}

// Across the restart: the next run confirms its version exactly once and brings the connection
// back that the user had before the update.
TEST_F(InstallTest, TheNextRunConfirmsOnceAndResumes) {
    prepare();
    // The package the service installs is this very client's version.
    h.service.update([](auto& s) { s.installed_version = "0.2.35"; });
    tick();
    ASSERT_EQ(phase(), Phase::Restarting);
    ASSERT_TRUE(service_is_back(h));

    // A second host loaded from the same fakes plays the new process. It already wants to be
    // connected before its first pass, because the stored resume flag is turned into that wish on
    // loading.
    std::shared_ptr<Host> next = h.fakes.load_host();
    {
        std::lock_guard lock(next->state_lock());
        ASSERT_TRUE(next->state().desired_connected);
        // Marks the update check as done so that no manifest request mixes into these passes.
        next->state().last_update_check = now();
    }
    const std::size_t starts = commands("start");
    // The tunnel comes back on a detached thread and a later pass sees it up; a pass while that
    // start runs skips as busy, so the passes are repeated (as the loop does) until one clears
    // the flag, each after the previous pass's detached work.
    for (int pass = 0; pass < 5; ++pass) {
        run_maintenance_tick(*next, h.dependencies());
        h.fakes.wait_for_detached();
        // The guard lives only until the end of the iteration, so the state lock is free again
        // before the next pass needs it.
        std::lock_guard lock(next->state_lock());
        // At least two passes run even if the flag clears early, which gives a repeated
        // confirmation the chance to show up in the count below.
        if (pass > 0 && !next->state().preferences.resume_after_update)
            break;
    }
    EXPECT_EQ(h.service.confirm_update_count(), 1u);
    const std::vector<testing::FakeExchange> confirms = h.service_commands("confirmUpdate");
    ASSERT_FALSE(confirms.empty());
    EXPECT_EQ(confirms.back().command, Command(Command::ConfirmUpdate{"0.2.35"}));
    EXPECT_EQ(commands("start"), starts + 1);
    std::lock_guard lock(next->state_lock());
    EXPECT_EQ(next->state().phase, Phase::Connected);
    EXPECT_FALSE(next->state().preferences.resume_after_update);
    EXPECT_FALSE(h.stored_preferences()->resume_after_update);
}

// The real loop for a minute of fake time: drops, failed reconnects and recoveries.
TEST(MaintenanceSoak, ReconnectScheduleOverAMinute) {
    CloudHost h;
    const std::uint64_t start = h.fakes.wall.unix_seconds();
    h.with_state([](HostState& state) { state.preferences.auto_connect = true; });
    ASSERT_TRUE(connect_tunnel(h.host(), h.dependencies(), 0).has_value());

    std::mutex mutex;
    std::vector<std::uint64_t> registrations;
    // Records registration times relative to the start. The hook is installed after the first
    // connect, so that registration is not in the list.
    h.cloud.set_hook("/client/device", [&](const testing::RecordedRequest&) {
        std::lock_guard lock(mutex);
        registrations.push_back(h.fakes.wall.unix_seconds() - start);
    });
    std::stop_source stop;
    std::uint64_t elapsed = 0;
    // Replacing sleep makes the loop's own pauses the only thing that moves time, and puts each
    // drop between two passes. Pauses are summed in whole seconds, and the equality tests work
    // only if the sum lands exactly on 10, 20 and 56.
    h.dependencies().sleep = [&](std::chrono::milliseconds pause, std::stop_token) {
        h.fakes.wall.advance(pause);
        h.fakes.monotonic.advance(pause);
        elapsed += static_cast<std::uint64_t>(pause.count() / 1000);
        if (elapsed == 10 || elapsed == 56) {
            h.service.drop();
        }
        if (elapsed == 20) {
            h.service.drop("networkUnavailable");
            // Three reconnects in a row are refused before one gets through.
            for (int i = 0; i < 3; ++i) {
                h.cloud.script("/client/device", scripted(503, R"({"code":"capacity"})"));
            }
        }
        // Stopping only after 60 leaves time for the reconnect that follows the drop at 56.
        if (elapsed > 60) {
            stop.request_stop();
        }
    };
    run_maintenance_loop(h.host(), h.dependencies(), stop.get_token());

    // Each drop is answered two seconds later: 10 gives 12, 20 gives 22 and 56 gives 58. The
    // refusals at 22, 26 and 34 are followed by waits of 4, 8 and 16 seconds, leading to 26, 34
    // and 50. The success at 50 resets the delay, so the last drop waits two seconds again.
    EXPECT_EQ(registrations, (std::vector<std::uint64_t>{12, 22, 26, 34, 50, 58}));
    // Three of the six registrations were refused before a start could follow, so the other three
    // plus the initial connect make four.
    EXPECT_EQ(h.service_commands("start").size(), 4u);
    const auto [phase, backoff, next] = h.with_state([](HostState& state) {
        return std::tuple(state.phase, state.reconnect_backoff_secs, state.next_reconnect_at);
    });
    EXPECT_EQ(phase, Phase::Connected);
    // A delay of 2 and a next time of 0 are the values at rest, with no reconnect scheduled.
    EXPECT_EQ(backoff, 2u);
    EXPECT_EQ(next, 0u);
}

}  // namespace
}  // namespace vpn
