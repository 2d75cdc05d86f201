/*
 * Pins SHA-256 to fixed digests through text, byte-span, one-shot and incremental calls. The hex
 * digests anchor the one-shot functions, which then serve as the reference for the incremental
 * hasher. The hex decoder is tested on its own, apart from the hashing.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.h"

namespace vpn {
namespace {

TEST(Sha256, KnownAnswers) {
    struct Case {
        std::string text;
        std::string_view digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.digest);
        EXPECT_EQ(sha256_hex(c.text), c.digest);
        EXPECT_EQ(hex_encode(sha256(c.text)), c.digest);
        std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.text.data()),
                                            c.text.size());
        EXPECT_EQ(sha256_hex(bytes), c.digest);
    }
}

TEST(Sha256, IncrementalHashMatchesOneShotAndRestartsAfterFinish) {
    const std::string text(10'000, 'x');
    Sha256 hash;
    // Uneven pieces cross the 64-byte block boundary in every way.
    for (std::size_t at = 0, piece = 1; at < text.size(); at += piece, piece = piece * 3 % 97 + 1) {
        // Pieces run 1, 4, 13, 40, 24 and so on, staying within 1 to 97, so the loop advances on
        // each pass; substr shortens the last one.
        hash.update(std::string_view(text).substr(at, piece));
    }
    EXPECT_EQ(hash.finish(), sha256(text));
    hash.update("abc");
    EXPECT_EQ(hex_encode(hash.finish()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Nothing was fed since the last finish, so a restarted hasher must give the digest of empty
    // input.
    EXPECT_EQ(hex_encode(hash.finish()), sha256_hex(""));
}

TEST(Hex, DecodesEitherCaseAndRefusesOddOrForeignText) {
    EXPECT_EQ(hex_decode("00aBfF"), (std::vector<std::uint8_t>{0x00, 0xab, 0xff}));
    EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t>{});
    // "0x00" has even length, so it is the "x" that gets it refused.
    for (std::string_view bad : {"0", "abc", "0g", " 00", "0x00"}) {
        EXPECT_FALSE(hex_decode(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace vpn
