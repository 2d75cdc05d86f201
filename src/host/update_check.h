#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "domain/service_reply.h"
#include "host/host_dependencies.h"
#include "host/host_state.h"
#include "host/http_transport.h"

namespace vpn {

// Limits checked before anything is decoded or verified.
inline constexpr std::size_t max_update_body_bytes = 32'768;
inline constexpr std::size_t max_update_payload_bytes = 24'000;
inline constexpr std::size_t max_update_signature_chars = 128;
inline constexpr std::size_t max_update_notes_bytes = 4'000;

inline constexpr std::string_view update_manifest_path =
    "/releases/talvovpn/updates/stable/windows-arm64.json";
// Every package lives below this folder of the update host.
inline constexpr std::string_view update_package_folder = "/releases/talvovpn/updates/";
inline constexpr std::string_view update_platform = "windows-arm64";

inline constexpr std::uint64_t min_update_size = 1'000;
inline constexpr std::uint64_t max_update_size = 1'500'000'000;
// How far a publication time may lie ahead of this computer's clock.
inline constexpr std::uint64_t update_clock_leeway_secs = 300;
// A manifest is valid for at most 366 days after its publication.
inline constexpr std::uint64_t max_update_validity_secs = 31'622'400;

// The check's own client: longer than the API's 20 s, since a slow mirror is no reason to miss a
// release.
inline constexpr std::chrono::milliseconds update_connect_timeout{10'000};
inline constexpr std::chrono::milliseconds update_total_timeout{30'000};

// MAJOR.MINOR.PATCH, compared part by part.
struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;

    friend auto operator<=>(const Version&, const Version&) = default;
};

// Each part 1 to 6 ASCII digits, no leading zero unless the part is "0". Nothing else is a
// version: no suffix, no fourth part.
std::optional<Version> parse_version(std::string_view text);

// The signed description of a release.
struct Manifest {
    std::string version;
    std::string minimum_version;
    std::string platform;
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;
    std::uint64_t published_at = 0;  // Unix seconds
    std::uint64_t expires_at = 0;    // Unix seconds
    // Release notes by language.
    std::map<std::string, std::string> notes;
};

// Exactly the nine keys with their types; any other key, a repeated key or another type is
// "updateInvalid". The values' rules are checked by verify_signed_update.
Result<Manifest> read_manifest(std::string_view payload);

// The host of an update origin that is exactly "https://<host>" (no port, path, user or trailing
// slash); none for anything else.
std::optional<std::string> update_host_of_origin(std::string_view origin);

// Proves the envelope with `public_key` (standard Base64 of an Ed25519 key) over the payload's
// bytes and checks every manifest rule at `now` (Unix seconds) for packages on `update_host`.
// Every failure is "updateInvalid".
Result<Manifest> verify_signed_update(const SignedUpdate& update, std::uint64_t now,
                                      std::string_view public_key, std::string_view update_host);

// A transport configuration for the check: `base`'s trust store and routing, the check's own
// time-outs.
HttpTransportConfig update_transport_config(HttpTransportConfig base);

// Fetches, verifies and records the manifest: a newer release is offered in the state and its
// envelope kept for the service. "updateUnavailable" when the manifest cannot be fetched,
// "updateInvalid" when what came back is not a valid signed manifest; a failure changes nothing.
// Takes the state lock only to record; call without the state or vault lock held.
Result<void> check_for_update(Host& host, const HostDependencies& dependencies);

}  // namespace vpn
