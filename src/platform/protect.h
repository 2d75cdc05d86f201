#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/random.h"
#include "base/result.h"
#include "platform/folders.h"
#include "platform/identity.h"

namespace vpn {

// A buffer handed out by the protection layer, as the system hands out its own allocations. It is
// released as it is, without zeroing: whoever received secret bytes in it wipes them first.
class SystemBuffer {
  public:
    // Called with the bytes just before the buffer is freed; test doubles use it to see what the
    // caller left behind.
    using ReleaseObserver = std::function<void(std::span<const std::uint8_t>)>;

    SystemBuffer() = default;
    explicit SystemBuffer(std::size_t size, ReleaseObserver on_release = {});
    ~SystemBuffer();
    SystemBuffer(SystemBuffer&& other) noexcept;
    SystemBuffer& operator=(SystemBuffer&& other) noexcept;
    SystemBuffer(const SystemBuffer&) = delete;
    SystemBuffer& operator=(const SystemBuffer&) = delete;

    std::span<std::uint8_t> bytes() { return {data_.get(), size_}; }
    std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }

  private:
    void release();

    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    ReleaseObserver on_release_;
};

// Encryption of small secrets for the current user: a blob made here opens only for the same user
// with the same key. Every failure is "storageUnavailable"; a blob that does not open (another
// user's, a lost key, a changed byte) is indistinguishable from any other failure.
class DataProtection {
  public:
    virtual ~DataProtection() = default;
    // `description` travels in the clear inside the blob and is bound to it.
    virtual Result<SystemBuffer> protect(std::span<const std::uint8_t> plain,
                                         std::string_view description) = 0;
    virtual Result<SystemBuffer> unprotect(std::span<const std::uint8_t> blob) = 0;
};

// AES-256-GCM under a random 32-byte key of the user's own, created on first use in a 0700 folder
// `protection_keys_folder_name` beside the per-user application folder. The user's SID is bound
// to every blob. A key is never built in or derived from anything public.
class LinuxDataProtection final : public DataProtection {
  public:
    LinuxDataProtection(KnownFolders& folders, UserIdentity& identity, RandomSource& random)
        : folders_(folders), identity_(identity), random_(random) {}

    Result<SystemBuffer> protect(std::span<const std::uint8_t> plain,
                                 std::string_view description) override;
    Result<SystemBuffer> unprotect(std::span<const std::uint8_t> blob) override;

  private:
    KnownFolders& folders_;
    UserIdentity& identity_;
    RandomSource& random_;
};

inline constexpr std::string_view protection_keys_folder_name = "talvovpn-keys";
inline constexpr std::string_view protection_key_file_name = "user.key";
// Magic, description length, nonce and tag around the description and the cipher text.
inline constexpr std::size_t protected_blob_fixed_overhead = 8 + 2 + 12 + 16;

DataProtection& system_data_protection();

}  // namespace vpn
