/*
 * Runs host operations through execute_host_command against a rig with a scripted cloud, service,
 * launcher, registry and file system. A test usually puts the host state into a chosen shape, runs
 * one JSON request, then compares three places: the state in memory, the preferences on disk and
 * the commands the service received. Many cases are about order, such as saving before telling the
 * service, or clearing a wish before a stop that may fail. The revision counter read when a
 * request starts tells an operation whether another one has overtaken it.
 */
#include "host/executor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/verify.h"
#include "domain/rules.h"
#include "domain/service_reply.h"
#include "host/host_entry.h"
#include "support/cloud_host.h"
#include "support/update_signer.h"

namespace vpn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CloudHost;
using testing::FakeFault;
using testing::FakeFaultKind;
using Step = testing::FaultyFileSystem::Step;

// The device this computer counts as its own. Tests put it into the status map or the vault,
// whichever the operation under test looks at.
const std::string own_device = "6f1c2a9e-3b1d-4c5e-9f00-112233445566";
const std::string other_device = "0b7e3c44-9a51-4f2e-8d11-aabbccddeeff";

json rule(const std::string& id, const std::string& pattern, bool enabled = true) {
    return {{"id", id}, {"pattern", pattern}, {"enabled", enabled}};
}

// Mixed case and a wildcard. Tests compare saved rules with read_rule_list(two_rules), not with
// these raw patterns, so any normalising by the parser is part of the expectation.
const json two_rules = json::array({rule("11111111-1111-4111-8111-111111111111", "Example.COM"),
                                    rule("22222222-2222-4222-8222-222222222222", "*.test.org")});

class ExecutorTest : public ::testing::Test {
public:
    // An operation name that doesn't resolve stops the test at once instead of looking like an
    // executor error. The revision counter is read at the call, so the request counts as current
    // when it starts; only a change made while it runs can make it stale.
    Result<void> run(const json& request) {
        auto operation = visit_host_operation(request.at("operation").get<std::string>());
        VPN_VERIFY(operation.has_value());
        return execute_host_command(rig->host(), rig->dependencies(), request, operation.value(),
                                    rig->host().revision_counter().load());
    }
    Result<void> run(const char* operation) { return run(json{{"operation", operation}}); }

    // Changes memory only. Nothing is written to disk, so the stored preferences can differ from
    // the state until an operation saves. The 0 is a dummy result, since with_state returns
    // whatever its callback returns.
    void edit(const std::function<void(HostState&)>& change) {
        rig->with_state([&](HostState& state) {
            change(state);
            return 0;
        });
    }
    // Returns a copy, so a value taken before an operation can be compared with one taken after
    // it.
    Preferences preferences() {
        return rig->with_state([](HostState& state) { return state.preferences; });
    }
    Phase phase() {
        return rig->with_state([](HostState& state) { return state.phase; });
    }
    // Connected on this computer's device; the service applied `filtering` (absent: unknown).
    void connect_state(std::optional<json> filtering) {
        // The service isn't told about this connection, so a test that counts its commands sees
        // only those the operation under test sends. The filtering value is JSON and not bool,
        // which lets a row use a wrong type such as "x".
        edit([&](HostState& state) {
            state.phase = Phase::Connected;
            state.tunnel_active = true;
            state.service_connected = true;
            state.status_map["deviceID"] = own_device;
            if (filtering) {
                state.status_map["appliedFilteringEnabled"] = *filtering;
            } else {
                state.status_map.erase("appliedFilteringEnabled");
            }
        });
    }
    // The service's next answer to `operation`.
    void service_answers(const std::string& operation, const Reply& reply) {
        // The reply is sent as a serialised body, so the host has to parse it like any other
        // answer.
        rig->service.push_fault(
            FakeFault(FakeFaultKind::RawBody, serialize_reply(reply).dump(), 0, {}, operation));
    }
    // A root-owned install folder holding the service program and the uninstaller.
    std::filesystem::path install_folder() {
        // May be called again: the folder lies under the rig's own storage root, the files are
        // rewritten and the modes go back to 0755. A test that loosens the mode must therefore do
        // so after its last call to this method.
        auto root = rig->fakes.storage.root.path() / "programs";
        rig->fakes.storage.folders.set(KnownFolder::ProgramFiles, root.string());
        auto folder = root / "TalvoVPN";
        // The modes are set explicitly because those of new files and folders depend on the umask,
        // and setup refuses a folder that others can write to.
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
        for (auto name : {service_program_name, uninstall_program_name}) {
            auto file = folder / std::string(name);
            testing::write_file(file, "#!/bin/sh\n");
            ::chmod(file.c_str(), 0755);
        }
        return folder;
    }

