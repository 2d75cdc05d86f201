#include "host/executor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/verify.h"
#include "domain/rules.h"
#include "domain/service_reply.h"
#include "host/host_entry.h"
#include "support/cloud_host.h"

namespace vpn {
namespace {

using nlohmann::json;
using testing::CloudHost;
using testing::FakeFault;
using testing::FakeFaultKind;
using Step = testing::FaultyFileSystem::Step;

const std::string own_device = "6f1c2a9e-3b1d-4c5e-9f00-112233445566";
const std::string other_device = "0b7e3c44-9a51-4f2e-8d11-aabbccddeeff";

json rule(const std::string& id, const std::string& pattern, bool enabled = true) {
    return {{"id", id}, {"pattern", pattern}, {"enabled", enabled}};
}

const json two_rules = json::array({rule("11111111-1111-4111-8111-111111111111", "Example.COM"),
                                    rule("22222222-2222-4222-8222-222222222222", "*.test.org")});

class ExecutorTest : public ::testing::Test {
public:
    Result<void> run(const json& request) {
        auto operation = visit_host_operation(request.at("operation").get<std::string>());
        VPN_VERIFY(operation.has_value());
        return execute_host_command(rig->host(), rig->dependencies(), request, operation.value(),
                                    rig->host().revision_counter().load());
    }
    Result<void> run(std::string_view operation) {
        return run(json{{"operation", operation}});
    }

    void edit(const std::function<void(HostState&)>& change) {
        rig->with_state([&](HostState& state) {
            change(state);
            return 0;
        });
    }
    Preferences preferences() {
        return rig->with_state([](HostState& state) { return state.preferences; });
    }
    Phase phase() {
        return rig->with_state([](HostState& state) { return state.phase; });
    }
    // Connected on this computer's device; the service applied `filtering` (absent: unknown).
    void connect_state(std::optional<json> filtering) {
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
        rig->service.push_fault(
            FakeFault(FakeFaultKind::RawBody, serialize_reply(reply).dump(), 0, {}, operation));
    }
    // A root-owned install folder holding the service program and the uninstaller.
    std::filesystem::path install_folder() {
        auto root = rig->fakes.storage.root.path() / "programs";
        rig->fakes.storage.folders.set(KnownFolder::ProgramFiles, root.string());
        auto folder = root / "TalvoVPN";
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

TEST_F(ExecutorTest, PromoCodeIsStoredBeforeTheOperationRunsOrStopsIt) {
    struct Case {
        const char* name;
        json code;
        std::optional<ErrorCode> error;
        std::string stored;  // pendingPromo afterwards, starting from "OLDCODE1"
    };
    const std::vector<Case> cases = {
        {"trimmed and upper-cased", "  ab12cd3 ", std::nullopt, "AB12CD3"},
        {"empty clears", "", std::nullopt, ""},
        {"Unicode white space only clears", "\u00a0\u2003 \t", std::nullopt, ""},
        {"no-break spaces are trimmed", "\u00a0abc-_12\u00a0", std::nullopt, "ABC-_12"},
        {"three characters", "abc", codes::promo_format, "OLDCODE1"},
        {"65 characters", std::string(65, 'A'), codes::promo_format, "OLDCODE1"},
        {"64 characters", std::string(64, 'a'), std::nullopt, std::string(64, 'A')},
        {"a dot", "AB.CDEF", codes::promo_format, "OLDCODE1"},
        {"non-ASCII letter", "\xc3\xa9" "ABCDEF", codes::promo_format, "OLDCODE1"},
        {"a number is ignored", 123456, std::nullopt, "OLDCODE1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        edit([](HostState& state) {
            state.preferences.pending_promo = "OLDCODE1";
            state.preferences.rules_notice = "migrated";
        });
        auto result = run(json{{"operation", "dismissRulesNotice"}, {"promoCode", c.code}});
        EXPECT_EQ(result.is_error() ? std::optional(result.error()) : std::nullopt, c.error);
        EXPECT_EQ(preferences().pending_promo, c.stored);
        // The operation ran only when the code was acceptable.
        EXPECT_EQ(preferences().rules_notice.has_value(), c.error.has_value());
        if (!c.error) {
            EXPECT_EQ(rig->stored_preferences()->pending_promo, c.stored);
        }
    }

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
        bool saved;                 // the change reached memory and disk
        const char* service_sees;   // "", "policy" or "start"
    };
    auto rules_request = [](json extra = json::object()) {
        json request{{"operation", "rules"}, {"rules", two_rules}};
        request.update(extra);
        return request;
    };
    auto filtering_request = [](bool on) {
        return json{{"operation", "filtering"}, {"filteringEnabled", on}};
    };
    const std::vector<Case> cases = {
        {"disconnected: saved, no exchange", Phase::Disconnected, {}, rules_request(), {}, true,
         ""},
        {"revision null reads as absent", Phase::Disconnected, {},
         rules_request({{"expectedRulesRevision", nullptr}}), {}, true, ""},
        {"revision differs", Phase::Disconnected, {},
         rules_request({{"expectedRulesRevision", "0"}}), codes::state_changed, false, ""},
        {"revision not a string", Phase::Disconnected, {},
         rules_request({{"expectedRulesRevision", 5}}), codes::state_changed, false, ""},
        {"rules missing", Phase::Disconnected, {}, json{{"operation", "rules"}},
         codes::invalid_domain, false, ""},
        {"rules malformed", Phase::Disconnected, {}, json{{"operation", "rules"}, {"rules", "x"}},
         codes::invalid_domain, false, ""},
        {"filtering not a boolean", Phase::Disconnected, {},
         json{{"operation", "filtering"}, {"filteringEnabled", "no"}}, codes::invalid_request,
         false, ""},
        {"connecting is busy", Phase::Connecting, {}, rules_request(), codes::busy, false, ""},
        {"connected: policy", Phase::Connected, true, rules_request(), {}, true, "policy"},
        {"connected, applied absent, filtering off: reconnect", Phase::Connected, {},
         filtering_request(false), {}, true, "start"},
        {"connected, applied absent, filtering on: policy", Phase::Connected, {},
         filtering_request(true), {}, true, "policy"},
        {"connected, applied not a boolean counts as on", Phase::Connected, "x",
         filtering_request(false), {}, true, "start"},
        {"connected, applied off, filtering on: reconnect", Phase::Connected, false,
         filtering_request(true), {}, true, "start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig = std::make_unique<CloudHost>();
        edit([&](HostState& state) { state.phase = c.phase; });
        if (c.phase == Phase::Connected) {
            connect_state(c.applied_filtering);
        }
        const Preferences before = preferences();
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
        EXPECT_EQ(rig->service_commands("policy").size(), seen == "policy" ? 1u : 0u);
        EXPECT_EQ(rig->service_commands("start").empty(), seen != "start");
        if (seen == "policy" && result.has_value()) {
            EXPECT_EQ(rig->with_state([](HostState& s) { return s.status_map["appliedRules"]; }),
                      convert_rules_to_json(effective_policy(after).rules));
        }
    }
}

}  // namespace
}  // namespace vpn
