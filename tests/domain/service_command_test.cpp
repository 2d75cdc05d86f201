/*
 * Checks how service commands are written to JSON and read back. The golden table works in both
 * directions, from a command to its exact text and from that text to an equal command, while the
 * later tables cover other texts that must be accepted or refused. Reading goes through a helper
 * that parses the JSON and then builds the command, so errors from both stages arrive in one
 * result. The fixture strings also describe the objects built in code, so text and object must
 * change together.
 */
#include "domain/service_command.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_reader.h"
#include "support/integer_forms.h"

namespace vpn {
namespace {

// The keys stand in the order the serializer writes them, because the golden texts paste this
// string in and are compared exactly.
const std::string profile_json =
    R"({"deviceID":"6f1c2a9e-3b1d-4c5e-9f00-112233445566","revision":7,)"
    R"("serverPublicKey":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=","endpointAddress":"8.8.4.4",)"
    R"("endpointPort":51820,"ipv4Address":"10.64.0.2","ipv6Address":"fd7e:7461:6c76:6f01::2",)"
    R"("dnsServers":["10.64.0.1"],"mtu":1380,"leaseExpiresAt":1900000000})";
// Must stay equal to the first default rule, which start_command puts in its policy.
const std::string policy_json =
    R"({"rules":[{"id":"be200000-0000-4000-8000-000000000004","pattern":"*.by","enabled":true}]})";
// The payload is JSON carried inside a string, so its quotes are escaped here, while the matching
// SignedUpdate holds the plain text.
const std::string update_json = R"({"payload":"{\"version\":\"0.2.36\"}","signature":"c2ln"})";
const std::string private_key = "oAQYPkUMIivPAXlLLE0XAiLMZgZYZKMKZCllTfshHm4=";

Uuid id(std::string_view text) {
    return Uuid::parse(text).value();
}

// Reads the profile from the text the golden cases contain, so the object and the text cannot
// drift apart.
Profile fixture_profile() {
    auto value = read_json(profile_json, codes::invalid_response);
    return read_profile(value.value()).value();
}

// Copies the secure buffer into a plain string, which gtest can compare and print.
std::string serialize(const Command& command) {
    SecureString buffer;
    serialize_service_command(command, buffer);
    return std::string(buffer.begin(), buffer.end());
}

// A syntax error found by the parser and a malformed command found by the reader both come out as
// invalid_request.
Result<Command> read_text(std::string_view text) {
    auto value = read_json(text, codes::invalid_request);
    if (value.is_error())
        return value.error();
    return read_service_command(value.value());
}

Command start_command(bool filtering) {
    Command::Start start;
    start.profile = fixture_profile();
    start.private_key = SecureString(private_key.begin(), private_key.end());
    start.filtering_enabled = filtering;
    start.policy = PolicyInput{{make_default_rules()[0]}};
    return start;
}

TEST(ServiceCommand, GoldenTextForEveryVariantReadsBackEqual) {
    const Uuid trace = id("0a1b2c3d-4e5f-4061-8272-839495a6b7c8");
    // An absent token is written as null. The offset 18446744073709551615 is 2^64-1 and must not
    // pass through a double, which would round it to 2^64. In the confirmUpdate row the golden
    // text holds JSON escapes for a real newline and quotes, while β stays as UTF-8.
    const std::pair<Command, std::string> cases[] = {
        {Command::Status{}, R"({"operation":"status"})"},
        {Command::Diagnostics{}, R"({"operation":"diagnostics"})"},
        {Command::Stop{}, R"({"operation":"stop"})"},
        {Command::InstallUpdate{}, R"({"operation":"installUpdate"})"},
        {Command::DiagnosticsPage{std::nullopt, 0},
         R"({"operation":"diagnosticsPage","token":null,"offset":0})"},
        {Command::DiagnosticsPage{trace, 18446744073709551615ULL},
         R"({"operation":"diagnosticsPage","token":"0a1b2c3d-4e5f-4061-8272-839495a6b7c8",)"
         R"("offset":18446744073709551615})"},
        {start_command(false), R"({"operation":"start","profile":)" + profile_json +
                                   R"(,"privateKey":")" + private_key +
                                   R"(","filteringEnabled":false,"policy":)" + policy_json + "}"},
        {Command::Policy{id("6f1c2a9e-3b1d-4c5e-9f00-112233445566"), PolicyInput{}},
         R"({"operation":"policy","deviceID":"6f1c2a9e-3b1d-4c5e-9f00-112233445566",)"
         R"("policy":{"rules":[]}})"},
        {Command::PrepareUpdate{SignedUpdate{R"({"version":"0.2.36"})", "c2ln"}},
         R"({"operation":"prepareUpdate","update":)" + update_json + "}"},
        {Command::ConfirmUpdate{"0.2.35\n\"β\""},
         R"({"operation":"confirmUpdate","version":"0.2.35\n\"β\""})"},
        {Command::Traced(trace, Command::Stop{}),
         R"({"operation":"traced","traceID":"0a1b2c3d-4e5f-4061-8272-839495a6b7c8",)"
         R"("command":{"operation":"stop"}})"},
        {Command::Traced(trace, start_command(true)),
         R"({"operation":"traced","traceID":"0a1b2c3d-4e5f-4061-8272-839495a6b7c8",)"
         R"("command":{"operation":"start","profile":)" +
             profile_json + R"(,"privateKey":")" + private_key +
             R"(","filteringEnabled":true,"policy":)" + policy_json + "}}"},
    };
    // One text serves both directions: the command must produce it exactly, and reading it must
    // give an equal command.
    for (const auto& [command, golden] : cases) {
        EXPECT_EQ(serialize(command), golden) << command.operation();
        auto read = read_text(golden);
        ASSERT_TRUE(read.has_value()) << golden;
        EXPECT_TRUE(read.value() == command) << golden;
    }
}

