/*
 * Checks a 16 byte UUID value from text to bytes and back. Accepted spellings must all come out as
 * one canonical text, so parsing and writing check each other, and near misses must give no value.
 * Generation runs first on a scripted random source, where each output bit can be predicted, and
 * then on the default source, where only the version, the variant and distinctness can be checked.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/fake_random.h"

namespace vpn {
namespace {

// Neighbouring byte pairs differ, so a swapped or reversed group would show in the written text.
constexpr std::string_view canonical = "0123abcd-4567-89ef-0a1b-2c3d4e5f6789";

TEST(Uuid, ParsesTheFourFormsInEitherCase) {
    const std::string_view accepted[] = {
        "0123abcd-4567-89ef-0a1b-2c3d4e5f6789",
        "0123ABCD-4567-89EF-0A1B-2C3D4E5F6789",
        "0123abcd456789ef0a1b2c3d4e5f6789",
        "0123ABCD456789EF0A1B2C3D4E5F6789",
        "{0123abcd-4567-89ef-0a1b-2c3d4e5f6789}",
        "{0123aBcD-4567-89Ef-0A1b-2c3D4e5F6789}",
        "urn:uuid:0123abcd-4567-89ef-0a1b-2c3d4e5f6789",
        "URN:UUID:0123ABCD-4567-89EF-0A1B-2C3D4E5F6789",
        "Urn:Uuid:0123abcd-4567-89ef-0a1b-2c3d4e5f6789",
    };
    for (std::string_view text : accepted) {
        SCOPED_TRACE(std::string(text));
        auto uuid = Uuid::parse(text);
        // Stops here on failure, because the lines below dereference the value.
        ASSERT_TRUE(uuid.has_value());
        EXPECT_EQ(uuid->to_string(), canonical);
        // Bytes keep the order of the text: the first pair, 01, is byte 0, even though it belongs
        // to a four byte group.
        EXPECT_EQ(uuid->bytes[0], 0x01);
        EXPECT_EQ(uuid->bytes[15], 0x89);
    }
}

TEST(Uuid, RefusesEverythingElse) {
    // Several entries have the length of a valid form, so a length check alone would let them in:
    // "+123..." has 32 characters, "0x0123..." has 36 and "{ 0123..." has 38.
    const std::string_view refused[] = {
        "",
        "0123abcd-4567-89ef-0a1b-2c3d4e5f678",     // one digit short
        "0123abcd-4567-89ef-0a1b-2c3d4e5f67890",   // one digit long
        "0123abcd4-567-89ef-0a1b-2c3d4e5f6789",    // hyphen moved
        "0123abcd-4567-89ef-0a1b2-c3d4e5f6789",    //
        "0123abcd-4567-89ef-0a1b-2c3d4e5f67-9",    // hyphen in place of a digit
        "0123abcd_4567_89ef_0a1b_2c3d4e5f6789",    // other separator
        "0123abcg-4567-89ef-0a1b-2c3d4e5f6789",    // not hex
        " 0123abcd-4567-89ef-0a1b-2c3d4e5f6789",   // stray whitespace
        "0123abcd-4567-89ef-0a1b-2c3d4e5f6789 ",   //
        "0123abcd-4567-89ef-0a1b-2c3d4e5f6789\n",  //
        "0123abcd456789ef0a1b2c3d4e5f678g",        // 32 form, not hex
        "+123abcd456789ef0a1b2c3d4e5f6789",        // a sign
        "{0123abcd-4567-89ef-0a1b-2c3d4e5f6789",   // one brace
        "0123abcd-4567-89ef-0a1b-2c3d4e5f6789}",   //
        "(0123abcd-4567-89ef-0a1b-2c3d4e5f6789)",  // other brackets
        "{0123abcd456789ef0a1b2c3d4e5f6789}",      // braces around the 32 form
        "{ 0123abcd-4567-89ef-0a1b-2c3d4e5f678}",  //
        "urn:uuid:0123abcd456789ef0a1b2c3d4e5f6789",
        "urn:uid:0123abcd-4567-89ef-0a1b-2c3d4e5f6789",
        "urn-uuid:0123abcd-4567-89ef-0a1b-2c3d4e5f6789",
        "uuid:0123abcd-4567-89ef-0a1b-2c3d4e5f6789",
        "urn:uuid:{0123abcd-4567-89ef-0a1b-2c3d4e5f6789}",
        "0x0123abcd-4567-89ef-0a1b-2c3d4e5f67",
    };
    for (std::string_view text : refused) {
        SCOPED_TRACE(std::string(text));
        EXPECT_FALSE(Uuid::parse(text).has_value());
    }
}

TEST(Uuid, WritesLowerCaseAndComparesAsValues) {
    auto upper = Uuid::parse("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF");
    auto braced = Uuid::parse("{ffffffff-ffff-ffff-ffff-ffffffffffff}");
    ASSERT_TRUE(upper && braced);
    EXPECT_EQ(*upper, *braced);
    EXPECT_EQ(upper->to_string(), "ffffffff-ffff-ffff-ffff-ffffffffffff");

    Uuid nil;
    EXPECT_TRUE(nil.is_nil());
    EXPECT_EQ(nil.to_string(), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(Uuid::parse("00000000000000000000000000000000"), nil);
    EXPECT_FALSE(upper->is_nil());
    // This ordering is also what lets the std::set below hold Uuid values.
    EXPECT_LT(nil, *upper);
}

TEST(Uuid, GeneratesVersion4FromTheInjectedSource) {
    testing::FakeRandom random;
    std::vector<std::uint8_t> all_ones(16, 0xff);
    std::vector<std::uint8_t> all_zeros(16, 0x00);
    // Pushed answers are used in order, 16 bytes for each UUID: ones first, then zeros.
    random.push(all_ones);
    random.push(all_zeros);

    auto high = Uuid::generate_v4(random);
    ASSERT_TRUE(high.has_value());
    // Byte 6 goes from ff to 4f and byte 8 from ff to bf; from zeros they become 40 and 80.
    // Together the two inputs show that the fixed bits are both set and cleared.
    EXPECT_EQ(high->to_string(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    auto low = Uuid::generate_v4(random);
    ASSERT_TRUE(low.has_value());
    EXPECT_EQ(low->to_string(), "00000000-0000-4000-8000-000000000000");

    random.fail_next();
    auto failed = Uuid::generate_v4(random);
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error(), codes::storage_unavailable);
}

TEST(Uuid, SystemGenerationGivesDistinctVersion4Values) {
    std::set<Uuid> seen;
    for (int i = 0; i < 100; ++i) {
        auto uuid = Uuid::generate_v4();
        ASSERT_TRUE(uuid.has_value());
        EXPECT_EQ(uuid->bytes[6] >> 4, 4);
        // The top two bits are binary 10, so byte 8 lies between 0x80 and 0xbf.
        EXPECT_EQ(uuid->bytes[8] >> 6, 2);
        auto text = uuid->to_string();
        EXPECT_EQ(Uuid::parse(text), *uuid);
        seen.insert(*uuid);
    }
    // A set drops duplicates, so any repeated value would leave fewer than 100.
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace vpn
