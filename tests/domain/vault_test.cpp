/*
 * Pins down how a Vault becomes JSON text, is protected and lands in credentials.bin, and how that
 * text is read back. The text tests compare serialize_vault with exact strings and feed read_vault
 * both acceptable and refused input. The blob tests check the size limit, the failure code and the
 * wiping in protect_credentials_blob, using a fake that counts its calls. The save tests run the
 * whole chain inside a StorageFixture, then inject faults and compare the file with a copy taken
 * earlier. two_accounts is the common sample, so changing it affects the golden text, the round
 * trip and the save checks together.
 */
#include "domain/vault.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_reader.h"
#include "support/storage_fixture.h"

namespace vpn {
namespace {

using testing::FaultyFileSystem;
using testing::StorageFixture;

// Serves both as parser input and, in the golden test, as expected output, so its key order and
// lack of spaces must match what the vault writer emits for a profile.
const char* profile_json =
    R"({"deviceID":"6f1c2a9e-3b1d-4c5e-9f00-112233445566","revision":7,)"
    R"("serverPublicKey":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=","endpointAddress":"8.8.4.4",)"
    R"("endpointPort":51820,"ipv4Address":"10.64.0.2","ipv6Address":"fd7e:7461:6c76:6f01::2",)"
    R"("dnsServers":["10.64.0.1","fd7e:7461:6c76:6f01::1"],"mtu":1380,"leaseExpiresAt":1900000000})";

// Neither value() call is guarded: if profile_json stops parsing, the tests built on two_accounts
// break here and not at their own assertions.
Profile sample_profile() {
    auto value = read_json(profile_json, codes::invalid_response);
    return read_profile(value.value()).value();
}

Vault two_accounts() {
    Vault vault;
    // The quote inside the access token forces escaping; the golden text expects it as a backslash
    // followed by a quote.
    vault.session = Session{7, "anna", "access\"1", "refresh-1", 1'700'000'000};
    // Created in the order 1000, 7: the file still lists 7 first.
    vault.identities[1000] = Identity{Uuid::parse("00000000-0000-0000-0000-000000000000").value(),
                                      "key-1000", std::nullopt};
    // Parsed from upper-case hex while the golden text expects lower case, so the test sees the
    // writer's normal form and not an echo of the input.
    vault.identities[7] = Identity{Uuid::parse("A1B2C3D4-0000-4000-8000-00000000000F").value(),
                                   "key-7", sample_profile()};
    return vault;
}

std::string text_of(const SecureString& text) { return std::string(text.data(), text.size()); }

// The span borrows the caller's characters, so the text must outlive it; a temporary std::string
// would do only within the same full expression.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(VaultText, GoldenTexts) {
    auto empty = text_of(serialize_vault(Vault{}));
    EXPECT_EQ(empty, R"({"session":null,"identities":{}})");
    EXPECT_EQ(empty.size(), 32u);

    // Identities are ordered as numbers: 7 comes before 1000, though as strings "1000" would sort
    // before "7". An absent profile is written as an explicit null, not left out.
    EXPECT_EQ(text_of(serialize_vault(two_accounts())),
              std::string(R"({"session":{"user_id":7,"username":"anna","access_token":"access\"1",)"
                          R"("refresh_token":"refresh-1","expires_at":1700000000},)"
                          R"("identities":{"7":{"id":"a1b2c3d4-0000-4000-8000-00000000000f",)"
                          R"("private_key":"key-7","profile":)") +
                  profile_json +
                  R"(},"1000":{"id":"00000000-0000-0000-0000-000000000000",)"
                  R"("private_key":"key-1000","profile":null}}})");
}

TEST(VaultText, ReadsBackWhatItWrites) {
    for (const Vault& vault : {Vault{}, two_accounts()}) {
        auto read = read_vault(text_of(serialize_vault(vault)));
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read.value(), vault);
    }
}

