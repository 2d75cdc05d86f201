/*
 * Seals data by prefixing a tagged header and XORing each byte with the key id, and opens only
 * blobs whose tag and key id match. Both directions count the call and test the failure switch
 * under the mutex, then do the byte work unlocked. Plain outputs report back when released, which
 * feeds the release counters.
 */
#include "support/fake_protect.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vpn::testing {
namespace {

constexpr std::array<std::uint8_t, 4> magic = {'F', 'A', 'K', 'E'};

}  // namespace

// Only plain-text buffers get the release callback. It captures this and locks mutex_, so the fake
// must outlive those buffers and none may be released by a thread that holds the mutex.
SystemBuffer FakeDataProtection::make_buffer(std::size_t size, bool holds_plain_text) {
    if (!holds_plain_text) {
        return SystemBuffer(size);
    }
    return SystemBuffer(size, [this](std::span<const std::uint8_t> bytes) {
        std::lock_guard lock(mutex_);
        ++plain_releases_;
        if (std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; })) {
            ++dirty_plain_releases_;
        }
    });
}

Result<SystemBuffer> FakeDataProtection::protect(std::span<const std::uint8_t> plain,
                                                 std::string_view description) {
    (void)description;
    {
        std::lock_guard lock(mutex_);
        ++protect_calls_;
        if (failing_) {
            return codes::storage_unavailable;
        }
    }
    SystemBuffer blob = make_buffer(overhead + plain.size(), false);
    auto out = blob.bytes();
    std::memcpy(out.data(), magic.data(), magic.size());
    // With a 16-byte overhead, five plain bytes make a 21-byte blob: tag in 0 to 3, key id in 4,
    // data from 16 on. Bytes 5 to 15 are neither set here nor checked on opening.
    out[magic.size()] = key_id_;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        out[overhead + i] = static_cast<std::uint8_t>(plain[i] ^ key_id_);
    }
    return blob;
}

Result<SystemBuffer> FakeDataProtection::unprotect(std::span<const std::uint8_t> blob) {
    {
        std::lock_guard lock(mutex_);
        ++unprotect_calls_;
        if (failing_) {
            return codes::storage_unavailable;
        }
    }
    // The size test comes first so that the tag and key reads stay in range. A blob of exactly 16
    // bytes opens to an empty buffer.
    if (blob.size() < overhead || std::memcmp(blob.data(), magic.data(), magic.size()) != 0 ||
        blob[magic.size()] != key_id_) {
        return codes::storage_unavailable;
    }
    SystemBuffer plain = make_buffer(blob.size() - overhead, true);
    auto out = plain.bytes();
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(blob[overhead + i] ^ key_id_);
    }
    return plain;
}

void FakeDataProtection::set_failing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
}

std::size_t FakeDataProtection::protect_calls() const {
    std::lock_guard lock(mutex_);
    return protect_calls_;
}

std::size_t FakeDataProtection::unprotect_calls() const {
    std::lock_guard lock(mutex_);
    return unprotect_calls_;
}

std::size_t FakeDataProtection::dirty_plain_releases() const {
    std::lock_guard lock(mutex_);
    return dirty_plain_releases_;
}

std::size_t FakeDataProtection::plain_releases() const {
    std::lock_guard lock(mutex_);
    return plain_releases_;
}

}  // namespace vpn::testing
