/*
 * Computes SHA-256 digests with OpenSSL's EVP interface, either in one call or piece by piece
 * through `Sha256`. The incremental object owns one digest context that is ready for input from
 * construction onwards: update() feeds it, and finish() reads the digest and re-arms it for the
 * next message. Text overloads only view their characters as bytes, so text and equal bytes hash
 * alike.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include "base/hex.h"
#include "base/verify.h"

namespace vpn {

namespace {

// Views the characters without copying, so the result must not outlive `text`.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// The digest functions fail only when OpenSSL cannot allocate or is broken; neither is an
// expected outcome, so they are invariants rather than error results.
struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
    State() : ctx(EVP_MD_CTX_new()) {
        VPN_VERIFY(ctx != nullptr);
        VPN_VERIFY(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1);
    }
    ~State() { EVP_MD_CTX_free(ctx); }
    // A copy would hold the same `ctx`, and both destructors would free it.
    State(const State&) = delete;
    State& operator=(const State&) = delete;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    // Moving from a Sha256 leaves `state_` null, so a moved-from object must be assigned to before
    // it is used again.
    VPN_VERIFY(state_ != nullptr);
    if (!bytes.empty()) {
        VPN_VERIFY(EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) == 1);
    }
}

void Sha256::update(std::string_view text) {
    update(as_bytes(text));
}

Sha256Digest Sha256::finish() {
    VPN_VERIFY(state_ != nullptr);
    Sha256Digest digest{};
    unsigned int length = 0;
    VPN_VERIFY(EVP_DigestFinal_ex(state_->ctx, digest.data(), &length) == 1);
    // The caller gets the whole array, so a shorter digest would pass off zero bytes as hash
    // output.
    VPN_VERIFY(length == digest.size());
    // A finalised context takes no more data until it is initialised again.
    VPN_VERIFY(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) == 1);
    return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256Digest digest{};
    unsigned int length = 0;
    VPN_VERIFY(
        EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) == 1);
    VPN_VERIFY(length == digest.size());
    return digest;
}

Sha256Digest sha256(std::string_view text) {
    return sha256(as_bytes(text));
}

std::string sha256_hex(std::string_view text) {
    return hex_encode(sha256(text));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    return hex_encode(sha256(bytes));
}

}  // namespace vpn
