/*
 * Loads hosts from a temporary folder and checks what preferences and vault files turn into, which
 * files are refused, and the rules that work on the loaded state: the wish to connect at start,
 * the phase, and the tokens of a pending sign-in. LoadFixture writes the files, builds the load
 * context from fakes and returns either the host or an error code. A refused file is reported as
 * storage_unavailable and not replaced by defaults; defaults are for files or keys that are
 * absent. Most rules are written as tables with a row per case.
 */
#include "host/host_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/json_writer.h"
#include "deployment_config.h"
#include "support/fake_clock.h"
#include "support/fake_random.h"
#include "support/storage_fixture.h"

namespace vpn {
namespace {

using testing::FakeDataProtection;
using testing::FakeUiLanguages;
using testing::StorageFixture;

// A fragment without outer braces, to be joined with other keys. Together with policySchema 2 it
// makes a preferences file that loads.
const std::string current_policy =
    R"("policy":{"rules":[{"id":"be200000-0000-4000-8000-000000000004","pattern":"*.by",)"
    R"("enabled":true}]})";

// The load never sends a request; a client built around this one could not either.
class NoNetwork : public HttpTransport {
public:
    Result<HttpReply> send(HttpRequest) override { return codes::api_unreachable; }
};

// A temporary per-user folder with fakes for everything the load reaches outside the host.
struct LoadFixture : StorageFixture {
    // The context points at members of the fixture, so the fixture must outlive the context and
    // any host loaded from it. The base member needs its qualified name because this method hides
    // it.
    HostLoadContext context() {
        HostLoadContext c;
        c.storage = StorageFixture::context;
        c.protection = &protection;
        c.languages = &languages;
        c.api.transport = std::make_shared<NoNetwork>();
        c.api.save_credentials = [](const Vault&) -> Result<void> { return ok(); };
        c.api.wall = &wall;
        c.api.monotonic = &monotonic;
        c.api.random = &random;
        return c;
    }
    Result<std::shared_ptr<Host>> load() { return load_host_state(context()); }
    // The loaded host's state, or the code it failed with.
    Result<HostState> load_state() {
        // An error leaves here with its code unchanged. Otherwise the state is copied out, so it
        // stays usable after the host is gone.
        auto host = TRY(load());
        return host->state();
    }
    // The protection is passed in because a test may store a vault that belongs to another user,
    // which the fixture's own protection cannot open.
    void put_vault(const Vault& vault, FakeDataProtection& with) {
        auto plain = serialize_vault(vault);
        auto blob = with.protect(
            std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), "");
        std::filesystem::create_directories(app_dir());
        testing::write_file(file("credentials.bin"),
                            std::string(blob.value().bytes().begin(), blob.value().bytes().end()));
    }

