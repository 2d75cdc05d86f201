#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vpn::testing {

// A release signing key made for one test run. Nothing outside the run can sign for it, and the
// product's own key never signs anything in tests.
class UpdateSigner {
public:
    UpdateSigner();

    // Standard Base64 of the 32-byte public key, as the client takes it.
    const std::string& public_key() const { return public_key_; }
    // Standard Base64 of the signature over the payload's bytes.
    std::string sign(std::string_view payload) const;
    // The body the update server serves for this payload: {"payload":...,"signature":...}.
    std::string envelope(std::string_view payload) const;

private:
    std::array<std::uint8_t, 32> seed_{};
    std::string public_key_;
};

// A manifest of `version` that passes every rule for packages on `host` at `now`: published an
// hour earlier, valid for thirty days.
nlohmann::json valid_update_manifest(std::uint64_t now, std::string version = "0.2.36",
                                     std::string host = "updates.test");

}  // namespace vpn::testing
