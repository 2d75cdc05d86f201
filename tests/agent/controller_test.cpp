/*
 * Checks execute_agent_command against a scripted host: it reads the state, decides whether a
 * change is needed and allowed, sends at most one change, and then judges the answer or watches
 * later states. The order of scripted answers is the order of bridge calls: state reads first,
 * then the change's answer, then further reads, with the last answer repeating. Pauses move a fake
 * clock, which makes their count exact. The later tests cover helpers alone: the rules revision,
 * domain patterns, verification, error names and the forwarding bridge.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/controller.h"
#include "agent_fakes.h"
#include "base/sha256.h"
#include "domain/rules.h"

namespace vpn::agent {
namespace {

using nlohmann::json;
using testing::app_state;
using testing::connected_state;
using testing::ControllerFixture;
using testing::network_down;
using testing::network_up;
using testing::with;

// "applied", "unchanged", ... for a success; the error code for a failure.
std::string verdict(const AgentReply& reply) {
    // Also checks the two halves of a reply against each other, so a success that carries an
    // error, or a failure that lacks one, fails the test.
    if (reply.ok) {
        EXPECT_FALSE(reply.error.has_value());
        return reply.outcome;
    }
    EXPECT_TRUE(reply.error.has_value());
    return reply.error ? reply.error->code : std::string();
}

const AgentCommand status{AgentCommand::Status{}};
const AgentCommand connect{AgentCommand::Connect{}};
const AgentCommand disconnect{AgentCommand::Disconnect{}};

AgentCommand filtering(bool enabled) {
    return AgentCommand{AgentCommand::FilteringSet{enabled}};
}
AgentCommand add(std::string pattern) {
    return AgentCommand{AgentCommand::BypassAdd{std::move(pattern)}};
}
AgentCommand remove(std::string pattern) {
    return AgentCommand{AgentCommand::BypassRemove{std::move(pattern)}};
}

// Takes the id as plain text, so a test can use ids such as x or AbÉ that are no UUID.
json rule(std::string_view id, std::string_view pattern, bool enabled) {
    return {{"id", id}, {"pattern", pattern}, {"enabled", enabled}};
}

TEST(ExecuteAgentCommand, ReadCommandsObserveOneFreshState) {
    for (const AgentCommand& command : {status, AgentCommand{AgentCommand::BypassList{}},
                                        AgentCommand{AgentCommand::FilteringStatus{}}}) {
        ControllerFixture f;
        // The host's state has a language member that the expected status is built without, so the
        // reply must come out the same as if it were absent. Being busy does not stop a read.
        f.host.answer(with(app_state(), {{"busy", true}, {"language", "en"}}));
        AgentReply reply = f.run(command);
        EXPECT_EQ(verdict(reply), "observed");
        EXPECT_EQ(reply.state, build_agent_status_json(with(app_state(), {{"busy", true}})));
        EXPECT_EQ(f.host.requests(), (std::vector<json>{json{{"operation", "status"}}}));
    }
}

TEST(ExecuteAgentCommand, AFailedStateReadIsTheAnswerWithoutState) {
    ControllerFixture f;
    f.host.answer(codes::storage_unavailable);
    AgentReply reply = f.run(connect);
    EXPECT_EQ(verdict(reply), "storageUnavailable");
    EXPECT_TRUE(reply.state.is_null());
}

TEST(ExecuteAgentCommand, ConnectPreconditions) {
    struct Case {
        const char* name;
        json state;
        const char* expected;
    };
    // with() applies a JSON merge patch, in which null removes a member. The row with
    // setupComplete set to null therefore tests a missing flag, and the text "true" in the next
    // row a flag of the wrong type; both count as not set up.
    const std::vector<Case> cases = {
        {"verified and wanted", connected_state(), "unchanged"},
        {"signed out", with(app_state(), {{"phase", "signedOut"}}), "login_required"},
        {"update", with(app_state(), {{"updateRequired", true}}), "update_required"},
        {"remote update", with(app_state(), {{"remoteUpdateRequired", true}}), "update_required"},
        {"setup missing", with(app_state(), {{"setupComplete", nullptr}}), "setup_required"},
        {"setup not a boolean", with(app_state(), {{"setupComplete", "true"}}), "setup_required"},
        // Verified but not wanted: the connect is sent, and its answer is watched.
        {"up but not wanted", with(connected_state(), {{"desiredConnected", false}}), "applied"},
    };
    for (const Case& c : cases) {
        ControllerFixture f;
        f.host.answer(c.state);
        // Used just when the connect is sent; a refused or unchanged command leaves it unread.
        f.host.answer(connected_state());
        AgentReply reply = f.run(connect);
        EXPECT_EQ(verdict(reply), c.expected) << c.name;
        const bool sent = std::string(c.expected) == "applied";
        EXPECT_EQ(f.host.changes().size(), sent ? 1u : 0u) << c.name;
        if (!sent) {
            EXPECT_EQ(reply.state, build_agent_status_json(c.state)) << c.name;
        }
    }
}

TEST(ExecuteAgentCommand, OnlyConnectWaitsForTheAppToSettle) {
    {
        // Loading throughout: busy after 60 pauses of 250 ms.
        ControllerFixture f;
        const auto start = f.clock.peek();
        f.host.answer(with(app_state(), {{"phase", "loading"}}));
        EXPECT_EQ(verdict(f.run(connect)), "busy");
        EXPECT_EQ(f.pauses.load(), 60u);
        EXPECT_EQ(f.clock.peek() - start, std::chrono::seconds(15));
        EXPECT_TRUE(f.host.changes().empty());
    }
    {
        // Ready after three pauses: the connect goes on at once.
        ControllerFixture f;
        // Four state reads, with a pause after each of the first three, then the connect's own
        // answer. That answer is already verified, so no pause follows.
        f.host.answer_all({with(app_state(), {{"busy", true}}),
                           with(app_state(), {{"phase", "loading"}}),
                           with(app_state(), {{"busy", true}}), app_state(), connected_state()});
        EXPECT_EQ(verdict(f.run(connect)), "applied");
        EXPECT_EQ(f.pauses.load(), 3u);
        EXPECT_EQ(f.host.changes(), (std::vector<json>{json{{"operation", "connect"}}}));
    }
    // These answer busy at the first read, without a pause and with the busy state in the reply.
    for (const AgentCommand& command :
         {disconnect, filtering(false), add("a.com"), remove("a.com")}) {
        ControllerFixture f;
        f.host.answer(with(app_state(), {{"busy", true}}));
        AgentReply reply = f.run(command);
        EXPECT_EQ(verdict(reply), "busy") << command.tag();
        EXPECT_EQ(f.pauses.load(), 0u);
        EXPECT_TRUE(f.host.changes().empty());
        EXPECT_EQ(reply.state["busy"], true);
    }
}

TEST(ExecuteAgentCommand, TunnelWatch) {
    struct Case {
        const char* name;
        AgentCommand command;
        std::vector<json> after_change;  // the change's answer, then each later read
        const char* expected;
        // Pauses equal the reads made after the change's answer: in the first row the answer and
        // the first read are still connecting and the second read is connected, hence 2.
        std::size_t pauses;
    };
    const json connecting =
        with(app_state(), {{"phase", "connecting"}, {"desiredConnected", true}});
    // The watch ends with state_changed when desiredConnected stops matching the command. An error
    // in the network part ends it too and is passed on unmapped, while an error in the state
    // itself goes through the agent's names, so signInRequired comes out as login_required. A
    // disconnect is done once a reachable service shows the tunnel down; the row with available
    // false proves nothing yet and takes one more read.
    const std::vector<Case> cases = {
        {"connected on the second read",
         connect,
         {connecting, connecting, connected_state()},
         "applied",
         2},
        {"the wish moved",
         connect,
         {connecting, with(connecting, {{"desiredConnected", false}})},
         "state_changed",
         1},
        // The service's code reaches the agent as it is, even a host word.
        {"service failed",
         connect,
         {with(connecting, {{"network", with(network_down(), {{"error", "stateChanged"}})}})},
         "stateChanged",
         0},
        {"a later state's error is mapped",
         connect,
         {connecting, with(connecting, {{"error", "signInRequired"}})},
         "login_required",
         1},
        {"never verified", connect, {connecting}, "not_verified", 240},
        {"already down", disconnect, {app_state()}, "applied", 0},
        {"idle counts as down",
         disconnect,
         {with(app_state(), {{"network", with(network_down(), {{"phase", "idle"}})}})},
         "applied",
         0},
        {"down only when the service is reachable",
         disconnect,
         {with(app_state(), {{"network", with(network_down(), {{"available", false}})}}),
          app_state()},
         "applied",
         1},
        {"disconnect the user undid",
         disconnect,
         {with(connected_state(), {{"desiredConnected", true}})},
         "state_changed",
         0},
    };
    for (const Case& c : cases) {
        ControllerFixture f;
        // The tunnel is up in the first read, and the wish is set against the command: false
        // before connect, true before disconnect. A connect with the wish already true would
        // answer unchanged and send nothing.
        f.host.answer(
            with(connected_state(), {{"desiredConnected", c.command == connect ? false : true}}));
        f.host.answer_all(c.after_change);
        const auto start = f.clock.peek();
        AgentReply reply = f.run(c.command);
        EXPECT_EQ(verdict(reply), c.expected) << c.name;
        EXPECT_EQ(f.pauses.load(), c.pauses) << c.name;
        EXPECT_EQ(f.host.changes().size(), 1u) << c.name;
        if (std::string(c.expected) == "not_verified") {
            // 240 pauses of 250 ms make 60 s; the reply then holds the last state seen.
            EXPECT_EQ(f.clock.peek() - start, std::chrono::seconds(60));
            EXPECT_EQ(reply.state, build_agent_status_json(connecting));
        }
    }
}

TEST(ExecuteAgentCommand, TheChangeAnswer) {
    struct Case {
        const char* name;
        Result<json> answer;
        const char* expected;
        bool state_before;  // the reply carries the state read before the change
    };
    // Waiting rules outrank the error's own name: stateChanged alone would map to state_changed,
    // but with rulesPending set it comes out as rules_pending.
    const std::vector<Case> cases = {
        // A refused request passes the host's code through with the earlier state.
        {"refused", Result<json>(codes::busy), "busy", true},
        {"state error mapped", with(app_state(), {{"error", "approvalRequired"}}), "setup_required",
         false},
        {"state error kept", with(app_state(), {{"error", "tunnelFailed"}}), "tunnelFailed", false},
        {"error with rules waiting",
         with(app_state(), {{"error", "stateChanged"}, {"rulesPending", true}}), "rules_pending",
         false},
    };
    for (const Case& c : cases) {
        ControllerFixture f;
        // The earlier state has revision 11 while the answers keep the 4 of app_state, so the two
        // inputs differ even where the rest is equal.
        const json before = with(app_state(), {{"revision", 11u}});
        f.host.answer(before);
        f.host.answer(c.answer);
        AgentReply reply = f.run(connect);
        EXPECT_EQ(verdict(reply), c.expected) << c.name;
        // The conditional calls answer.value() for the rows that hold a state; the refused row
        // holds an error and takes the other branch.
        EXPECT_EQ(reply.state, build_agent_status_json(c.state_before ? before : c.answer.value()))
            << c.name;
    }
}

TEST(ExecuteAgentCommand, Filtering) {
    const json rules = json::array({rule("BE200000-0000-4000-8000-000000000004", "*.by", true)});
    struct Case {
        const char* name;
        json before;
        bool enabled;
        std::vector<json> after_change;
        const char* expected;
        bool sent;
    };
    // up has the tunnel verified, where the change must be seen at the service; down has it off,
    // where a stored change is enough and the outcome is saved.
    const json up = with(connected_state(), {{"rules", rules}});
    const json down = with(app_state(), {{"rules", rules}});
    // A change is sent for a new value, and also for the same value while rulesPending is set.
    // After it, filteringEnabled must show the requested value, else the verdict is state_changed,
    // and applied needs appliedFilteringEnabled to follow. The network may drop meanwhile as long
    // as desiredConnected stays true: that row goes on to applied, while the one that also clears
    // the wish ends as state_changed.
    const std::vector<Case> cases = {
        {"same value", up, true, {}, "unchanged", false},
        {"same value, rules waiting",
         with(up, {{"rulesPending", true}}),
         true,
         {up},
         "applied",
         true},
        {"not a boolean",
         with(up, {{"filteringEnabled", "on"}}),
         false,
         {},
         "invalid_response",
         false},
        {"update needed",
         with(up, {{"updateRequired", true}}),
         false,
         {},
         "update_required",
         false},
        {"rules not a list", with(up, {{"rules", nullptr}}), false, {}, "invalid_response", false},
        {"tunnel down", down, false, {with(down, {{"filteringEnabled", false}})}, "saved", true},
        {"applied on reconnect",
         up,
         false,
         {with(up, {{"filteringEnabled", false}, {"network", network_down()}}),
          with(up, {{"filteringEnabled", false}, {"appliedFilteringEnabled", false}})},
         "applied",
         true},
        {"someone switched it back", up, false, {up}, "state_changed", true},
        {"service error mapped",
         up,
         false,
         {with(up, {{"filteringEnabled", false},
                    {"network", with(network_up(), {{"error", "approvalRequired"}})}})},
         "setup_required",
         true},
        {"tunnel taken down",
         up,
         false,
         {with(up, {{"filteringEnabled", false},
                    {"desiredConnected", false},
                    {"network", network_down()}})},
         "state_changed",
         true},
        {"never applied",
         up,
         false,
         {with(up, {{"filteringEnabled", false}})},
         "not_verified",
         true},
    };
    for (const Case& c : cases) {
        ControllerFixture f;
        f.host.answer(c.before);
        f.host.answer_all(c.after_change);
        EXPECT_EQ(verdict(f.run(filtering(c.enabled))), c.expected) << c.name;
        const std::vector<json> changes = f.host.changes();
        ASSERT_EQ(changes.size(), c.sent ? 1u : 0u) << c.name;
        if (c.sent) {
            // The request carries the revision of the rules that were read, so the host can tell
            // when they have moved since.
            EXPECT_EQ(changes[0],
                      (json{{"operation", "filtering"},
                            {"filteringEnabled", c.enabled},
                            {"expectedRulesRevision", compute_rules_revision_from_json(rules)}}))
                << c.name;
        }
    }
}

TEST(ExecuteAgentCommand, BypassChanges) {
    const json kept = rule("be200000-0000-4000-8000-000000000004", "*.by", true);
    json disabled = rule("be200000-0000-4000-8000-000000000003", "*.ru", false);
    // A member the controller has no use for; it must come back unchanged in the sent rules.
    disabled["note"] = "left as it was";
    // The list holds *.by twice, enabled and then disabled, with different ids. Adding *.by still
    // counts as unchanged, and removing it must take both.
    const json rules =
        json::array({kept, disabled, rule("11111111-1111-4111-8111-111111111111", "*.by", false)});
    const json up = with(connected_state(), {{"rules", rules}});

    {
        // A new pattern: a fresh lower-case id, applied on a verified tunnel with filtering on.
        ControllerFixture f;
        f.host.answer(up);
        json after = up;
        // The host's answer uses the id x, not the one sent, and the verdict is still applied.
        after["rules"].push_back(rule("x", "example.com", true));
        f.host.answer(after);
        EXPECT_EQ(verdict(f.run(add("  HTTPS://Example.COM:8443/path?q=1 "))), "applied");
        const json sent = f.host.changes().at(0);
        EXPECT_EQ(sent["operation"], "rules");
        EXPECT_EQ(sent["expectedRulesRevision"], compute_rules_revision_from_json(rules));
        ASSERT_EQ(sent["rules"].size(), 4u);
        const json& added = sent["rules"][3];
        EXPECT_EQ(added["pattern"], "example.com");
        EXPECT_EQ(added["enabled"], true);
        const std::string id = added["id"].get<std::string>();
        ASSERT_TRUE(Uuid::parse(id).has_value());
        EXPECT_EQ(id, Uuid::parse(id)->to_string());
    }
    {
        // An existing disabled rule is enabled in place; every other member stays.
        ControllerFixture f;
        f.host.answer(up);
        // This answer has the tunnel down, so the change is saved and not applied. The pattern
        // *.RU. is lower-cased and loses its last dot, which makes it match the *.ru rule at index
        // 1.
        f.host.answer(with(app_state(), {{"rules", rules}}));
        EXPECT_EQ(verdict(f.run(add("*.RU."))), "saved");
        json expected = rules;
        expected[1]["enabled"] = true;
        EXPECT_EQ(f.host.changes().at(0)["rules"], expected);
    }
    {
        // Every rule with the pattern goes.
        ControllerFixture f;
        f.host.answer(up);
        // The scripted answer keeps the old list, so what went is checked in the sent request,
        // where the single rule left is *.ru with its note.
        f.host.answer(up);
        EXPECT_EQ(verdict(f.run(remove("*.by"))), "applied");
        EXPECT_EQ(f.host.changes().at(0)["rules"], json::array({disabled}));
    }

    struct Case {
        const char* name;
        json before;
        AgentCommand command;
        std::vector<json> after_change;
        const char* expected;
    };
    // The applied verdict needs a verified tunnel with filteringEnabled and
    // appliedFilteringEnabled both true; with either one off the change is just saved.
    // rulesPending forces a send even when the pattern is there, and if it is still set in the
    // answer the verdict is rules_pending.
    const std::vector<Case> cases = {
        {"already there", up, add("*.by"), {}, "unchanged"},
        {"nothing to remove", up, remove("a.com"), {}, "unchanged"},
        {"already there, rules waiting",
         with(up, {{"rulesPending", true}}),
         add("*.by"),
         {up},
         "applied"},
        {"bad pattern", up, add("a*b.com"), {}, "invalid_domain"},
        {"rules not a list", with(up, {{"rules", "x"}}), add("a.com"), {}, "invalid_response"},
        {"waiting after the change",
         up,
         add("a.com"),
         {with(up, {{"rulesPending", true}})},
         "rules_pending"},
        {"revision moved",
         up,
         add("a.com"),
         {with(up, {{"error", "stateChanged"}})},
         "state_changed"},
        {"filtering off", up, add("a.com"), {with(up, {{"filteringEnabled", false}})}, "saved"},
        {"service filtering off",
         up,
         add("a.com"),
         {with(up, {{"appliedFilteringEnabled", false}})},
         "saved"},
    };
    for (const Case& c : cases) {
        ControllerFixture f;
        f.host.answer(c.before);
        f.host.answer_all(c.after_change);
        EXPECT_EQ(verdict(f.run(c.command)), c.expected) << c.name;
        EXPECT_EQ(f.host.changes().size(), c.after_change.empty() ? 0u : 1u) << c.name;
        // In these rows a bypass command is judged by the change's own answer, with no watching
        // afterwards.
        EXPECT_EQ(f.pauses.load(), 0u) << c.name;
    }
}

TEST(ExecuteAgentCommand, AtMost128Rules) {
    json rules = json::array();
    // 127 rules leave room for one: the first add makes 128 and passes, the next would make 129
    // and is refused before a change is sent. One answer is scripted for the first fixture, so it
    // serves both as the state read and as the change's answer.
    for (int i = 0; i < 127; ++i) {
        rules.push_back(rule("id", "d" + std::to_string(i) + ".com", true));
    }
    ControllerFixture f;
    f.host.answer(with(app_state(), {{"rules", rules}}));
    EXPECT_EQ(verdict(f.run(add("last.com"))), "saved");

    rules.push_back(rule("id", "last.com", true));
    ControllerFixture full;
    full.host.answer(with(app_state(), {{"rules", rules}}));
    AgentReply reply = full.run(add("one-more.com"));
    EXPECT_EQ(verdict(reply), "too_many_domains");
    EXPECT_EQ(reply.state["rules"].size(), 128u);
    EXPECT_TRUE(full.host.changes().empty());
}

TEST(ComputeRulesRevisionFromJson, MatchesTheHostsRevision) {
    // Every well-formed list gives what the host computes over the same rules.
    const std::vector<RuleInput> defaults = make_default_rules();
    EXPECT_EQ(compute_rules_revision_from_json(convert_rules_to_json(defaults)),
              "44d9430d3fab30a2a34cbe9a21c920d1a25f1a6de3705e95605db8a67eead13a");
    EXPECT_EQ(compute_rules_revision_from_json(json::array()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const json migrated =
        json::array({rule("BE100000-0000-4000-8000-000000000001", "*.by", true),
                     rule("be200000-0000-4000-8000-000000000003", "*.ru", false)});
    EXPECT_EQ(compute_rules_revision_from_json(migrated),
              "d5b871ec4f8c316564194ba40996c103e2860bac17e0954c9fe7ac097799544c");

    // Only ASCII letters of the id are lowered; a missing or odd flag counts as 0; anything that
    // is not an object is an empty line.
    EXPECT_EQ(compute_rules_revision_from_json(json::array({rule("AbÉ", "X.com", true)})),
              sha256_hex("abÉ|X.com|1\n"));
    EXPECT_EQ(compute_rules_revision_from_json(json::array({{{"id", "a"}, {"pattern", "p"}}})),
              sha256_hex("a|p|0\n"));
    // The numeric id counts as empty and the number 1 is not a boolean, which gives |p|0; the text
    // and the null give ||0 each.
    EXPECT_EQ(compute_rules_revision_from_json(
                  json::array({{{"id", 5}, {"pattern", "p"}, {"enabled", 1}}, "text", nullptr})),
              sha256_hex("|p|0\n||0\n||0\n"));
}

TEST(NormalizeAgentDomainPattern, Table) {
    // Scheme, port, path, query and fragment fall away when http or https is given; the bare
    // example.com/path below is refused. Trailing dots, upper case and Unicode blanks at the ends
    // are normalized, and bücher.de becomes its punycode form. The longest entry has labels of 63,
    // 63, 63 and 61 plus three dots, 253 characters, the longest name DNS text allows.
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {"example.com", "example.com"},
        {"  HTTPS://Sub.Example.COM:8443/a/b?q=1#f ", "sub.example.com"},
        {"http://example.com", "example.com"},
        {"*.Example.COM.", "*.example.com"},
        {"example.com...", "example.com"},
        {"\xC2\xA0"
         "example.com\xC2\xA0",
         "example.com"},
        {"bücher.de", "xn--bcher-kva.de"},
        {"ab--cd.com", "ab--cd.com"},
        {"localhost", "localhost"},
        {std::string(63, 'a') + ".com", std::string(63, 'a') + ".com"},
        {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
             std::string(61, 'd'),
         std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
             std::string(61, 'd')},
    };
    for (const auto& [pattern, expected] : accepted) {
        auto normalized = normalize_agent_domain_pattern(pattern);
        ASSERT_TRUE(normalized.has_value()) << pattern;
        EXPECT_EQ(normalized.value(), expected) << pattern;
    }
    // An empty label inside the name, as in a..com, is refused although trailing dots are accepted
    // above. A 64-character label is one over the DNS limit, and the wildcard is taken once, as
    // the whole first label, with a name after it. User names, passwords and bracketed IP
    // addresses are refused even behind an http or https scheme.
    const std::vector<std::string> refused = {
        "",
        "   ",
        "a*b.com",
        "*.*.com",
        "example.com/path",
        "ftp://example.com",
        "https://user@example.com",
        "https://:pw@example.com",
        "-a.com",
        "a-.com",
        "a..com",
        std::string(64, 'a') + ".com",
        "*.",
        "a b.com",
        "a\\b.com",
        "a\tb.com",
        "a\xC2\x85"
        "b.com",  // C1 control
        "a\x7F"
        "b.com",
        "a_b.com",
        "a:b",
        "a@b.com",
        "[::1]",
        "http://[::1]/",
        "a%2eb.com",
        "\xFF.com",
        std::string(4097, 'a'),
        // Four good labels, 255 characters in all.
        std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
            std::string(63, 'd'),
    };
    for (const std::string& pattern : refused) {
        auto normalized = normalize_agent_domain_pattern(pattern);
        // The value() in the message is reached when the assertion fails, that is when there is a
        // value to print.
        ASSERT_TRUE(normalized.is_error()) << pattern << " gave " << normalized.value();
        EXPECT_EQ(normalized.error(), agent_codes::invalid_domain);
    }
}

TEST(IsRequestedStateReached, NeedsTheServiceToShowThisDevice) {
    // Both sides must agree: the service has to be available and its deviceID has to equal the
    // app's. A missing id on either side is no match, and input that is not an object gives false.
    EXPECT_TRUE(is_requested_state_reached(connected_state()));
    EXPECT_FALSE(is_requested_state_reached(
        with(connected_state(), {{"network", with(network_up(), {{"available", false}})}})));
    EXPECT_FALSE(is_requested_state_reached(
        with(connected_state(), {{"network", with(network_up(), {{"deviceID", "other"}})}})));
    json no_device = connected_state();
    no_device["network"].erase("deviceID");
    EXPECT_FALSE(is_requested_state_reached(no_device));
    // The null patch removes the app's own deviceID, leaving the service's id with nothing to
    // match.
    EXPECT_FALSE(is_requested_state_reached(with(connected_state(), {{"deviceID", nullptr}})));
    EXPECT_FALSE(is_requested_state_reached("connected"));
}

TEST(MapHostErrorToAgentCode, ThreeNamesOnly) {
    EXPECT_EQ(map_host_error_to_agent_code("stateChanged"), "state_changed");
    EXPECT_EQ(map_host_error_to_agent_code("signInRequired"), "login_required");
    EXPECT_EQ(map_host_error_to_agent_code("approvalRequired"), "setup_required");
    // The comparison is case-sensitive, and a name that is not one of the three comes back
    // unchanged.
    EXPECT_EQ(map_host_error_to_agent_code("StateChanged"), "StateChanged");
    EXPECT_EQ(map_host_error_to_agent_code("tunnelFailed"), "tunnelFailed");
}

TEST(ForwardAgentRequestToHost, PublishesChangesWithoutTheServicesView) {
    std::vector<json> published;
    std::vector<json> ran;
    std::size_t helper_queries = 0;
    AgentHostFunctions functions;
    // The answer here has no network member; the bridge adds one from query_helper_status for the
    // caller, after the state has gone to publish_state without it. Rules is made to fail so that
    // the refusal path can be seen.
    functions.run_host_operation = [&](const json& request) -> Result<json> {
        ran.push_back(request);
        if (request["operation"] == "rules") {
            return codes::busy;
        }
        return json{{"phase", "connected"}, {"revision", 3u}};
    };
    functions.publish_state = [&](const json& state) { published.push_back(state); };
    functions.query_helper_status = [&] {
        ++helper_queries;
        return json{{"available", false}, {"connected", false}, {"error", "serviceUnavailable"}};
    };
    AgentHostBridge bridge = box_agent_host_request(functions);

    auto status_read = call_agent_host_bridge(bridge, json{{"operation", "status"}});
    ASSERT_TRUE(status_read.has_value());
    EXPECT_EQ(status_read.value()["network"]["error"], "serviceUnavailable");
    // A status read changes nothing, so it is not published.
    EXPECT_TRUE(published.empty());

    auto connected = call_agent_host_bridge(bridge, json{{"operation", "connect"}});
    ASSERT_TRUE(connected.has_value());
    EXPECT_TRUE(connected.value().contains("network"));
    EXPECT_EQ(published, (std::vector<json>{{{"phase", "connected"}, {"revision", 3u}}}));

    // A refusal is passed on as it is: nothing published, the service not asked.
    auto refused = call_agent_host_bridge(bridge, json{{"operation", "rules"}});
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error(), codes::busy);
    EXPECT_EQ(published.size(), 1u);
    // Two queries for three operations: the status read and the connect account for them, while
    // the host function itself ran three times.
    EXPECT_EQ(helper_queries, 2u);
    EXPECT_EQ(ran.size(), 3u);
}

}  // namespace
}  // namespace vpn::agent