TEST(ServiceCommand, SerialiseAppendsToTheBuffer) {
    // Content already in the buffer must survive, so the serializer may not clear it first.
    SecureString buffer = "prefix";
    serialize_service_command(Command::Stop{}, buffer);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), R"(prefix{"operation":"stop"})");
}

TEST(ServiceCommand, ReaderAcceptsTheseForms) {
    // Key order is free, and a token may be missing or null. A missing or null filteringEnabled
    // means true, which is why both start texts expect start_command(true).
    const std::pair<std::string, Command> cases[] = {
        {R"({"offset":0,"operation":"diagnosticsPage"})", Command::DiagnosticsPage{}},
        {R"({"operation":"diagnosticsPage","token":null,"offset":0})", Command::DiagnosticsPage{}},
        {R"({"operation":"diagnosticsPage","offset":5,"token":"0A1B2C3D4E5F40618272839495A6B7C8"})",
         Command::DiagnosticsPage{id("0a1b2c3d-4e5f-4061-8272-839495a6b7c8"), 5}},
        {R"({"operation":"start","profile":)" + profile_json + R"(,"privateKey":")" + private_key +
             R"(","policy":)" + policy_json + "}",
         start_command(true)},
        {R"({"operation":"start","filteringEnabled":null,"profile":)" + profile_json +
             R"(,"privateKey":")" + private_key + R"(","policy":)" + policy_json + "}",
         start_command(true)},
    };
    for (const auto& [text, expected] : cases) {
        auto read = read_text(text);
        ASSERT_TRUE(read.has_value()) << text;
        EXPECT_TRUE(read.value() == expected) << text;
    }
}

TEST(ServiceCommand, ReaderRefusals) {
    // Begins with a comma and closes the command, so a case supplies just the head while the key
    // and policy stay valid.
    const std::string start_tail =
        R"(,"privateKey":")" + private_key + R"(","policy":)" + policy_json + "}";
    // An unknown key is refused even when its value is null. An offset must be written as a plain
    // integer, so 1e3 fails although it equals 1000, and 2^64 is one past the range. The extra
    // profile key is added by cutting off the closing brace with substr. A traced command must not
    // wrap another traced one.
    const std::pair<const char*, std::string> cases[] = {
        {"no tag", R"({"offset":0})"},
        {"repeated tag", R"({"operation":"status","operation":"status"})"},
        {"tag in another case", R"({"operation":"Status"})"},
        {"unknown tag", R"({"operation":"reboot"})"},
        {"tag not a string", R"({"operation":1})"},
        {"not an object", R"(["status"])"},
        {"extra key on status", R"({"operation":"status","x":null})"},
        {"extra key on stop", R"({"operation":"stop","token":null})"},
        {"extra key on diagnostics", R"({"operation":"diagnostics","offset":0})"},
        {"extra key on installUpdate", R"({"operation":"installUpdate","update":{}})"},
        {"export version key", R"({"operation":"diagnosticsPage","offset":0,"version":"0.2.35"})"},
        {"repeated field", R"({"operation":"diagnosticsPage","offset":0,"offset":1})"},
        {"offset missing", R"({"operation":"diagnosticsPage","token":null})"},
        {"offset negative", R"({"operation":"diagnosticsPage","offset":-1})"},
        {"offset fractional", R"({"operation":"diagnosticsPage","offset":1.5})"},
        {"offset as exponent", R"({"operation":"diagnosticsPage","offset":1e3})"},
        {"offset 2^64", R"({"operation":"diagnosticsPage","offset":18446744073709551616})"},
        {"token not a UUID", R"({"operation":"diagnosticsPage","offset":0,"token":"abc"})"},
        {"filtering not a boolean",
         R"({"operation":"start","filteringEnabled":"yes","profile":)" + profile_json + start_tail},
        {"private key missing",
         R"({"operation":"start","profile":)" + profile_json + R"(,"policy":)" + policy_json + "}"},
        {"private key not a string", R"({"operation":"start","privateKey":7,"profile":)" +
                                         profile_json + R"(,"policy":)" + policy_json + "}"},
        {"profile missing", R"({"operation":"start")" + start_tail},
        {"profile with an extra key", R"({"operation":"start","profile":)" +
                                          profile_json.substr(0, profile_json.size() - 1) +
                                          R"(,"x":1})" + start_tail},
        {"device id missing", R"({"operation":"policy","policy":{"rules":[]}})"},
        {"update with a third key",
         R"({"operation":"prepareUpdate","update":{"payload":"p","signature":"s","x":1}})"},
        {"update missing signature", R"({"operation":"prepareUpdate","update":{"payload":"p"}})"},
        {"version missing", R"({"operation":"confirmUpdate"})"},
        {"version null", R"({"operation":"confirmUpdate","version":null})"},
        {"traced without command",
         R"({"operation":"traced","traceID":"0a1b2c3d-4e5f-4061-8272-839495a6b7c8"})"},
        {"traced with a bad inner command",
         R"({"operation":"traced","traceID":"0a1b2c3d-4e5f-4061-8272-839495a6b7c8",)"
         R"("command":{"operation":"stop","x":1}})"},
        {"traced inside traced",
         R"({"operation":"traced","traceID":"0a1b2c3d-4e5f-4061-8272-839495a6b7c8",)"
         R"("command":{"operation":"traced","traceID":"0a1b2c3d-4e5f-4061-8272-839495a6b7c8",)"
         R"("command":{"operation":"stop"}}})"},
    };
    for (const auto& [name, text] : cases) {
        auto read = read_text(text);
        ASSERT_TRUE(read.is_error()) << name;
        EXPECT_EQ(read.error(), codes::invalid_request) << name;
    }
}

