/*
 * Pins down how strictly words and numbers from a reply are matched before the rest of the program
 * uses them. Error and access words must agree to the letter, and an error word that is not
 * recognised becomes invalid_response. The device and account checks both compare the reply's
 * subject with the expected user, then go on to the id or the access word. The last test covers
 * the clock conversion, where times before 1970 give zero. Most checks are tables in which a near
 * miss stands beside the accepted form.
 */
#include <gtest/gtest.h>

#include <string>

#include "domain/api_checks.h"
#include "domain/error_codes.h"
#include "support/fake_clock.h"

namespace vpn {
namespace {

using nlohmann::json;

TEST(NormalizeErrorCode, KnownCodesMapToTheirOwnStaticConstant) {
    // Snake case and camel case both occur here, and each word must come back in exactly the
    // spelling it came in.
    const char* known[] = {"paused",
                           "expired",
                           "suspended",
                           "invite_required",
                           "forbidden",
                           "not_found",
                           "signInRequired",
                           "promo_format",
                           "promo_invalid",
                           "promo_expired",
                           "promo_disabled",
                           "promo_exhausted",
                           "promo_not_eligible",
                           "promo_unlimited_access",
                           "promo_already_redeemed",
                           "device_limit",
                           "device_revoked",
                           "node_unavailable",
                           "capacity",
                           "rate_limited",
                           "conflict",
                           "unavailable",
                           "invalid_request",
                           "invalid_response",
                           "busy",
                           "invalid_domain",
                           "duplicate_domain",
                           "too_many_domains",
                           "updateFailed",
                           "updateInvalid",
                           "updateRolledBack",
                           "updateRequired",
                           "routingFailed",
                           "dnsUnavailable",
                           "conflictingNetwork",
                           "networkUnavailable",
                           "serviceUnavailable",
                           "storageUnavailable",
                           "permissionDenied"};
    // The count makes a dropped or added row a deliberate change; without it a shortened table
    // would still pass.
    ASSERT_EQ(std::size(known), 39u);
    for (const char* text : known) {
        // A copy, so the result cannot be the caller's own buffer.
        std::string input = text;
        ErrorCode code = normalize_error_code(input);
        EXPECT_EQ(code.text(), text);
        // A result that pointed into the input would dangle once that string is gone. The casts
        // make this a comparison of addresses, and a failure prints addresses instead of text.
        EXPECT_NE(static_cast<const void*>(code.text().data()),
                  static_cast<const void*>(input.data()));
    }
}

TEST(NormalizeErrorCode, EverythingElseIsInvalidResponse) {
    // This word is translated to a code of another name, and the match is as exact as for the
    // others: a capital letter or a trailing blank in the list below loses it.
    EXPECT_EQ(normalize_error_code("unauthorized"), codes::sign_in_required);
    // Some of these are misspellings of known words, such as "device-limit" with a hyphen for the
    // underscore. Others, such as "timeout", are well formed but are still not accepted from a
    // reply.
    for (const char* text :
         {"", "Unauthorized", "unauthorized ", " busy", "Busy", "cancelled", "timeout",
          "invalidConfiguration", "stateChanged", "signinrequired", "device-limit"}) {
        EXPECT_EQ(normalize_error_code(text), codes::invalid_response) << '"' << text << '"';
    }
    // The length of 5 takes in the zero byte. A comparison that stopped at the zero would see
    // "busy" and accept it.
    EXPECT_EQ(normalize_error_code(std::string("busy\0", 5)), codes::invalid_response);
}

TEST(AccessState, WordsRoundTripExactly) {
    for (auto state : {AccessState::Active, AccessState::Paused, AccessState::Expired,
                       AccessState::Suspended, AccessState::InviteRequired}) {
        EXPECT_EQ(parse_access_state(access_state_text(state)), state);
    }
    // The round trip would also pass if both directions shared a wrong spelling, so one word is
    // fixed literally.
    EXPECT_EQ(access_state_text(AccessState::InviteRequired), "invite_required");
    EXPECT_FALSE(parse_access_state("Active"));
    // This contains "active", so a search for the word inside the text would wrongly succeed.
    EXPECT_FALSE(parse_access_state("inactive"));
}

constexpr const char* device_id = "6f1c2a5e-3b7d-4c9a-8e21-0d4f5a6b7c8d";

TEST(CheckDeviceReply, SubjectMustBeTheDecimalTextOfThisUser) {
    // The subject is held as JSON because its type matters too: the string "42" passes for user
    // 42, the number 42 does not.
    struct Case {
        json subject;
        std::uint64_t user;
        bool passes;
    };
    // The text must be the one a plain decimal print of the user gives. Parsing it as a number
    // instead would let "042", "+42" and " 42" through as 42. The largest 64-bit value is included
    // because it does not fit a signed integer and loses digits as a double.
    const Case cases[] = {
        {"42", 42, true},     {42, 42, false},
        {"042", 42, false},   {" 42", 42, false},
        {"42 ", 42, false},   {"+42", 42, false},
        {"43", 42, false},    {"0", 0, true},
        {"00", 0, false},     {"18446744073709551615", 18446744073709551615ull, true},
        {nullptr, 42, false},
    };
    for (const Case& c : cases) {
        // The id is valid and no particular device is expected, so the subject alone decides the
        // outcome.
        json reply = {{"id", device_id}, {"subject", c.subject}};
        EXPECT_EQ(check_device_reply(reply, c.user, std::nullopt).has_value(), c.passes)
            << c.subject.dump() << " for " << c.user;
    }
    // A missing subject is refused just like a null one.
    json no_subject = {{"id", device_id}};
    EXPECT_TRUE(check_device_reply(no_subject, 42, std::nullopt).is_error());
}

TEST(CheckDeviceReply, IdTakesEveryUuidFormAndComparesAsValue) {
    // Both are parsed values, so the comparisons below are between 128-bit ids and do not depend
    // on letter case, hyphens or braces.
    const Uuid expected = Uuid::parse(device_id).value();
    const Uuid other = Uuid::parse("00000000-0000-4000-8000-000000000001").value();
    const std::string forms[] = {
        "6f1c2a5e-3b7d-4c9a-8e21-0d4f5a6b7c8d",
        "6F1C2A5E-3B7D-4C9A-8E21-0D4F5A6B7C8D",
        "6f1c2a5e3b7d4c9a8e210d4f5a6b7c8d",
        "6F1C2A5E3B7D4C9A8E210D4F5A6B7C8D",
        "{6f1c2a5e-3b7d-4c9a-8e21-0d4f5a6b7c8d}",
        "{6F1C2A5E-3B7D-4C9A-8E21-0D4F5A6B7C8D}",
        "urn:uuid:6f1c2a5e-3b7d-4c9a-8e21-0d4f5a6b7c8d",
        "urn:uuid:6F1C2A5E-3B7D-4C9A-8E21-0D4F5A6B7C8D",
    };
    for (const std::string& form : forms) {
        // The extra "name" key shows that the check tolerates fields it does not need.
        json reply = {{"id", form}, {"subject", "7"}, {"name", "laptop"}};
        // With no expected id, any well-formed one is accepted and returned, so the caller can
        // learn which device the reply names.
        auto absent = check_device_reply(reply, 7, std::nullopt);
        ASSERT_TRUE(absent.has_value()) << form;
        EXPECT_EQ(absent.value(), expected);
        EXPECT_TRUE(check_device_reply(reply, 7, expected).has_value()) << form;
        // A valid id of another device is an error once the caller has said which one it expects.
        auto mismatch = check_device_reply(reply, 7, other);
        ASSERT_TRUE(mismatch.is_error()) << form;
        EXPECT_EQ(mismatch.error(), codes::invalid_response);
    }
    // Refused are an id one digit short, a leading blank, braces around the form without hyphens,
    // and values that are not strings. Braces are accepted above only together with hyphens.
    for (const json& id : {json("6f1c2a5e-3b7d-4c9a-8e21-0d4f5a6b7c8"), json(" " + forms[0]),
                           json("{6f1c2a5e3b7d4c9a8e210d4f5a6b7c8d}"), json(12), json(nullptr)}) {
        json reply = {{"id", id}, {"subject", "7"}};
        EXPECT_TRUE(check_device_reply(reply, 7, std::nullopt).is_error()) << id.dump();
    }
}

TEST(ReplyChecks, NonObjectsFailBoth) {
    // The array and the bare "7" carry the right values, but without an object there are no keys
    // to find them under.
    for (const json& reply : {json(nullptr), json::array({device_id, "7"}), json("7"), json(7)}) {
        EXPECT_TRUE(check_device_reply(reply, 7, std::nullopt).is_error()) << reply.dump();
        // A copy is handed over because the loop variable is const and is still needed for the
        // failure messages. The user comes first here, while check_device_reply takes the reply
        // first.
        auto account = check_account_reply(7, json(reply));
        ASSERT_TRUE(account.is_error()) << reply.dump();
        EXPECT_EQ(account.error(), codes::invalid_response);
    }
}

TEST(CheckAccountReply, AccessWordsAreExactAndTheReplyIsKeptWhole) {
    for (const char* word : {"active", "paused", "expired", "suspended", "invite_required"}) {
        json reply = {
            {"subject", "99"}, {"access", word}, {"extra", {{"nested", true}}}, {"plan", nullptr}};
        // Taken before the move, since afterwards reply no longer has contents to rely on.
        json copy = reply;
        auto checked = check_account_reply(99, std::move(reply));
        ASSERT_TRUE(checked.has_value()) << word;
        // Keys the check never looks at, nested or null, must survive, because the caller gets
        // this object back in place of its own.
        EXPECT_EQ(checked.value(), copy);
    }
    // The subject is right in each of these, so the refusal comes from the access value: wrong
    // case, a trailing blank, an unknown word or a type other than string.
    for (const json& access : {json("Active"), json("ACTIVE"), json("active "), json(""),
                               json("inactive"), json(1), json(nullptr)}) {
        json reply = {{"subject", "99"}, {"access", access}};
        EXPECT_TRUE(check_account_reply(99, std::move(reply)).is_error()) << access.dump();
    }
    // One fault at a time: no access word, then a numeric subject, then the subject of a different
    // user.
    EXPECT_TRUE(check_account_reply(99, json{{"subject", "99"}}).is_error());
    EXPECT_TRUE(check_account_reply(99, json{{"subject", 99}, {"access", "active"}}).is_error());
    EXPECT_TRUE(check_account_reply(98, json{{"subject", "99"}, {"access", "active"}}).is_error());
}

TEST(GetUnixSeconds, CountsWholeSecondsFromTheEpochAndNeverWraps) {
    struct Case {
        std::uint64_t filetime;
        std::uint64_t seconds;
    };
    // File times count units of 100 nanoseconds from 1601; this constant is the count already
    // reached at the start of 1970.
    constexpr std::uint64_t epoch = filetime_unix_epoch;
    // Ten million units make a second and the rest is cut off: 9,999,999 past the epoch is still
    // 0, and 10,000,000 is 1. Below the epoch an unsigned subtraction would wrap to a huge number,
    // so the result must be held at 0.
    const Case cases[] = {
        {0, 0},
        {epoch - 315'360'000'000'000, 0},  // 1969
        {epoch - 1, 0},
        {epoch, 0},
        {epoch + 9'999'999, 0},
        {epoch + 10'000'000, 1},
        {epoch + 17'000'000'000'000'000, 1'700'000'000},
        {UINT64_MAX, (UINT64_MAX - epoch) / 10'000'000},
    };
    for (const Case& c : cases) {
        testing::FakeWallClock clock(c.filetime);
        EXPECT_EQ(get_unix_seconds(clock), c.seconds) << c.filetime;
    }
    testing::FakeWallClock clock;
    clock.set_unix_seconds(-1);
    EXPECT_EQ(get_unix_seconds(clock), 0u);
    // Without an argument the real clock is read. Just a lower bound can be tested, and it fails
    // on a machine whose clock is set far back.
    EXPECT_GT(get_unix_seconds(), 1'600'000'000u);
}

}  // namespace
}  // namespace vpn
