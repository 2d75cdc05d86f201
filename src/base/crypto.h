#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/random.h"
#include "base/result.h"
#include "base/secure_bytes.h"

namespace vpn {

// True only for a valid signature (RFC 8032, pure Ed25519) of `message` under `public_key`; a
// public key that is not a valid curve point never verifies.
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature);

// Signing exists for the test doubles that play the update server. `private_key` is the 32-byte
// seed of RFC 8032. Fails with "invalidConfiguration" when the crypto library refuses the key.
Result<std::array<std::uint8_t, 64>> ed25519_sign(std::span<const std::uint8_t, 32> private_key,
                                                  std::span<const std::uint8_t> message);
Result<std::array<std::uint8_t, 32>> ed25519_public_key(
    std::span<const std::uint8_t, 32> private_key);

// The X25519 product of `private_key` and the standard base point (RFC 7748). Fails with
// "invalidConfiguration" only when the crypto library refuses the key.
Result<std::array<std::uint8_t, 32>> x25519_public_key(
    std::span<const std::uint8_t, 32> private_key);

// 32 fresh random bytes, clamped as RFC 7748 does for X25519 scalars. Fails as the random source
// does.
Result<SecureBytes> x25519_generate_private_key(RandomSource& random = system_random());

}  // namespace vpn
