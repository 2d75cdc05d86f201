/*
 * Wraps OpenSSL's raw-key interface for Ed25519 signatures and X25519 keys. Each function turns
 * raw bytes into an EVP_PKEY held by a smart pointer, does one operation and frees everything on
 * return, so no state outlives a call. Verification reports every failure as false, while signing
 * and public-key derivation return an error code. A generated X25519 private key can be passed to
 * x25519_public_key to get its public half.
 */
#include "base/crypto.h"

#include <openssl/evp.h>

#include <memory>

namespace vpn {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

Result<std::array<std::uint8_t, 32>> raw_public_key(EVP_PKEY* key) {
    std::array<std::uint8_t, 32> out{};
    std::size_t length = out.size();
    // The length goes in as the buffer's capacity and comes back as the key's size, so both the
    // call and the size must match before the bytes are used.
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1 || length != out.size()) {
        return codes::invalid_configuration;
    }
    return out;
}

}  // namespace

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
    PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                            public_key.size()));
    MdCtxPtr ctx(EVP_MD_CTX_new());
    // Either allocation can yield null; the smart pointers release whichever one succeeded.
    if (!key || !ctx) {
        return false;
    }
    // Ed25519 hashes internally, so no digest is named here.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    // Only 1 means a match. OpenSSL reports a mismatch as 0 and other errors possibly as negative
    // values, which a plain truth test would accept.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

Result<std::array<std::uint8_t, 64>> ed25519_sign(std::span<const std::uint8_t, 32> private_key,
                                                  std::span<const std::uint8_t> message) {
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_key.data(),
                                             private_key.size()));
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!key || !ctx) {
        return codes::invalid_configuration;
    }
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return codes::invalid_configuration;
    }
    std::array<std::uint8_t, 64> signature{};
    std::size_t length = signature.size();
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
        length != signature.size()) {
        return codes::invalid_configuration;
    }
    return signature;
}

Result<std::array<std::uint8_t, 32>> ed25519_public_key(
    std::span<const std::uint8_t, 32> private_key) {
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_key.data(),
                                             private_key.size()));
    if (!key) {
        return codes::invalid_configuration;
    }
    return raw_public_key(key.get());
}

Result<std::array<std::uint8_t, 32>> x25519_public_key(
    std::span<const std::uint8_t, 32> private_key) {
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                             private_key.size()));
    if (!key) {
        return codes::invalid_configuration;
    }
    return raw_public_key(key.get());
}

Result<SecureBytes> x25519_generate_private_key(RandomSource& random) {
    SecureBytes key(32);
    TRY(random.fill(key));
    // Clearing the low three bits makes the little-endian scalar a multiple of 8. The next two
    // lines clear bit 255 and set bit 254, so a last byte of 0xFF becomes 0x7F and 0x00 becomes
    // 0x40.
    key[0] &= 248;
    key[31] &= 127;
    key[31] |= 64;
    return key;
}

}  // namespace vpn