TEST(VaultText, ReaderTable) {
    // Both fragments leave out the enclosing braces so that a case can append further keys. The
    // session fragment stops right after the expires_at colon, so each case that uses it supplies
    // the value itself.
    const std::string id = R"("id":"a1b2c3d4-0000-4000-8000-00000000000f","private_key":"k")";
    const std::string session = R"("user_id":7,"username":"u","access_token":"a",)"
                                R"("refresh_token":"r","expires_at":)";
    struct Case {
        std::string text;
        bool accepted;
    };
    // The rules behind the rows: unknown keys are tolerated in the vault, session and identity
    // objects, but a key repeated in one of these is refused. Identities must be present and be an
    // object, while session and profile may be missing or null. Account numbers must be plain
    // decimal, so "0" passes but "007", "+7" and "" do not. For expires_at, 18446744073709551615
    // is the largest unsigned 64-bit value and passes; one more overflows and is refused, as are
    // strings, negatives and 1.0.
    const Case cases[] = {
        {R"({"identities":{}})", true},  // no session key: signed out
        {R"({"session":null,"identities":{},"later":[1,{"x":2}]})", true},
        {R"({"session":{)" + session + R"(18446744073709551615,"extra":{}},"identities":{}})", true},
        {R"({"identities":{"0":{)" + id + R"(,"profile":null,"extra":1}}})", true},
        {R"({"identities":{"5":{"id":"{A1B2C3D4-0000-4000-8000-00000000000F}","private_key":"k"}}})",
         true},
        {R"({"session":null})", false},
        {R"({"session":null,"identities":[]})", false},
        {R"([])", false},
        {R"({"identities":{}} x)", false},
        {R"({"identities":{},"identities":{}})", false},
        {R"({"session":5,"identities":{}})", false},
        {R"({"session":{)" + session + R"("1"},"identities":{}})", false},
        {R"({"session":{)" + session + R"(-1},"identities":{}})", false},
        {R"({"session":{)" + session + R"(1.0},"identities":{}})", false},
        {R"({"session":{)" + session + R"(18446744073709551616},"identities":{}})", false},
        {R"({"session":{)" + session + R"(1,"user_id":8},"identities":{}})", false},
        {R"({"session":{"user_id":7,"username":"u","access_token":"a","refresh_token":"r"},)"
         R"("identities":{}})",
         false},
        {R"({"session":{"user_id":7,"username":null,"access_token":"a","refresh_token":"r",)"
         R"("expires_at":1},"identities":{}})",
         false},
        {R"({"identities":{"abc":{)" + id + "}}}", false},
        {R"({"identities":{"-1":{)" + id + "}}}", false},
        {R"({"identities":{"007":{)" + id + "}}}", false},
        {R"({"identities":{"+7":{)" + id + "}}}", false},
        {R"({"identities":{"":{)" + id + "}}}", false},
        {R"({"identities":{"18446744073709551616":{)" + id + "}}}", false},
        {R"({"identities":{"7":{"private_key":"k"}}})", false},
        {R"({"identities":{"7":{"id":"not-a-uuid","private_key":"k"}}})", false},
        {R"({"identities":{"7":{"id":"a1b2c3d4-0000-4000-8000-00000000000f","private_key":1}}})",
         false},
        {R"({"identities":{"7":{)" + id + R"(,"id":"a1b2c3d4-0000-4000-8000-00000000000f"}}})",
         false},
        {R"({"identities":{"7":{)" + id + R"(,"profile":{}}}})", false},
        {R"({"identities":{"7":{)" + id + R"(,"profile":5}}})", false},
    };
    for (const auto& c : cases) {
        auto read = read_vault(c.text);
        EXPECT_EQ(read.has_value(), c.accepted) << c.text;
        // Whatever the defect, the reader reports one code, so callers can't tell malformed JSON
        // from a bad field.
        if (read.is_error()) {
            EXPECT_EQ(read.error(), codes::storage_unavailable);
        }
    }

    // A profile inside an identity is read strictly: one unknown key refuses the whole vault.
    std::string strict = profile_json;
    // Position 1 is just after the opening brace, so the text stays well-formed JSON and the
    // unknown key is the only reason left to refuse it. The same "extra":1 directly in an identity
    // is accepted in the table above.
    strict.insert(1, R"("extra":1,)");
    EXPECT_TRUE(read_vault(R"({"identities":{"7":{)" + id + R"(,"profile":)" + strict + "}}}")
                    .is_error());
}