    // Rebuilt for each row of a table that needs a fresh host and service.
    std::unique_ptr<CloudHost> rig = std::make_unique<CloudHost>();
};

// Uses dismissRulesNotice as a probe. It clears rules_notice, so whether the notice is still there
// afterwards tells whether the operation ran once the promo code had been judged.
TEST_F(ExecutorTest, PromoCodeIsStoredBeforeTheOperationRunsOrStopsIt) {
    struct Case {
        const char* name;
        json code;
        std::optional<ErrorCode> error;
        std::string stored;  // pendingPromo afterwards, starting from "OLDCODE1"
    };
    // Length is judged after trimming: 3 characters are refused, 64 accepted and 65 refused. A
    // refused code keeps OLDCODE1 and stops the operation, while a value that isn't a string is
    // ignored and the operation runs. The non-ASCII literal is split in two because the letters A
    // to F after \xa9 would be read as part of the hex escape.
    const std::vector<Case> cases = {
        {"trimmed and upper-cased", "  ab12cd3 ", std::nullopt, "AB12CD3"},
        {"empty clears", "", std::nullopt, ""},
        {"Unicode white space only clears", "\u00a0\u2003 \t", std::nullopt, ""},
        {"no-break spaces are trimmed", "\u00a0abc-_12\u00a0", std::nullopt, "ABC-_12"},
        {"three characters", "abc", codes::promo_format, "OLDCODE1"},
        {"65 characters", std::string(65, 'A'), codes::promo_format, "OLDCODE1"},
        {"64 characters", std::string(64, 'a'), std::nullopt, std::string(64, 'A')},
        {"a dot", "AB.CDEF", codes::promo_format, "OLDCODE1"},
        {"non-ASCII letter",
         "\xc3\xa9"
         "ABCDEF",
         codes::promo_format, "OLDCODE1"},
        {"a number is ignored", 123456, std::nullopt, "OLDCODE1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one rig, so both values are set again before each of them.
        edit([](HostState& state) {
            state.preferences.pending_promo = "OLDCODE1";
            state.preferences.rules_notice = "migrated";
        });
        auto result = run(json{{"operation", "dismissRulesNotice"}, {"promoCode", c.code}});
        EXPECT_EQ(result.is_error() ? std::optional(result.error()) : std::nullopt, c.error);
        EXPECT_EQ(preferences().pending_promo, c.stored);
        // The operation ran only when the code was acceptable.
        EXPECT_EQ(preferences().rules_notice.has_value(), c.error.has_value());
        // A refused code saves nothing, and edit() reaches memory only, so the disk may still hold
        // the code of an earlier row. It is compared only when the operation ran.
        if (!c.error) {
            EXPECT_EQ(rig->stored_preferences()->pending_promo, c.stored);
        }
    }

    // The code can't be saved, so the request ends there and the notice stays.
    rig->fakes.storage.files.fail(Step::Write);
    edit([](HostState& state) { state.preferences.rules_notice = "migrated"; });
    EXPECT_EQ(run(json{{"operation", "dismissRulesNotice"}, {"promoCode", "NEWCODE1"}}).error(),
              codes::storage_unavailable);
    EXPECT_TRUE(preferences().rules_notice.has_value());
}

TEST_F(ExecutorTest, RulesAndFilteringTable) {
    struct Case {
        const char* name;
        Phase phase;
        std::optional<json> applied_filtering;  // connected rows only; none: absent
        json request;
        std::optional<ErrorCode> error;
        bool saved;                // the change reached memory and disk
        const char* service_sees;  // "", "policy" or "start"
    };
    // The extra keys are merged over the basic request, so a row states only what differs.
    auto rules_request = [](json extra = json::object()) {
        json request{{"operation", "rules"}, {"rules", two_rules}};
        request.update(extra);
        return request;
    };
    auto filtering_request = [](bool on) {
        return json{{"operation", "filtering"}, {"filteringEnabled", on}};
    };
    // While connected, the wanted filtering state is compared with the applied one. If they agree,
    // a policy command is enough; if they differ, the tunnel is started again. An absent or
    // non-boolean applied value counts as on: with it absent, asking for off gives "start" and
    // asking for on gives "policy". A refused request changes neither preferences nor service.
    const std::vector<Case> cases = {
        {"disconnected: saved, no exchange",
         Phase::Disconnected,
         {},
         rules_request(),
         {},
         true,
         ""},
        {"revision null reads as absent",
         Phase::Disconnected,
         {},
         rules_request({{"expectedRulesRevision", nullptr}}),
         {},
         true,
         ""},
        {"revision differs",
         Phase::Disconnected,
         {},
         rules_request({{"expectedRulesRevision", "0"}}),
         codes::state_changed,
         false,
         ""},
        {"revision not a string",
         Phase::Disconnected,
         {},
         rules_request({{"expectedRulesRevision", 5}}),
         codes::state_changed,
         false,
         ""},
        {"rules missing",
         Phase::Disconnected,
         {},
         json{{"operation", "rules"}},
         codes::invalid_domain,
         false,
         ""},
        {"rules malformed",
         Phase::Disconnected,
         {},
         json{{"operation", "rules"}, {"rules", "x"}},
         codes::invalid_domain,
         false,
         ""},
        {"filtering not a boolean",
         Phase::Disconnected,
         {},
         json{{"operation", "filtering"}, {"filteringEnabled", "no"}},
         codes::invalid_request,
         false,
         ""},
        {"connecting is busy", Phase::Connecting, {}, rules_request(), codes::busy, false, ""},
        {"connected: policy", Phase::Connected, true, rules_request(), {}, true, "policy"},
        {"connected, applied absent, filtering off: reconnect",
         Phase::Connected,
         {},
         filtering_request(false),
         {},
         true,
         "start"},
        {"connected, applied absent, filtering on: policy",
         Phase::Connected,
         {},
         filtering_request(true),
         {},
         true,
         "policy"},
        {"connected, applied not a boolean counts as on",
         Phase::Connected,
         "x",
         filtering_request(false),
         {},
         true,
         "start"},
        {"connected, applied off, filtering on: reconnect",
         Phase::Connected,
         false,
         filtering_request(true),
         {},
         true,
         "start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig = std::make_unique<CloudHost>();
        edit([&](HostState& state) { state.phase = c.phase; });
        if (c.phase == Phase::Connected) {
            connect_state(c.applied_filtering);
        }
        const Preferences before = preferences();
        // Rows that aren't saved keep this equal to the old preferences, so one comparison below
        // covers both outcomes.
        Preferences expected = before;
        if (c.saved) {
            if (c.request.contains("rules")) {
                expected.policy.rules = read_rule_list(c.request["rules"]).value();
            } else {
                expected.filtering_enabled = c.request["filteringEnabled"].get<bool>();
            }
        }
        if (c.service_sees == std::string("policy")) {
            Reply reply;
            reply.connected = true;
            // The service has to answer with the policy the host will send, worked out from the
            // preferences after the change. Any other policy would count as unconfirmed, as the
            // next test shows.
            reply.policy = effective_policy(expected);
            service_answers("policy", reply);
        }
        auto result = run(c.request);
        EXPECT_EQ(result.is_error() ? std::optional(result.error()) : std::nullopt, c.error);
        const Preferences after = preferences();
        EXPECT_EQ(after, expected);
        if (c.saved) {
            EXPECT_EQ(rig->stored_preferences(), expected);
        }
        const std::string seen = c.service_sees;
        // A policy command must be sent exactly once. For a reconnect only the presence of a start
        // is checked, not how many there were.
        EXPECT_EQ(rig->service_commands("policy").size(), seen == "policy" ? 1u : 0u);
        EXPECT_EQ(rig->service_commands("start").empty(), seen != "start");
        // appliedRules follows the service's confirmation and not the save, so it is checked only
        // where a policy exchange succeeded.
        if (seen == "policy" && result.has_value()) {
            EXPECT_EQ(rig->with_state([](HostState& s) { return s.status_map["appliedRules"]; }),
                      convert_rules_to_json(effective_policy(after).rules));
        }
    }
}

TEST_F(ExecutorTest, RuleChangesWhileConnectedThatTheServiceDoesNotConfirm) {
    // A reply that is not connected, or that flips one rule, leaves the change saved but unapplied.
    std::vector<Reply> replies(2);
    replies[0].connected = false;
    replies[1].connected = true;
    for (std::size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(i);
        rig = std::make_unique<CloudHost>();
        connect_state(true);
        std::vector<RuleInput> rules = read_rule_list(two_rules).value();
        replies[i].policy = PolicyInput{rules};
        replies[i].policy->rules[1].enabled = false;
        service_answers("policy", replies[i]);
        // The error reports the missing confirmation and does not undo the save: the preferences
        // hold the new rules, while appliedRules stays unset.
        EXPECT_EQ(run(json{{"operation", "rules"}, {"rules", two_rules}}).error(),
                  codes::service_unavailable);
        EXPECT_EQ(preferences().policy.rules, rules);
        // Indexing a missing key yields null, so this holds when appliedRules was never written.
        EXPECT_TRUE(
            rig->with_state([](HostState& s) { return s.status_map["appliedRules"]; }).is_null());
    }

    // Connected without a device: busy, and the change stays saved.
    rig = std::make_unique<CloudHost>();
    connect_state(true);
    edit([](HostState& state) { state.status_map.erase("deviceID"); });
    EXPECT_EQ(run(json{{"operation", "rules"}, {"rules", two_rules}}).error(), codes::busy);
    EXPECT_EQ(rig->stored_preferences()->policy.rules, read_rule_list(two_rules).value());

    // Too many rules, or a failed save, keep the old rules.
    json many = json::array();
    // Each rule has a fresh id and its own host name, so the number of rules, 129, is the reason
    // for the refusal and not a duplicate.
    for (int i = 0; i < 129; ++i) {
        many.push_back(rule(Uuid::generate_v4(rig->fakes.random).value().to_string(),
                            "h" + std::to_string(i) + ".example"));
    }
    const Preferences before = preferences();
    EXPECT_EQ(run(json{{"operation", "rules"}, {"rules", many}}).error(), codes::too_many_domains);
    // The host is still connected without a device here. Getting storage_unavailable and not busy
    // shows that saving comes before the device is needed.
    rig->fakes.storage.files.fail(Step::Write);
    EXPECT_EQ(run(json{{"operation", "filtering"}, {"filteringEnabled", false}}).error(),
              codes::storage_unavailable);
    EXPECT_EQ(preferences(), before);
}

// The order under test is check, save, then registry. A registry failure after the save needs a
// correction in memory and on disk, while a failed save needs none because nothing has been
// changed yet.
TEST_F(ExecutorTest, SettingsSaveFirstAndPutTheLoginStartBackWhenItFails) {
    install_folder();
    // An unsupported language refuses the whole request, so the valid autoConnect beside it isn't
    // applied. This differs from a value of the wrong type, which is skipped on its own.
    EXPECT_EQ(
        run(json{{"operation", "settings"}, {"language", "de"}, {"autoConnect", false}}).error(),
        codes::invalid_request);
    EXPECT_TRUE(preferences().auto_connect);

    // Keys of the wrong type are ignored; the others apply.
    ASSERT_TRUE(run(json{{"operation", "settings"},
                         {"language", 5},
                         {"launchAtLogin", true},
                         {"autoConnect", false},
                         {"showTrafficSpeed", "yes"}})
                    .has_value());
    EXPECT_TRUE(preferences().launch_at_login);
    EXPECT_FALSE(preferences().auto_connect);
    EXPECT_EQ(rig->stored_preferences(), preferences());
    EXPECT_TRUE(rig->fakes.registry.value(run_key_path, run_value_name).has_value());

    // The registry refuses: memory and disk keep the old login start, the rest is saved.
    rig->fakes.registry.fail(testing::FakeRegistry::Call::delete_value);
    EXPECT_EQ(
        run(json{{"operation", "settings"}, {"launchAtLogin", false}, {"language", "ru"}}).error(),
        codes::storage_unavailable);
    EXPECT_TRUE(preferences().launch_at_login);
    EXPECT_EQ(preferences().language, "ru");
    // Comparing the whole preferences shows that the login start was put back on disk too, and
    // that language "ru" survived the correction.
    EXPECT_EQ(rig->stored_preferences(), preferences());

    // The save fails: nothing changes, the registry is not touched.
    rig->fakes.storage.files.fail(Step::Write);
    EXPECT_EQ(run(json{{"operation", "settings"}, {"showTrafficSpeed", true}}).error(),
              codes::storage_unavailable);
    // Still false from the start, as the earlier "yes" was ignored. A true here would mean that an
    // unsaved change had reached memory.
    EXPECT_FALSE(preferences().show_traffic_speed);
}

TEST_F(ExecutorTest, ConnectAndTheCancels) {
    // Already connected: nothing is sent.
    connect_state(true);
    ASSERT_TRUE(run("connect").has_value());
    EXPECT_TRUE(rig->service_commands("start").empty());

    struct Case {
        const char* operation;
        bool username;
        bool stops;
        // The wish kept in the preferences, apart from the one in the running state. cancelSignIn
        // clears only the running one, so its stored wish stays true.
        std::optional<bool> stored_wish;
        Phase interim;
    };
    // The interim phase depends on whether a user name is known: without one, cancelOnboarding
    // shows SignedOut. cancelSignIn sends no stop, so its phase isn't compared.
    const std::vector<Case> cases = {
        {"disconnect", true, true, false, Phase::Disconnecting},
        {"cancelOnboarding", false, true, false, Phase::SignedOut},
        {"cancelSignIn", true, false, true, Phase::Disconnecting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        rig = std::make_unique<CloudHost>();
        edit([&](HostState& state) {
            state.desired_connected = true;
            state.preferences.desired_connected = true;
            state.preferences.resume_after_update = true;
            // An empty value will do, since only its presence is checked afterwards.
            state.pending_sign_in = PendingSignIn{};
            if (!c.username) {
                state.status_map["username"] = nullptr;
            }
        });
        // The service fails the stop: the interim phase stays.
        rig->service.update(
            [](testing::FakeServiceSettings& s) { s.error = "serviceUnavailable"; });
        auto result = run(c.operation);
        // cancelSignIn succeeds although the service is failing, because it never asks the
        // service. The two that send a stop return its error.
        EXPECT_EQ(result.has_value(), !c.stops);
        EXPECT_EQ(rig->service_commands("stop").size(), c.stops ? 1u : 0u);
        // The wishes and the pending sign-in are gone even where the stop failed, so a service
        // error can't leave the host wanting to connect again.
        rig->with_state([&](HostState& state) {
            EXPECT_FALSE(state.desired_connected);
            EXPECT_FALSE(state.preferences.resume_after_update);
            EXPECT_EQ(state.preferences.desired_connected, c.stored_wish);
            EXPECT_FALSE(state.pending_sign_in.has_value());
            if (c.stops) {
                EXPECT_EQ(state.phase, c.interim);
            }
            return 0;
        });
    }
}

TEST_F(ExecutorTest, SignInOpensTheBrowserAndReopenUsesTheSameSignIn) {
    // With a session, sign-in only refreshes the account (and must not deadlock on the vault).
    ASSERT_TRUE(run("signIn").has_value());
    EXPECT_TRUE(rig->fakes.launcher.calls().empty());

    // Without a session the same operation has to go through the browser.
    rig->edit_vault([](Vault& vault) { vault.session.reset(); });
    ASSERT_TRUE(run("signIn").has_value());
    EXPECT_EQ(phase(), Phase::SigningIn);
    ASSERT_EQ(rig->fakes.launcher.calls().size(), 1u);
    const std::string first = rig->fakes.launcher.calls()[0].file;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(first.rfind("https://id.test/", 0), 0u);

    // The limit is 180 seconds from the first signIn, and reopening doesn't extend it: 179 s still
    // works, and 179 + 1 = 180 s is too late. The monotonic clock is the one that counts.
    rig->fakes.monotonic.advance(179s);
    ASSERT_TRUE(run("reopenSignIn").has_value());
    EXPECT_EQ(rig->fakes.launcher.calls().back().file, first);
    rig->fakes.monotonic.advance(1s);
    EXPECT_EQ(run("reopenSignIn").error(), codes::authentication_timed_out);
    // Timing out on reopen doesn't remove the pending sign-in, so the failed start below has one
    // to clear.
    EXPECT_TRUE(rig->with_state([](HostState& s) { return s.pending_sign_in.has_value(); }));

    // The browser does not start: signed out, no pending sign-in.
    rig->fakes.launcher.answer(2);
    EXPECT_EQ(run("signIn").error(), codes::approval_required);
    EXPECT_EQ(phase(), Phase::SignedOut);
    EXPECT_FALSE(rig->with_state([](HostState& s) { return s.pending_sign_in.has_value(); }));
}

TEST_F(ExecutorTest, RevokingThisDeviceStopsTheTunnelAndReportsLaterFailures) {
    EXPECT_EQ(run(json{{"operation", "revoke"}, {"deviceID", "nope"}}).error(),
              codes::invalid_request);

    rig->cloud.add_device(CloudHost::user_id, other_device);
    // Kept to show that revoking another device neither raises the counter nor stops the tunnel.
    const auto counter = rig->host().revision_counter().load();
    ASSERT_TRUE(run(json{{"operation", "revoke"}, {"deviceID", other_device}}).has_value());
    EXPECT_TRUE(rig->service_commands("stop").empty());
    EXPECT_EQ(rig->host().revision_counter().load(), counter);

    rig->cloud.add_device(CloudHost::user_id, own_device);
    // The vault's identity for this user is what makes own_device this computer's device.
    rig->edit_vault([](Vault& vault) {
        vault.identities[CloudHost::user_id] = Identity{*Uuid::parse(own_device), "k", {}};
    });
    edit([](HostState& state) { state.desired_connected = true; });
    // The cloud fails the request, yet the tunnel must still be stopped and the wish cleared.
    // Revoking this device doesn't wait for the cloud's consent before disconnecting.
    rig->cloud.script("/client/devices", testing::scripted(500, "{}"));
    auto result = run(json{{"operation", "revoke"}, {"deviceID", own_device}});
    ASSERT_TRUE(result.is_error());
    // Raised once, which makes operations that began earlier stale.
    EXPECT_EQ(rig->host().revision_counter().load(), counter + 1);
    EXPECT_EQ(rig->service_commands("stop").size(), 1u);
    // Recorded here, since the raised counter keeps the dispatcher from recording it.
    EXPECT_EQ(rig->with_state([](HostState& s) { return s.status_map["error"]; }),
              std::string(result.error().text()));
    EXPECT_FALSE(rig->with_state([](HostState& s) { return s.desired_connected; }));
}

TEST_F(ExecutorTest, SetupStartsTheInstallerAndInterpretsItsEnd) {
    install_folder();
    struct Case {
        const char* name;
        json setup_state;
        testing::ElevationScript script;
        std::optional<ErrorCode> error;
        const char* argument;
    };
    testing::ElevationScript exit3;
    exit3.exit_code = 3;
    testing::ElevationScript declined;
    // 1223 is ERROR_CANCELLED in Windows, the code for a declined elevation prompt.
    declined.start = ElevatedStart{.ok = false, .last_error = 1223, .process = std::nullopt};
    testing::ElevationScript timed_out;
    timed_out.wait = WaitResult::timeout;
    // setupState picks the argument: "unreachable" asks for --repair and "unknown" for --install.
    // Exit code 3, which run_elevated_setup returns as a value, becomes setup_failed at this
    // level.
    const std::vector<Case> cases = {
        {"install", "unknown", {}, std::nullopt, "--install"},
        {"repair", "unreachable", {}, std::nullopt, "--repair"},
        {"exit 3", "unknown", exit3, codes::setup_failed, "--install"},
        {"declined", "unknown", declined, codes::cancelled, "--install"},
        {"timed out", "unknown", timed_out, codes::setup_timed_out, "--install"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig->fakes.elevation.script() = c.script;
        // The rig is shared by all rows, so old starts are dropped to make index 0 belong to this
        // row.
        rig->fakes.elevation.starts.clear();
        edit([&](HostState& state) {
            state.status_map["setupState"] = c.setup_state;
            state.desired_connected = false;
        });
        auto result = run("setup");
        EXPECT_EQ(result.is_error() ? std::optional(result.error()) : std::nullopt, c.error);
        ASSERT_EQ(rig->fakes.elevation.starts.size(), 1u);
        EXPECT_EQ(rig->fakes.elevation.starts[0][1],
                  (install_folder() / std::string(service_program_name)).string());
        EXPECT_EQ(rig->fakes.elevation.starts[0][2], c.argument);
        // Only a successful setup sets the wish to connect, which is why each row resets it to
        // false first.
        EXPECT_EQ(rig->with_state([](HostState& s) { return s.desired_connected; }),
                  !c.error.has_value());
    }

    // A cancelling operation while the installer runs keeps its wish.
    testing::ElevationScript racing;
    // run() read the counter before the installer started. Raising it during the wait makes the
    // setup request stale, so it still succeeds but must not set the wish to connect.
    racing.while_waiting = [this] { ++rig->host().revision_counter(); };
    rig->fakes.elevation.script() = racing;
    edit([](HostState& state) { state.desired_connected = false; });
    ASSERT_TRUE(run("setup").has_value());
    EXPECT_FALSE(rig->with_state([](HostState& s) { return s.desired_connected; }));

    // A folder others may change: nothing starts.
    ::chmod(install_folder().c_str(), 0777);
    rig->fakes.elevation.starts.clear();
    EXPECT_EQ(run("setup").error(), codes::permission_denied);
    EXPECT_EQ(run("uninstall").error(), codes::permission_denied);
    // Setup starts through the elevation script and uninstall through the launcher, so both
    // records have to be empty.
    EXPECT_TRUE(rig->fakes.elevation.starts.empty());
    EXPECT_TRUE(rig->fakes.launcher.calls().empty());

    // Access that is not active.
    rig->cloud.set_account_fields(CloudHost::user_id, json{{"access", "expired"}});
    // The folder is still open to others at this point. Getting forbidden and not
    // permission_denied shows that account access is checked before the folder.
    EXPECT_EQ(run("setup").error(), codes::forbidden);
}

TEST_F(ExecutorTest, UninstallUpdateAndPages) {
    install_folder();
    ASSERT_TRUE(run("uninstall").has_value());
    EXPECT_EQ(phase(), Phase::Uninstalled);
    auto calls = rig->fakes.launcher.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].verb, "runas");
    EXPECT_EQ(calls[0].parameters, "/P");

    ASSERT_TRUE(run("openBilling").has_value());
    EXPECT_EQ(rig->fakes.launcher.calls().back().file, "https://web.test/billing");
    // An answer of 31 still counts as a failed launch, like the 2 in the sign-in test. The page
    // was nevertheless requested, so the call is recorded.
    rig->fakes.launcher.answer(31);
    EXPECT_EQ(run("openSystemSettings").error(), codes::approval_required);
    EXPECT_EQ(rig->fakes.launcher.calls().back().file, std::string(startup_apps_page));

    // No update check wired: "unavailable"; no newer version: nothing sent; a verified one is
    // handed to the service.
    EXPECT_EQ(run("checkUpdates").error(), codes::unavailable);
    // Captured by reference below, so the test can change what the check finds without wiring it
    // again.
    std::optional<SignedUpdate> found;
    rig->dependencies().check_for_update = [&](Host& host, const HostDependencies&) {
        std::lock_guard lock(host.state_lock());
        // The update is handed over through the host state, under its lock. The returned ok() says
        // only that the check ran, not that it found anything.
        host.state().verified_update = found;
        return ok();
    };
    // The uninstall above left the phase at Uninstalled, so the update starts from a plain
    // disconnected state.
    edit([](HostState& state) { state.phase = Phase::Disconnected; });
    ASSERT_TRUE(run("update").has_value());
    EXPECT_TRUE(rig->service_commands("prepareUpdate").empty());
    // The service checks the envelope itself, so it must carry the cloud's real signature.
    const std::string payload =
        write_json_compact(testing::valid_update_manifest(rig->fakes.wall.unix_seconds()));
    // The signature covers these exact bytes, so the same string has to be signed and sent;
    // writing the JSON again in another form would break it. The manifest is built from the rig's
    // wall clock to be valid at the test's time.
    found = SignedUpdate{payload, rig->cloud.update_signer().sign(payload)};
    ASSERT_TRUE(run("update").has_value());
    EXPECT_EQ(rig->service_commands("prepareUpdate").size(), 1u);
    EXPECT_EQ(phase(), Phase::Updating);
}

TEST_F(ExecutorTest, RunsBehindTheHostEntry) {
    // Wires the real executor in before the entry is built, so the request passes through both
    // layers.
    rig->dependencies().execute_host_command = execute_host_command;
    HostEntry entry(rig->dependencies());
    auto answer = entry.run_host_operation(
        json{{"operation", "settings"}, {"showTrafficSpeed", true}, {"promoCode", " spring24 "}});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->at("error"), nullptr);
    EXPECT_EQ(answer->at("showTrafficSpeed"), true);
    // " spring24 " is trimmed and upper-cased on this path too, and saved together with the
    // setting.
    EXPECT_EQ(rig->stored_preferences()->pending_promo, "SPRING24");

    answer = entry.run_host_operation(json{{"operation", "settings"}, {"language", "de"}});
    ASSERT_TRUE(answer.has_value());
    // A refused operation still yields an answer. The error is carried in its "error" field, which
    // is null after a success, so callers have to look there and not only at has_value().
    EXPECT_EQ(answer->at("error"), "invalid_request");
}

}  // namespace
}  // namespace vpn