    FakeUiLanguages languages;
    testing::FakeWallClock wall;
    testing::FakeMonotonicClock monotonic;
    testing::FakeRandom random{7};
};

// The vault the loaded host's API client holds.
Vault client_vault(Host& host) {
    // Returns a copy, so the vault lock is already released when the caller compares it.
    return host.api().lock_vault().vault();
}

// The identity is stored under the same number as the session, 42, so the two belong together.
// Every test that compares whole vaults relies on getting equal values from each call.
Vault signed_in() {
    Vault vault;
    vault.session = Session{42, "anna", "a", "r", 1'700'000'000};
    vault.identities[42] =
        Identity{Uuid::parse("a1b2c3d4-0000-4000-8000-00000000000f").value(), "key", std::nullopt};
    return vault;
}

TEST(LoadHostState, WithoutFilesGivesTheDefaultsSignedOut) {
    LoadFixture fx;
    // Only the preferred list is Russian. The status map below still says "en", because
    // systemLanguage comes from the default UI language and not from this list.
    fx.languages.preferred = FakeUiLanguages::list({u"ru-RU"});
    auto host = fx.load();
    ASSERT_TRUE(host.has_value()) << host.error();
    auto& state = host.value()->state();
    EXPECT_EQ(state.preferences, make_default_preferences(fx.languages));
    EXPECT_EQ(state.preferences.policy_schema, 2);
    EXPECT_FALSE(state.preferences.rules_notice.has_value());
    EXPECT_FALSE(state.desired_connected);
    // The load leaves the phase at Loading even though nobody is signed in; turning the map into a
    // phase is the work of recompute_phase.
    EXPECT_EQ(state.phase, Phase::Loading);
    EXPECT_EQ(state.state_revision, 0u);
    EXPECT_EQ(state.reconnect_backoff_secs, 2u);
    // Comparing the text pins all 13 keys and their values. There is no "access" or "error" key
    // yet, so code that reads them must cope with their absence.
    EXPECT_EQ(write_json_compact(state.status_map),
              R"({"appVersion":"0.2.35","devices":[],"helperInstalled":false,)"
              R"("loginApprovalRequired":false,"platform":"windows","receivedBytes":0,)"
              R"("sentBytes":0,"setupComplete":false,"setupState":"unknown",)"
              R"("statisticsAvailable":false,"systemLanguage":"en","updateRequired":false,)"
              R"("username":null})");
    EXPECT_FALSE(host.value()->operation_lock().waiting());
    EXPECT_EQ(host.value()->revision_counter().load(), 0u);
    EXPECT_EQ(host.value()->pending_counter().load(), 0u);
    EXPECT_EQ(client_vault(*host.value()), Vault{});
    // Nothing is written at load time; only the folder exists.
    EXPECT_TRUE(std::filesystem::is_empty(fx.app_dir()));
}

TEST(LoadHostState, SystemLanguageAndUsernameInTheStatusMap) {
    struct Case {
        std::uint16_t langid;
        nlohmann::json expected;
    };
    // The low ten bits of a language id name the language and the rest the region. 0x0409 and
    // 0x0809 both have 0x009 there and give "en", 0x0419 has 0x019 and gives "ru". Other languages
    // give null, not a fallback.
    const Case cases[] = {
        {0x0409, "en"}, {0x0809, "en"}, {0x0419, "ru"}, {0x0407, nullptr}, {0x0000, nullptr}};
    for (const auto& c : cases) {
        auto map = make_initial_status_map(signed_in(), c.langid);
        EXPECT_EQ(map["systemLanguage"], c.expected) << c.langid;
        EXPECT_EQ(map["username"], "anna");
        EXPECT_EQ(map.size(), 13u);
    }
}

// Reading is strict about known keys and tolerant of unknown ones at the top level, so a file with
// a newer key still loads. A known key of the wrong type fails the whole file instead of falling
// back to its default. Null is accepted for desiredConnected and rulesNotice only, the two values
// that may be absent in memory.
TEST(LoadHostState, PreferencesReadingTable) {
    struct Case {
        std::string text;
        bool accepted;
    };
    const std::string p = current_policy + R"(,"policySchema":2)";
    // Whitespace after the object is fine, but a byte order mark or a second value is not.
    // showSessionTime and showTrafficSpeed name the same setting, so having both counts as a
    // duplicate, just like filteringEnabled twice. policySchema must be the integer 2 when
    // present, so 2.0 fails. Patterns are compared without regard to case: "*.by" and "*.BY" clash
    // although their ids differ. Inside policy, an unknown key is refused.
    const Case cases[] = {
        {"{" + p + "}", true},
        {R"({"language":"ru",)" + p + "}", true},
        {R"({"desiredConnected":null,"rulesNotice":null,"newerKey":[{}],)" + p + "}", true},
        {R"({"desiredConnected":false,"rulesNotice":"x",)" + p + "}  \n", true},
        {"[]", false},
        {"", false},
        {"\xEF\xBB\xBF{" + p + "}", false},
        {"{" + p + "} {}", false},
        {R"({"policySchema":2})", false},
        {R"({"language":"EN",)" + p + "}", false},
        {R"({"language":"de",)" + p + "}", false},
        {R"({"language":7,)" + p + "}", false},
        {R"({"language":null,)" + p + "}", false},
        {R"({"pendingPromo":null,)" + p + "}", false},
        {R"({"autoConnect":null,)" + p + "}", false},
        {R"({"launchAtLogin":"true",)" + p + "}", false},
        {R"({"desiredConnected":"yes",)" + p + "}", false},
        {R"({"rulesNotice":5,)" + p + "}", false},
        {R"({"showSessionTime":true,"showTrafficSpeed":true,)" + p + "}", false},
        {R"({"filteringEnabled":true,"filteringEnabled":false,)" + p + "}", false},
        {"{" + current_policy + R"(,"policySchema":2.0})", false},
        {"{" + current_policy + R"(,"policySchema":300})", false},
        {"{" + current_policy + R"(,"policySchema":-1})", false},
        {"{" + current_policy + R"(,"policySchema":1})", false},
        {"{" + current_policy + R"(,"policySchema":3})", false},
        {"{" + current_policy + R"(,"policySchema":null})", false},
        {R"({"policy":null,"policySchema":2})", false},
        {R"({"policy":{"rules":[{"id":"be200000-0000-4000-8000-000000000004","pattern":"*.by",)"
         R"("enabled":true},{"id":"be200000-0000-4000-8000-000000000003","pattern":"*.BY",)"
         R"("enabled":true}]},"policySchema":2})",
         false},
        {R"({"policy":{"rules":[],"extra":1},"policySchema":2})", false},
    };
    for (const auto& c : cases) {
        // A new folder for each row, so that no row can load a file left by another.
        LoadFixture fx;
        fx.put("preferences.json", c.text);
        auto state = fx.load_state();
        EXPECT_EQ(state.has_value(), c.accepted) << c.text;
        if (state.is_error()) {
            EXPECT_EQ(state.error(), codes::storage_unavailable) << c.text;
        }
    }
}

TEST(LoadHostState, OlderNameAndAbsentKeysTakeDefaults) {
    LoadFixture fx;
    // The older name showSessionTime is read into show_traffic_speed. Keys that are missing here,
    // such as language, take their defaults.
    fx.put("preferences.json", R"({"showSessionTime":true,"autoConnect":false,)" + current_policy +
                                   R"(,"policySchema":2})");
    auto state = fx.load_state();
    ASSERT_TRUE(state.has_value());
    auto expected = make_default_preferences(fx.languages);
    expected.show_traffic_speed = true;
    expected.auto_connect = false;
    // The file holds one rule, equal to the first of the default list, so cutting that list to one
    // element gives the expected policy.
    expected.policy.rules.resize(1);
    EXPECT_EQ(state.value().preferences, expected);
}

TEST(LoadHostState, FileSizeAndTypeChecks) {
    std::string small = "{" + current_policy + R"(,"policySchema":2})";
    // JSON allows spaces after the value, so padding changes the size and nothing else. The size
    // must not be below small.size(), since the subtraction is unsigned.
    auto padded = [&](std::size_t size) { return small + std::string(size - small.size(), ' '); };
    {
        LoadFixture fx;
        // The limit of 64 KiB is inclusive: 65,536 bytes load and 65,537 are refused, with the
        // same content.
        fx.put("preferences.json", padded(65'536));
        EXPECT_TRUE(fx.load().has_value());
        fx.put("preferences.json", padded(65'537));
        EXPECT_EQ(fx.load().error(), codes::storage_unavailable);
    }
    {
        LoadFixture fx;
        // A directory under the file's name is an error, not a missing file that would give the
        // defaults.
        std::filesystem::create_directories(fx.file("preferences.json"));
        EXPECT_EQ(fx.load().error(), codes::storage_unavailable);
    }
    {
        // A link is refused even when it leads to a valid file.
        LoadFixture fx;
        testing::write_file(fx.root.path() / "elsewhere.json", small);
        std::filesystem::create_directories(fx.app_dir());
        std::filesystem::create_symlink(fx.root.path() / "elsewhere.json",
                                        fx.file("preferences.json"));
        EXPECT_EQ(fx.load().error(), codes::storage_unavailable);
        // Loading works once the link is gone, so the link itself was the reason for the refusal.
        std::filesystem::remove(fx.file("preferences.json"));
        ASSERT_TRUE(fx.load().has_value());

        fx.put_vault(signed_in(), fx.protection);
        // The vault is moved unchanged, so the link is the only difference from a vault that
        // opens.
        std::filesystem::rename(fx.file("credentials.bin"), fx.root.path() / "vault");
        std::filesystem::create_symlink(fx.root.path() / "vault", fx.file("credentials.bin"));
        EXPECT_EQ(fx.load().error(), codes::storage_unavailable);
    }
    {
        LoadFixture fx;
        std::filesystem::create_directories(fx.app_dir());
        // A plain blocking open of a FIFO for reading waits for a writer. None comes here, so the
        // loader has to refuse the file without waiting or the test would hang.
        ASSERT_EQ(::mkfifo(fx.file("preferences.json").c_str(), 0600), 0);
        EXPECT_EQ(fx.load().error(), codes::storage_unavailable);
    }
}

TEST(LoadHostState, SchemaZeroDropsTheStoredRulesForTheMigratedList) {
    // A file without policySchema counts as schema zero. One text has no rules and the other has
    // one of its own; both must end with the same migrated pair.
    for (const char* text : {R"({"language":"ru"})",
                             R"({"policy":{"rules":[{"id":"00000000-0000-4000-8000-000000000009",)"
                             R"("pattern":"example.org","enabled":true}]}})"}) {
        LoadFixture fx;
        fx.put("preferences.json", text);
        auto state = fx.load_state();
        ASSERT_TRUE(state.has_value()) << text;
        const auto& prefs = state.value().preferences;
        EXPECT_EQ(prefs.policy_schema, 2);
        // The notice records that the user's rules were replaced. The replacement in the next test
        // leaves it empty.
        EXPECT_EQ(prefs.rules_notice, "migrated");
        ASSERT_EQ(prefs.policy.rules.size(), 2u);
        EXPECT_EQ(prefs.policy.rules[0], (RuleInput{*Uuid::parse(migrated_rule_id), "*.by", true}));
        EXPECT_EQ(prefs.policy.rules[1],
                  (RuleInput{*Uuid::parse("be200000-0000-4000-8000-000000000003"), "*.ru", false}));
        // Pins the revision of the migrated pair, so a change to these rules or to the way a
        // revision is computed shows up here.
        EXPECT_EQ(compute_rules_revision(prefs.policy.rules),
                  "d5b871ec4f8c316564194ba40996c103e2860bac17e0954c9fe7ac097799544c");
        // The file itself stays as it was until the next save.
        EXPECT_EQ(testing::read_file(fx.file("preferences.json")), text);
    }

    LoadFixture fx;
    // Stored rules are checked even though the migration would drop them: a pattern with a space
    // fails the load.
    fx.put("preferences.json",
           R"({"policy":{"rules":[{"id":"00000000-0000-4000-8000-000000000009",)"
           R"("pattern":"bad domain","enabled":true}]}})");
    EXPECT_EQ(fx.load().error(), codes::storage_unavailable);
}

TEST(LoadHostState, TheOlderBuiltInListAtSchemaTwoBecomesTheCurrentOne) {
    LoadFixture fx;
    // The three rules of the older built-in list, with two domains taken from the deployment
    // configuration. The schema is already 2, so it is the content of the list that causes the
    // replacement.
    std::string legacy = R"({"policySchema":2,"policy":{"rules":[)";
    legacy += R"({"id":"be200000-0000-4000-8000-000000000001","pattern":"*.)" +
              std::string(deployment::legacy_marketplace_domains[0]) + R"(","enabled":true},)";
    legacy += R"({"id":"be200000-0000-4000-8000-000000000002","pattern":"*.)" +
              std::string(deployment::legacy_marketplace_domains[1]) + R"(","enabled":true},)";
    legacy += R"({"id":"be200000-0000-4000-8000-000000000003","pattern":"*.ru","enabled":true}]}})";
    fx.put("preferences.json", legacy);
    auto state = fx.load_state();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state.value().preferences.policy.rules, make_default_rules());
    EXPECT_FALSE(state.value().preferences.rules_notice.has_value());
}