// Account numbers are the exception to the duplicate-key rule: a repeated "7" replaces the earlier
// entry instead of refusing the vault, leaving one identity with the key "new".
TEST(VaultText, LaterOfTwoSameIdentitiesWinsAndSessionWithoutKeysIsNone) {
    auto read = read_vault(
        R"({"identities":{"7":{"id":"00000000-0000-0000-0000-000000000001","private_key":"old"},)"
        R"("7":{"id":"00000000-0000-0000-0000-000000000002","private_key":"new"}}})");
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read.value().identities.size(), 1u);
    EXPECT_EQ(read.value().identities.at(7).private_key, "new");
    EXPECT_FALSE(read.value().session.has_value());
}

TEST(ProtectCredentialsBlob, RefusesOversizedInputBeforeProtecting) {
    testing::FakeDataProtection protection;
    // The limit is inclusive and applies to the input alone. This call succeeds although
    // protection adds overhead that takes the result past the limit, which is why saving needs a
    // check of its own on the blob.
    std::vector<std::uint8_t> at_limit(credentials_size_limit, 'x');
    EXPECT_TRUE(protect_credentials_blob(at_limit, ProtectDirection::Protect, protection)
                    .has_value());
    EXPECT_EQ(protection.protect_calls(), 1u);

    std::vector<std::uint8_t> over(credentials_size_limit + 1, 'x');
    for (auto direction : {ProtectDirection::Protect, ProtectDirection::Unprotect}) {
        EXPECT_EQ(protect_credentials_blob(over, direction, protection).error(),
                  codes::storage_unavailable);
    }
    // The counters still hold the single call from before, so in both directions the size was
    // checked ahead of the protection layer.
    EXPECT_EQ(protection.protect_calls(), 1u);
    EXPECT_EQ(protection.unprotect_calls(), 0u);

    protection.set_failing(true);
    EXPECT_EQ(protect_credentials_blob(at_limit, ProtectDirection::Protect, protection).error(),
              codes::storage_unavailable);
}

TEST(ProtectCredentialsBlob, WipesTheLayersPlainTextBeforeItIsFreed) {
    testing::FakeDataProtection protection;
    // Protect, then unprotect, since only the second step makes the layer hand out plain text. The
    // returned copy must still be readable after the layer's own buffer has been wiped and
    // released.
    auto blob = protect_credentials_blob(bytes_of("secret text"), ProtectDirection::Protect,
                                         protection);
    ASSERT_TRUE(blob.has_value());
    auto plain = protect_credentials_blob(blob.value(), ProtectDirection::Unprotect, protection);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(std::string(plain.value().begin(), plain.value().end()), "secret text");
    // The count of one matters: zero dirty releases would also be reported if the buffer had
    // leaked and not been released at all.
    EXPECT_EQ(protection.plain_releases(), 1u);
    EXPECT_EQ(protection.dirty_plain_releases(), 0u);
}

TEST(SaveCredentials, WritesTheProtectedTextThatReadsBack) {
    StorageFixture fx;
    ASSERT_TRUE(save_credentials(two_accounts(), fx.context, fx.protection).has_value());
    auto stored = testing::read_file(fx.file("credentials.bin"));
    // Only the protected blob: no header, length or version of our own around it.
    EXPECT_EQ(stored.size(), text_of(serialize_vault(two_accounts())).size() +
                                 testing::FakeDataProtection::overhead);
    // Goes back through the separate steps, unprotect and then read_vault, so the stored bytes are
    // shown to hold the whole vault and not merely to have the right length.
    auto plain = protect_credentials_blob(bytes_of(stored), ProtectDirection::Unprotect,
                                          fx.protection);
    ASSERT_TRUE(plain.has_value());
    auto read = read_vault(std::string(plain.value().begin(), plain.value().end()));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read.value(), two_accounts());
}