TEST(ServiceCommand, IntegersBuiltInCodeReadByValue) {
    // A value built in code may hold a non-negative number in the signed JSON type, where parsed
    // text would give the unsigned one. The reader must go by value: as_unsigned is set when the
    // form is to be accepted, and holds the expected offset.
    for (const auto& form : testing::integer_forms()) {
        SCOPED_TRACE(form.name);
        auto command = read_service_command(
            nlohmann::json{{"operation", "diagnosticsPage"}, {"offset", form.value}});
        if (form.as_unsigned) {
            ASSERT_TRUE(command.has_value()) << command.error();
            // std::get throws if the reader built another kind of command, so the kind is checked
            // along with the offset.
            EXPECT_EQ(std::get<Command::DiagnosticsPage>(command->variant).offset,
                      *form.as_unsigned);
        } else {
            ASSERT_TRUE(command.is_error());
            EXPECT_EQ(command.error(), codes::invalid_request);
        }
    }
}

// An error in the rule list must pass through the command reader unchanged instead of turning into
// invalid_request, for start as well as for policy.
TEST(ServiceCommand, RefusedRuleListKeepsItsOwnCode) {
    std::string rules129;
    for (int i = 0; i < 129; ++i) {
        // The longest entry, with its comma and r128.example, takes 86 characters and fits the
        // buffer. Ids and hosts all differ, so the count is the one reason to refuse the list.
        char rule[120];
        std::snprintf(
            rule, sizeof rule,
            R"(%s{"id":"00000000-0000-4000-8000-%012d","pattern":"r%d.example","enabled":true})",
            i ? "," : "", i + 1, i);
        rules129 += rule;
    }
    // This head and the next leave the outer object open, which is why each case ends with one
    // more brace.
    const std::string policy_head =
        R"({"operation":"policy","deviceID":"6f1c2a9e-3b1d-4c5e-9f00-112233445566","policy":)";
    const std::string start_head = R"({"operation":"start","profile":)" + profile_json +
                                   R"(,"privateKey":")" + private_key + R"(","policy":)";
    const struct {
        const char* name;
        std::string text;
        ErrorCode code;
    } cases[] = {
        {"bad pattern",
         policy_head +
             R"({"rules":[{"id":"00000000-0000-4000-8000-000000000001","pattern":"a_b.com","enabled":true}]}})",
         codes::invalid_domain},
        {"policy not an object", policy_head + "[]}", codes::invalid_domain},
        {"129 rules in policy", policy_head + R"({"rules":[)" + rules129 + "]}}",
         codes::too_many_domains},
        {"129 rules in start", start_head + R"({"rules":[)" + rules129 + "]}}",
         codes::too_many_domains},
        {"patterns equal once normalised",
         start_head +
             R"({"rules":[{"id":"00000000-0000-4000-8000-000000000001","pattern":"a.com","enabled":true},)"
             R"({"id":"00000000-0000-4000-8000-000000000002","pattern":"A.com.","enabled":false}]}})",
         codes::duplicate_domain},
    };
    for (const auto& [name, text, code] : cases) {
        auto read = read_text(text);
        ASSERT_TRUE(read.is_error()) << name;
        EXPECT_EQ(read.error(), code) << name;
    }
}

TEST(ServiceCommand, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    std::string text;
    // Each level opens one brace, so 100,000 closing braces follow the innermost stop command and
    // the text as a whole is well-formed JSON.
    for (int i = 0; i < 100'000; ++i)
        text +=
            R"({"operation":"traced","traceID":"0a1b2c3d-4e5f-4061-8272-839495a6b7c8","command":)";
    text += R"({"operation":"stop"})" + std::string(100'000, '}');
    // Any error code will do; what matters is that the call returns instead of recursing until the
    // stack runs out.
    EXPECT_TRUE(read_text(text).is_error());
}

}  // namespace
}  // namespace vpn
