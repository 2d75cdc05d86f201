/*
 * Makes a random Ed25519 key, signs payloads with it, wraps payload and signature in a JSON
 * envelope, and builds a manifest that can serve as the payload.
 */
#include "support/update_signer.h"

#include <span>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json_writer.h"
#include "base/random.h"
#include "base/verify.h"

namespace vpn::testing {

UpdateSigner::UpdateSigner() {
    // The public key is derived from the same seed that sign() uses, so signatures match
    // public_key().
    VPN_VERIFY(system_random().fill(seed_).has_value());
    auto key = ed25519_public_key(seed_);
    VPN_VERIFY(key.has_value());
    public_key_ = base64_encode(key.value());
}

std::string UpdateSigner::sign(std::string_view payload) const {
    const auto bytes =
        std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    auto signature = ed25519_sign(seed_, bytes);
    VPN_VERIFY(signature.has_value());
    return base64_encode(signature.value());
}

std::string UpdateSigner::envelope(std::string_view payload) const {
    nlohmann::json body = nlohmann::json::object();
    // Stored as a JSON string, not as a nested object, so that parsing the envelope gives back
    // exactly the signed bytes.
    body["payload"] = std::string(payload);
    body["signature"] = sign(payload);
    return write_json_compact(body);
}

nlohmann::json valid_update_manifest(std::uint64_t now, std::string version, std::string host) {
    // Both times count from `now`: 1,000,000 gives 996,400 and 3,592,000.
    return {{"version", version},
            {"minimumVersion", "0.2.0"},
            {"platform", "windows-arm64"},
            {"url",
             "https://" + host + "/releases/talvovpn/updates/talvovpn-" + version + "-setup.exe"},
            {"size", 48'000'000},
            {"sha256", std::string(64, 'a')},
            {"publishedAt", now - 3'600},
            {"expiresAt", now + 30 * 86'400},
            {"notes", {{"en", "Faster connects."}, {"ru", "Быстрее подключается."}}}};
}

}  // namespace vpn::testing
