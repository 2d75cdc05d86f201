/*
 * Checks Ed25519 signing, verification and public key derivation, and X25519 key derivation and
 * generation, against known vectors and altered input. Hex text passes through from_hex into
 * fixed-size arrays before it reaches the functions under test. The Ed25519 table serves both the
 * test that reproduces it and the tampering test. Key generation first draws from a scripted
 * random source, so its output can be compared byte for byte, and then once from its default
 * source.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/hex.h"
#include "support/fake_random.h"

namespace vpn {
namespace {

// VPN_VERIFY holds the text to exactly N bytes, which the copy relies on: it writes as many bytes
// as were decoded into an array of N. For N = 32 the text has 64 digits.
template <std::size_t N>
std::array<std::uint8_t, N> from_hex(std::string_view text) {
    auto bytes = hex_decode(text);
    VPN_VERIFY(bytes.has_value() && bytes->size() == N);
    std::array<std::uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

struct Ed25519Vector {
    // Views of string literals, which live as long as the program, so nothing here owns memory.
    // The message may be empty.
    std::string_view secret, public_key, message, signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Ed25519Vector rfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, VerifiesAndReproducesTheRfcVectors) {
    for (const Ed25519Vector& v : rfc8032) {
        SCOPED_TRACE(v.public_key);
        auto secret = from_hex<32>(v.secret);
        auto public_key = from_hex<32>(v.public_key);
        auto message = *hex_decode(v.message);
        auto signature = from_hex<64>(v.signature);

        EXPECT_TRUE(ed25519_verify(public_key, message, signature));

        auto derived = ed25519_public_key(secret);
        ASSERT_TRUE(derived.has_value());
        EXPECT_EQ(*derived, public_key);
        // Ed25519 signatures are deterministic: the nonce comes from the secret and the message,
        // not from a random source. Signing again must therefore give the very same 64 bytes.
        auto signed_again = ed25519_sign(secret, message);
        ASSERT_TRUE(signed_again.has_value());
        EXPECT_EQ(*signed_again, signature);
    }
}

TEST(Ed25519, RefusesTamperedMessagesSignaturesAndKeys) {
    // The third vector has a two-byte message, so there is a first byte to flip below; the message
    // of the first vector is empty.
    const Ed25519Vector& v = rfc8032[2];
    auto public_key = from_hex<32>(v.public_key);
    auto message = *hex_decode(v.message);
    auto signature = from_hex<64>(v.signature);

    auto longer = message;
    longer.push_back(0);
    auto flipped = message;
    flipped[0] ^= 1;
    EXPECT_FALSE(ed25519_verify(public_key, longer, signature));
    EXPECT_FALSE(ed25519_verify(public_key, flipped, signature));
    EXPECT_FALSE(ed25519_verify(public_key, {}, signature));

    // A signature is two 32-byte halves, R and then S. Indexes 0 and 31 are the ends of R, 32 and
    // 63 the ends of S, so a change in either half has to be noticed.
    for (std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}}) {
        auto bad = signature;
        bad[at] ^= 0x80;
        EXPECT_FALSE(ed25519_verify(public_key, message, bad)) << at;
    }
    // Another vector's key, and keys that are not curve points or are the zero point.
    EXPECT_FALSE(ed25519_verify(from_hex<32>(rfc8032[0].public_key), message, signature));
    std::array<std::uint8_t, 32> zeros{};
    EXPECT_FALSE(ed25519_verify(zeros, message, signature));
    std::array<std::uint8_t, 32> ones{};
    ones.fill(0xff);
    EXPECT_FALSE(ed25519_verify(ones, message, signature));
}

TEST(Ed25519, SignaturesOfTheTestHelperVerify) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    const std::string text = "{\"version\":\"1.2.3\"}";
    std::vector<std::uint8_t> payload(text.begin(), text.end());
    auto signature = ed25519_sign(seed, payload);
    auto public_key = ed25519_public_key(seed);
    ASSERT_TRUE(signature.has_value() && public_key.has_value());
    EXPECT_TRUE(ed25519_verify(*public_key, payload, *signature));
    // Swaps the closing brace for a bracket: the length stays the same and only the content
    // differs.
    payload.back() = ']';
    EXPECT_FALSE(ed25519_verify(*public_key, payload, *signature));
}

TEST(X25519, DerivesTheRfc7748PublicKeys) {
    struct Case {
        std::string_view private_key, public_key;
    };
    // These private keys are not clamped: 0x77, the first byte of the first one, has its low three
    // bits set. The expected public keys come out only if the derivation clamps the scalar itself.
    const Case cases[] = {
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",  // Alice
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
        {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",  // Bob
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
    };
    for (const Case& c : cases) {
        auto derived = x25519_public_key(from_hex<32>(c.private_key));
        ASSERT_TRUE(derived.has_value());
        EXPECT_EQ(hex_encode(*derived), c.public_key);
    }
}

TEST(X25519, GeneratedKeysAreClampedRandomBytes) {
    testing::FakeRandom random;
    // All ones show which bits clamping clears: the first byte loses its low three bits (0xff
    // becomes 0xf8) and the last its top bit (0xff becomes 0x7f).
    std::vector<std::uint8_t> ones(32, 0xff);
    random.push(ones);
    auto key = x25519_generate_private_key(random);
    ASSERT_TRUE(key.has_value());
    ASSERT_EQ(key->size(), 32u);
    EXPECT_EQ((*key)[0], 0xf8);
    EXPECT_EQ((*key)[31], 0x7f);
    // The 30 bytes between the two ends must pass through unchanged.
    EXPECT_TRUE(std::all_of(key->begin() + 1, key->end() - 1, [](auto b) { return b == 0xff; }));

    // All zeros show which bit clamping sets: bit 6 of the last byte, so 0x00 becomes 0x40.
    std::vector<std::uint8_t> zeros(32, 0);
    random.push(zeros);
    key = x25519_generate_private_key(random);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ((*key)[0], 0x00);
    EXPECT_EQ((*key)[31], 0x40);

    // When the random source fails, the caller gets an error and no key.
    random.fail_next();
    auto failed = x25519_generate_private_key(random);
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error(), codes::storage_unavailable);

    // Without an argument the bytes can't be predicted, so the check is only that a public key can
    // be derived from them.
    auto system_key = x25519_generate_private_key();
    ASSERT_TRUE(system_key.has_value());
    std::span<const std::uint8_t, 32> fixed(system_key->data(), 32);
    EXPECT_TRUE(x25519_public_key(fixed).has_value());
}

}  // namespace
}  // namespace vpn
