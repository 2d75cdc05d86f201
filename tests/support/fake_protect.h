#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/protect.h"

namespace vpn::testing {

// A stand-in for the user's data protection: blobs carry a short header naming the fake's key, so
// a blob made under another key (another user) fails to open. Counts calls, fails on demand, and
// notes every output buffer released while still holding non-zero bytes.
class FakeDataProtection : public DataProtection {
  public:
    // Header bytes added to every blob: a magic, the key id and padding.
    static constexpr std::size_t overhead = 16;

    explicit FakeDataProtection(std::uint8_t key_id = 1) : key_id_(key_id) {}

    Result<SystemBuffer> protect(std::span<const std::uint8_t> plain,
                                 std::string_view description) override;
    Result<SystemBuffer> unprotect(std::span<const std::uint8_t> blob) override;

    void set_failing(bool failing);
    std::size_t protect_calls() const;
    std::size_t unprotect_calls() const;
    // Unprotected outputs that were freed with plain text still in them.
    std::size_t dirty_plain_releases() const;
    std::size_t plain_releases() const;

  private:
    SystemBuffer make_buffer(std::size_t size, bool holds_plain_text);

    std::uint8_t key_id_;
    mutable std::mutex mutex_;
    bool failing_ = false;
    std::size_t protect_calls_ = 0;
    std::size_t unprotect_calls_ = 0;
    std::size_t plain_releases_ = 0;
    std::size_t dirty_plain_releases_ = 0;
};

}  // namespace vpn::testing
