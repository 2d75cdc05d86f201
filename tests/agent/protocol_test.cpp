/*
 * Checks how agent requests are read from JSON text and how agent replies are written back.
 * Request cases pass raw text to read_request, so number spelling, repeated keys and trailing text
 * are tested along with the values. Command cases go the same way inside a valid envelope, while
 * the tag reader and the status builder receive ready-made json values. Replies are compared as
 * whole strings, which makes member order and null members part of the contract.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/protocol.h"
#include "base/json_writer.h"

namespace vpn::agent {
namespace {

using nlohmann::json;

constexpr std::string_view id = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(ReadRequest, ReadsTheObjectAndTheArrayForm) {
    // The spaces at both ends and command placed first show that neither outer whitespace nor
    // member order matters in the object form.
    const std::string object =
        std::string(R"( {"command":{"operation":"status"},"waitSeconds":30,)") + R"("id":")" +
        std::string(id) + R"(","version":1} )";
    auto read = read_request(object);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read.value().version, 1u);
    EXPECT_EQ(read.value().id, id);
    EXPECT_EQ(read.value().wait_seconds, 30u);
    EXPECT_EQ(read.value().command, AgentCommand{AgentCommand::Status{}});

    // The array form has no names, so position decides: version 1, id "x", waitSeconds 7, then the
    // command object.
    auto array = read_request(R"([1,"x",7,{"operation":"bypassAdd","pattern":"a.com"}])");
    ASSERT_TRUE(array.has_value());
    EXPECT_EQ(array.value().id, "x");
    EXPECT_EQ(array.value().wait_seconds, 7u);
    EXPECT_EQ(array.value().command, AgentCommand{AgentCommand::BypassAdd{"a.com"}});

    // The range ends are read; what they mean is the endpoint's to judge.
    auto edges = read_request(
        R"({"version":4294967295,"id":"","waitSeconds":18446744073709551615,"command":{"operation":"connect"}})");
    ASSERT_TRUE(edges.has_value());
    // These are the largest 32-bit and 64-bit unsigned values, so version and waitSeconds must not
    // pass through a narrower, signed or floating type.
    EXPECT_EQ(edges.value().version, 4294967295u);
    EXPECT_EQ(edges.value().wait_seconds, 18446744073709551615u);
}

TEST(ReadRequest, RefusesEveryMalformedEnvelope) {
    // This fragment is valid by itself, so an entry built with it can only be refused for
    // something in the envelope around it.
    const std::string command = R"("command":{"operation":"status"})";
    // Repeated keys are refused in the envelope and inside the command, although nlohmann's
    // ordinary parse would keep one value silently. Numbers must be written as plain unsigned
    // integers: 1.0, 1e0 and -0 fail even though their values would fit. 18446744073709551616 and
    // 4294967296 are one past the 64-bit and 32-bit limits. The array form needs exactly four
    // elements, so three and five both fail.
    const std::vector<std::string> refused = {
        "",
        "null",
        R"({"version":1,"id":"x","waitSeconds":1,)" + command + R"(,"extra":0})",
        R"({"version":1,"version":1,"id":"x","waitSeconds":1,)" + command + "}",
        R"({"version":1,"id":"x","waitSeconds":1,"command":{"operation":"status","operation":"status"}})",
        R"({"version":1,"id":"x",)" + command + "}",
        R"({"version":1,"id":"x","waitSeconds":1.0,)" + command + "}",
        R"({"version":1,"id":"x","waitSeconds":-1,)" + command + "}",
        R"({"version":1,"id":"x","waitSeconds":-0,)" + command + "}",
        R"({"version":1,"id":"x","waitSeconds":18446744073709551616,)" + command + "}",
        R"({"version":4294967296,"id":"x","waitSeconds":1,)" + command + "}",
        R"({"version":1e0,"id":"x","waitSeconds":1,)" + command + "}",
        R"({"version":1,"id":7,"waitSeconds":1,)" + command + "}",
        R"({"version":1,"id":"x","waitSeconds":1,"command":null})",
        R"({"version":1,"id":"x","waitSeconds":1,)" + command + "} x",
        R"([1,"x",1])",
        R"([1,"x",1,{"operation":"status"},0])",
        R"([1,"x",-1,{"operation":"status"}])",
    };
    for (const std::string& text : refused) {
        auto read = read_request(text);
        // The assertion stops the test before error() is read from a result that holds a value.
        ASSERT_TRUE(read.is_error()) << text;
        EXPECT_EQ(read.error(), agent_codes::invalid_request) << text;
    }
}

TEST(ReadAgentCommand, StrictAndLenientVariants) {
    struct Case {
        std::string text;
        // Without a value here, the command must be refused.
        std::optional<AgentCommand> expected;
    };
    // Strictness depends on the variant: status and connect accept members they don't know, while
    // filteringSet refuses "extra" even when enabled is valid. Field values are neither converted
    // nor tidied, so "true" as text is not a boolean and " A " keeps its spaces and capital.
    // Operation names are case-sensitive, which is why "Status" fails.
    const std::vector<Case> cases = {
        {R"({"operation":"status","verbose":true})", AgentCommand{AgentCommand::Status{}}},
        {R"({"x":[1],"operation":"connect"})", AgentCommand{AgentCommand::Connect{}}},
        {R"({"operation":"disconnect"})", AgentCommand{AgentCommand::Disconnect{}}},
        {R"({"operation":"bypassList"})", AgentCommand{AgentCommand::BypassList{}}},
        {R"({"operation":"filteringStatus"})", AgentCommand{AgentCommand::FilteringStatus{}}},
        {R"({"enabled":false,"operation":"filteringSet"})",
         AgentCommand{AgentCommand::FilteringSet{false}}},
        {R"({"operation":"bypassRemove","pattern":" A "})",
         AgentCommand{AgentCommand::BypassRemove{" A "}}},
        {R"({"operation":"operation","id":"abc"})", AgentCommand{AgentCommand::Operation{"abc"}}},
        {R"({"operation":"filteringSet","enabled":true,"extra":1})", std::nullopt},
        {R"({"operation":"filteringSet"})", std::nullopt},
        {R"({"operation":"filteringSet","enabled":"true"})", std::nullopt},
        {R"({"operation":"filteringSet","enabled":null})", std::nullopt},
        {R"({"operation":"bypassAdd","pattern":1})", std::nullopt},
        {R"({"operation":"operation"})", std::nullopt},
        {R"({"pattern":"a.com"})", std::nullopt},
        {R"({"operation":"Status"})", std::nullopt},
        {R"({"operation":7})", std::nullopt},
        {R"(["status"])", std::nullopt},
    };
    for (const Case& c : cases) {
        // The envelope around each command is valid, so a refusal must come from the command
        // itself.
        const std::string text =
            R"({"version":1,"id":"x","waitSeconds":1,"command":)" + c.text + "}";
        auto read = read_request(text);
        if (c.expected) {
            ASSERT_TRUE(read.has_value()) << c.text;
            EXPECT_EQ(read.value().command, *c.expected) << c.text;
        } else {
            EXPECT_TRUE(read.is_error()) << c.text;
        }
    }
}

TEST(ReadAgentCommandTag, NumbersTheVariantsInTagOrder) {
    for (std::size_t index = 0; index < agent_command_tags.size(); ++index) {
        // Only the operation member is supplied, so the tag must be readable without the fields
        // that a variant such as filteringSet needs.
        auto tag = read_agent_command_tag(json{{"operation", agent_command_tags[index]}});
        ASSERT_TRUE(tag.has_value());
        EXPECT_EQ(tag.value(), index);
    }
}

TEST(AgentReply, GoldenBytes) {
    // Members keep this fixed order instead of the sorted order of a default nlohmann object, and
    // absent values are written as null, not left out.
    EXPECT_EQ(
        write_agent_reply(make_agent_reply(agent_outcomes::observed, json{{"appRunning", true}})),
        R"({"schemaVersion":1,"ok":true,"operationId":null,"outcome":"observed",)"
        R"("state":{"appRunning":true},"error":null})");
    EXPECT_EQ(
        write_agent_reply(make_agent_error("busy", nullptr)),
        R"({"schemaVersion":1,"ok":false,"operationId":null,"outcome":"failed","state":null,)"
        R"("error":{"code":"busy","nextAction":"Inspect status and let the current operation finish."}})");
    // A pending operation still has ok false; the outcome and the operation id are what set it
    // apart from a failure.
    EXPECT_EQ(
        write_agent_reply(make_operation_pending_error("ID-1")),
        R"({"schemaVersion":1,"ok":false,"operationId":"ID-1","outcome":"pending","state":null,)"
        R"("error":{"code":"operation_pending","nextAction":"Query talvo operation <operationId> )"
        R"(before retrying; a timeout does not cancel the operation."}})");
    // Attaching replaces an earlier id; the Cyrillic hint is written raw.
    AgentReply attached = attach_operation_id(
        attach_operation_id(make_agent_error("login_required", json{{"appRunning", true}}), "a"),
        "b");
    // Only operationId changes on attaching: the failed outcome, the state and the error stay as
    // make_agent_error set them.
    EXPECT_EQ(write_agent_reply(attached),
              R"({"schemaVersion":1,"ok":false,"operationId":"b","outcome":"failed",)"
              R"("state":{"appRunning":true},"error":{"code":"login_required",)"
              R"("nextAction":"Sign in from Талво VPN."}})");
}

TEST(AgentNextAction, HintTable) {
    // The pending hint is the reference for both transport codes, so the three must change
    // together.
    const std::string pending(agent_next_action("operation_pending"));
    EXPECT_EQ(agent_next_action("transport_timeout"), pending);
    EXPECT_EQ(agent_next_action("transport_uncertain"), pending);
    EXPECT_EQ(agent_next_action("update_required"),
              "Update Талво VPN from Settings before connecting.");
    EXPECT_EQ(agent_next_action("app_not_running"),
              "Open Талво VPN, or run talvo connect to start it in the background.");
    // Exact whole-text matches only; everything else has the default.
    for (std::string_view code : {"not_verified", "tunnelFailed", "Busy", "busy ", ""}) {
        // "Busy" and "busy " differ from the known code "busy" only in case and a trailing space,
        // yet neither gets its hint.
        EXPECT_EQ(agent_next_action(code), "Inspect talvo doctor --json and Талво VPN Settings.")
            << code;
    }
}

TEST(BuildAgentStatusJson, CopiesListedMembersOnlyAndSortsThem) {
    const json state = {{"phase", "connected"},
                        {"language", "ru"},
                        {"revision", 9u},
                        {"error", nullptr},
                        {"deviceID", "d"},
                        {"network", {{"available", true}}},
                        {"appliedRules", json::array()},
                        {"busy", false}};
    // language and revision are dropped and appRunning is added, though the input has none. The
    // null error survives, so a member's presence decides whether it is copied, not its value.
    EXPECT_EQ(write_json_compact(build_agent_status_json(state)),
              R"({"appRunning":true,"appliedRules":[],"busy":false,"deviceID":"d","error":null,)"
              R"("network":{"available":true},"phase":"connected"})");
    // Input that is not an object has no members to copy, so only appRunning remains and no error
    // is raised.
    EXPECT_EQ(build_agent_status_json("text"), json({{"appRunning", true}}));
    EXPECT_EQ(build_agent_status_json(json::array()), json({{"appRunning", true}}));
}

}  // namespace
}  // namespace vpn::agent
