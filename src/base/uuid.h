#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/random.h"
#include "base/result.h"

namespace vpn {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // The four text forms: 36 hyphenated, 32 hex digits, {hyphenated} and urn:uuid:hyphenated,
    // hex digits in either case; the "urn:uuid:" prefix too is matched in either case, as URNs
    // are. Anything else (whitespace, hyphens elsewhere, other brackets) is none.
    static std::optional<Uuid> parse(std::string_view text);
    // A random version-4 UUID; fails only when the random source does.
    static Result<Uuid> generate_v4(RandomSource& random = system_random());

    // 36 characters, hyphenated, lower case.
    std::string to_string() const;
    bool is_nil() const;

    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace vpn