TEST(LoadHostState, VaultIsOpenedOrTheLoadFails) {
    {
        LoadFixture fx;
        fx.put_vault(signed_in(), fx.protection);
        auto host = fx.load();
        ASSERT_TRUE(host.has_value());
        EXPECT_EQ(host.value()->state().status_map["username"], "anna");
        // There is no preferences file, so with default preferences a stored session is enough to
        // want a connection at start.
        EXPECT_TRUE(host.value()->state().desired_connected);
        EXPECT_EQ(client_vault(*host.value()), signed_in());
        // The layer's plain-text buffer was wiped before it was freed.
        EXPECT_EQ(fx.protection.plain_releases(), 1u);
        EXPECT_EQ(fx.protection.dirty_plain_releases(), 0u);
    }
    {
        // Another user's vault: locked out until the file goes, with the code surfaced.
        LoadFixture fx;
        FakeDataProtection other_user(2);
        fx.put_vault(signed_in(), other_user);
        EXPECT_EQ(fx.load().error(), codes::storage_unavailable);
        // The second attempt fails in the same way, so the first neither removed nor replaced the
        // vault it could not open.
        EXPECT_EQ(fx.load().error(), codes::storage_unavailable);
        std::filesystem::remove(fx.file("credentials.bin"));
        EXPECT_TRUE(fx.load().has_value());
    }
    // The first is one byte over 64 KiB. The other two carry a payload that is not a vault: an
    // empty object and text that is not JSON.
    for (const std::string& stored :
         {std::string(65'537, 'x'), std::string("FAKE\x01", 5) + std::string(11, '\0') + "{}",
          std::string("FAKE\x01", 5) + std::string(11, '\0') + "not json"}) {
        LoadFixture fx;
        fx.put("credentials.bin", stored);
        EXPECT_EQ(fx.load().error(), codes::storage_unavailable);
    }
    LoadFixture dir;
    std::filesystem::create_directories(dir.file("credentials.bin"));
    EXPECT_EQ(dir.load().error(), codes::storage_unavailable);
}

TEST(LoadHostState, StepOrderAndNothingKeptAfterAFailure) {
    {
        LoadFixture fx;
        // With no known folder set there is no place to look for files, and this too is reported
        // as storage_unavailable instead of giving a host with defaults.
        testing::FakeKnownFolders unset;
        auto context = fx.context();
        context.storage.known_folders = &unset;
        EXPECT_EQ(load_host_state(context).error(), codes::storage_unavailable);
    }
    {
        // A retry reads the files again.
        LoadFixture fx;
        fx.put("preferences.json", "{");
        EXPECT_EQ(fx.load().error(), codes::storage_unavailable);
        fx.put("preferences.json",
               R"({"language":"ru",)" + current_policy + R"(,"policySchema":2})");
        auto first = fx.load();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first.value()->state().preferences.language, "ru");
        fx.put("preferences.json",
               R"({"language":"en",)" + current_policy + R"(,"policySchema":2})");
        auto second = fx.load();
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(second.value()->state().preferences.language, "en");
        // Loading does not cache: two loads give two hosts. Both are still alive here, so
        // different addresses really mean different objects. Keeping a single host is left to the
        // caller.
        EXPECT_NE(first.value().get(), second.value().get());
    }
}