// A vault whose plain text is exactly `size` bytes.
Vault vault_of_size(std::size_t size) {
    // Measures the text with an empty username, then pads with 'u', which needs no escaping and so
    // adds exactly one byte each. The base is 109 bytes, so a size of 200 gives 91 letters. A size
    // below the base would wrap the unsigned subtraction, so callers must ask for at least that
    // much.
    Vault vault;
    vault.session = Session{1, "", "a", "r", 1};
    auto base = serialize_vault(vault).size();
    vault.session->username.assign(size - base, 'u');
    EXPECT_EQ(serialize_vault(vault).size(), size);
    return vault;
}

TEST(SaveCredentials, NeverWritesABlobTheLoaderWouldRefuse) {
    StorageFixture fx;
    ASSERT_TRUE(save_credentials(Vault{}, fx.context, fx.protection).has_value());
    auto before = testing::read_file(fx.file("credentials.bin"));
    constexpr auto overhead = testing::FakeDataProtection::overhead;

    // The largest plain text whose blob still fits is saved ...
    ASSERT_TRUE(save_credentials(vault_of_size(credentials_size_limit - overhead), fx.context,
                                 fx.protection)
                    .has_value());
    EXPECT_EQ(std::filesystem::file_size(fx.file("credentials.bin")), credentials_size_limit);

    // ... one byte more fits the plain-text limit but not the blob's: refused, file kept.
    testing::write_file(fx.file("credentials.bin"), before);
    // The small file was put back first, so the final comparison can show that neither refusal
    // touched it.
    auto calls = fx.protection.protect_calls();
    EXPECT_EQ(save_credentials(vault_of_size(credentials_size_limit - overhead + 1), fx.context,
                               fx.protection)
                  .error(),
              codes::storage_unavailable);
    // One more call than before: this blob was refused after protection, once its real size of
    // limit + 1 was known.
    EXPECT_EQ(fx.protection.protect_calls(), calls + 1);
    // A plain text over the limit never reaches the protection layer.
    EXPECT_EQ(save_credentials(vault_of_size(credentials_size_limit + 1), fx.context,
                               fx.protection)
                  .error(),
              codes::storage_unavailable);
    EXPECT_EQ(fx.protection.protect_calls(), calls + 1);
    EXPECT_EQ(testing::read_file(fx.file("credentials.bin")), before);
}

TEST(SaveCredentials, FailuresLeaveThePreviousFileAndTheVault) {
    StorageFixture fx;
    ASSERT_TRUE(save_credentials(Vault{}, fx.context, fx.protection).has_value());
    auto before = testing::read_file(fx.file("credentials.bin"));
    const Vault vault = two_accounts();

    // A fresh fixture per step keeps one injected fault from reaching the next. The old bytes
    // surviving a failed write as well as a failed move means that new content must not be written
    // over the existing file in place.
    for (auto step : {FaultyFileSystem::Step::CreateFile, FaultyFileSystem::Step::Write,
                      FaultyFileSystem::Step::Move}) {
        StorageFixture failing;
        failing.put("credentials.bin", before);
        failing.files.fail(step);
        EXPECT_EQ(save_credentials(vault, failing.context, failing.protection).error(),
                  codes::storage_unavailable);
        EXPECT_EQ(testing::read_file(failing.file("credentials.bin")), before);
    }

    // Protection comes before any file work, so its failure must not create even a temporary file.
    fx.protection.set_failing(true);
    EXPECT_EQ(save_credentials(vault, fx.context, fx.protection).error(),
              codes::storage_unavailable);
    EXPECT_TRUE(fx.files.created_files().size() == 1u);  // only the first, successful save
    EXPECT_EQ(testing::read_file(fx.file("credentials.bin")), before);
    EXPECT_EQ(vault, two_accounts());

    // The folder's own codes come through unchanged.
    StorageFixture bad_user;
    // The context keeps only a pointer to this fake, so it has to stay alive through the save
    // below.
    testing::FakeUserIdentity malformed{std::optional<std::string>("not a sid")};
    bad_user.context.identity = &malformed;
    EXPECT_EQ(save_credentials(vault, bad_user.context, bad_user.protection).error(),
              codes::permission_denied);
}

}  // namespace
}  // namespace vpn
