#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"

namespace vpn {

// A source of cryptographically strong random bytes. Injected everywhere so tests can script it.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    // Fills `out` completely or fails (the system source never returns a short read as success).
    virtual Result<void> fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's generator (getrandom). Fails with "storageUnavailable" only when the
// kernel refuses; callers that answer with another code map it themselves.
RandomSource& system_random();

}  // namespace vpn