// A session is required in every case. With one, resume_after_update wins over both other
// settings; otherwise auto_connect must be on and desired_connected must not be false. An absent
// wish counts as yes: session, auto_connect and no stored wish give true, while the same row with
// a stored false gives false.
TEST(InitialDesiredConnected, StartRule) {
    struct Case {
        bool session;
        bool auto_connect;
        std::optional<bool> desired;
        bool resume;
        bool expected;
    };
    const Case cases[] = {
        {true, true, std::nullopt, false, true},   {true, true, true, false, true},
        {true, true, false, false, false},         {true, false, true, false, false},
        {true, false, std::nullopt, false, false}, {true, true, false, true, true},
        {true, false, false, true, true},          {false, true, true, true, false},
        {false, true, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        Preferences prefs;
        prefs.auto_connect = c.auto_connect;
        prefs.desired_connected = c.desired;
        prefs.resume_after_update = c.resume;
        Vault vault = c.session ? signed_in() : Vault{};
        // In the message an absent wish prints as 0, the same as a stored false.
        EXPECT_EQ(initial_desired_connected(prefs, vault), c.expected)
            << c.session << c.auto_connect << c.desired.value_or(false) << c.resume;
    }
}

// The checks run in order. Uninstalled is final. Then a username that is not text gives SignedOut,
// text access other than exactly "active" gives Access, updateRequired gives Update, unfinished
// setup gives Setup, and last the service decides between Connected and Disconnected.
TEST(RecomputePhase, Table) {
    struct Case {
        const char* map;
        bool service_connected;
        Phase before;
        Phase expected;
    };
    // Flags count only as a real true: updateRequired 1 is ignored and setupComplete "true" leaves
    // the phase at Setup. Access that is missing, null or not text gives Access unless
    // setupComplete is true, in which case it is passed over: {"username":"u"} ends in Access, but
    // adding setupComplete true without a service ends in Disconnected.
    const Case cases[] = {
        {R"({"username":null})", true, Phase::Connected, Phase::SignedOut},
        {R"({})", false, Phase::Loading, Phase::SignedOut},
        {R"({"username":5,"access":"active","setupComplete":true})", true, Phase::Connected,
         Phase::SignedOut},
        {R"({"username":"u","access":"paused"})", true, Phase::Connected, Phase::Access},
        {R"({"username":"u","access":"Active","setupComplete":true})", true, Phase::Loading,
         Phase::Access},
        {R"({"username":"u","access":"active","updateRequired":true})", false, Phase::Loading,
         Phase::Update},
        {R"({"username":"u","access":"active"})", false, Phase::Restarting, Phase::Setup},
        {R"({"username":"u","access":"active","setupComplete":"true"})", false, Phase::Loading,
         Phase::Setup},
        {R"({"username":"u","access":"active","setupComplete":true})", false, Phase::Connecting,
         Phase::Disconnected},
        {R"({"username":"u","access":"active","setupComplete":true,"updateRequired":1})", true,
         Phase::Disconnecting, Phase::Connected},
        {R"({"username":"u"})", true, Phase::Loading, Phase::Access},
        {R"({"username":"u","access":null,"setupComplete":true,"updateRequired":true})", true,
         Phase::Updating, Phase::Update},
        {R"({"username":"u","access":7,"setupComplete":true})", true, Phase::SigningIn,
         Phase::Connected},
        {R"({"username":"u","setupComplete":true})", false, Phase::Loading, Phase::Disconnected},
        {R"({"username":null})", false, Phase::Uninstalled, Phase::Uninstalled},
        {R"({"username":"u","access":"active","setupComplete":true})", true, Phase::Uninstalled,
         Phase::Uninstalled},
    };
    for (const auto& c : cases) {
        HostState state;
        state.status_map = nlohmann::json::parse(c.map);
        state.service_connected = c.service_connected;
        // The earlier phase matters only when it is Uninstalled. Transitional ones such as
        // Connecting or Restarting are replaced.
        state.phase = c.before;
        recompute_phase(state);
        // Compares the words instead of the enumerators so that a failure prints readable names.
        EXPECT_EQ(render_phase_word(state.phase), render_phase_word(c.expected)) << c.map;
    }
}

TEST(Phase, Words) {
    const char* words[] = {"loading",  "signedOut",    "signingIn",  "access",    "setup",
                           "update",   "disconnected", "connecting", "connected", "disconnecting",
                           "updating", "restarting",   "uninstalled"};
    // The array follows the enumerators' numeric order, 0 to 12. A new phase needs both a word in
    // its place and a higher bound here.
    for (int code = 0; code <= 12; ++code) {
        EXPECT_EQ(render_phase_word(static_cast<Phase>(code)), words[code]);
    }
}

TEST(PendingSignIn, ThreeIndependentTokensAndTheStartInstant) {
    testing::FakeRandom random;
    // Starts at five seconds and not zero, so that started_at below cannot match by being left at
    // its default.
    testing::FakeMonotonicClock clock(std::chrono::seconds(5));
    auto pending = make_pending_sign_in(true, random, clock);
    ASSERT_TRUE(pending.has_value());
    for (const auto* token :
         {&pending.value().state, &pending.value().verifier, &pending.value().nonce}) {
        // 32 random bytes are 256 bits, and at six bits a character that takes 43 characters
        // without padding. The alphabet checked next is the URL form of Base64, which can go into
        // a query unescaped.
        EXPECT_EQ(token->size(), 43u);
        EXPECT_EQ(token->find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
    }
    EXPECT_NE(pending.value().state, pending.value().verifier);
    EXPECT_NE(pending.value().verifier, pending.value().nonce);
    // Three tokens of 32 bytes each, so none is derived from another or cut from a shared draw.
    EXPECT_EQ(random.bytes_served(), 96u);
    EXPECT_EQ(pending.value().started_at, std::chrono::seconds(5));
    EXPECT_TRUE(pending.value().account_switch);

    random.fail_after(2);
    // A failed draw fails the whole call, so a sign-in cannot start with only some of its tokens.
    EXPECT_EQ(make_pending_sign_in(false, random, clock).error(), codes::storage_unavailable);
}

}  // namespace
}  // namespace vpn
