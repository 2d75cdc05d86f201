/*
 * Finds out whether a newer release exists and records the answer in the host state. The path is a
 * chain in which each step relies on the one before: the configured origin gives the host, the
 * envelope is fetched from it, the signature is proved over the payload bytes, and then the
 * payload is parsed and its values are judged. The state lock is taken after all of that, so a
 * slow server does not hold it and a failure leaves the state as it was.
 */
#include "host/update_check.h"

#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json_reader.h"
#include "base/url.h"
#include "base/verify.h"
#include "deployment_config.h"
#include "domain/api_checks.h"

namespace vpn {
namespace {

// Six digits keep a part at 999999 or below, so the uint32 sum in parse_version cannot overflow.
constexpr std::size_t max_version_part_digits = 6;

Result<void> refuse() {
    return codes::update_invalid;
}

// Turns a condition into a Result, so that TRY leaves the calling function at the first rule that
// does not hold. All rules share one error code, which does not tell which of them failed.
Result<void> check(bool holds) {
    return holds ? ok() : refuse();
}

// Parsed once, on first use. The built-in version must itself have the MAJOR.MINOR.PATCH form, or
// VPN_VERIFY fails.
const Version& running_version() {
    static const Version version = [] {
        const std::optional<Version> parsed = parse_version(deployment::app_version);
        VPN_VERIFY(parsed.has_value());
        return *parsed;
    }();
    return version;
}

// Upper case is refused. Empty text passes, so the caller has to check the length as well.
bool is_lower_hex(std::string_view text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The text prefix pins the host as written; the parsed parts catch what the prefix cannot see
// (credentials, a query, a fragment), and the path is judged as the parser normalised it.
Result<void> check_package_url(std::string_view text, std::string_view update_host) {
    // The folder constant begins with a slash, which ends the host name: a longer name that merely
    // starts with update_host does not match.
    const std::string prefix =
        "https://" + std::string(update_host) + std::string(update_package_folder);
    TRY(check(text.starts_with(prefix)));
    const Result<Url> parsed = parse_url(text);
    TRY(check(parsed.has_value()));
    const Url& url = parsed.value();
    TRY(check(url.scheme == "https" && url.host.has_value() && url.host->kind == HostKind::domain &&
              url.host->name == update_host && !url.port.has_value() && url.username.empty() &&
              url.password.empty() && !url.query.has_value() && !url.fragment.has_value() &&
              !url.opaque_path.has_value()));
    const std::string path = url.path_text();
    return check(path.size() >= 10 && path.ends_with("-setup.exe") &&
                 path.find('%') == std::string::npos);
}

// The publication time may lie up to 300 s ahead: with `now` at 800, a manifest published at 1000
// is 200 s ahead and passes, while at 600 it is 400 s ahead and is refused.
Result<void> check_times(const Manifest& manifest, std::uint64_t now) {
    const std::uint64_t published = manifest.published_at;
    const std::uint64_t expires = manifest.expires_at;
    // Written as differences so that no sum can wrap around.
    TRY(check(published >= 1 && (published <= now || published - now <= update_clock_leeway_secs)));
    // `expires > published` must stand before the subtraction, which would wrap around otherwise.
    // A manifest is already refused in the second in which it expires, while a validity of exactly
    // 31,622,400 s is still accepted.
    return check(expires > now && expires > published &&
                 expires - published <= max_update_validity_secs);
}

// No notes at all is fine, but one language other than these two refuses the whole manifest. The
// limit applies to each text on its own and counts bytes, not characters.
Result<void> check_notes(const Manifest& manifest) {
    for (const auto& [language, text] : manifest.notes) {
        TRY(check((language == "en" || language == "ru") && text.size() <= max_update_notes_bytes));
    }
    return ok();
}

Result<void> check_rules(const Manifest& manifest, std::uint64_t now,
                         std::string_view update_host) {
    const std::optional<Version> version = parse_version(manifest.version);
    const std::optional<Version> minimum = parse_version(manifest.minimum_version);
    TRY(check(version.has_value() && minimum.has_value()));
    // A minimum above the offered version would demand something that installing this release
    // cannot meet.
    TRY(check(*minimum <= *version));
    TRY(check(manifest.platform == update_platform));
    TRY(check_package_url(manifest.url, update_host));
    TRY(check(manifest.size >= min_update_size && manifest.size <= max_update_size));
    // A SHA-256 digest has 32 bytes, hence 64 hex digits.
    TRY(check(manifest.sha256.size() == 64 && is_lower_hex(manifest.sha256)));
    TRY(check_times(manifest, now));
    return check_notes(manifest);
}

// Keeps two kinds of failure apart: "updateUnavailable" when no complete reply with status 200 was
// obtained, "updateInvalid" when the server did answer but the content is unusable.
Result<SignedUpdate> fetch_signed_update(const UpdateCheckSettings& settings,
                                         std::string_view update_host) {
    if (!settings.build_transport) {
        return codes::update_unavailable;
    }
    Result<std::shared_ptr<HttpTransport>> transport = settings.build_transport();
    if (transport.is_error() || transport.value() == nullptr) {
        return codes::update_unavailable;
    }
    HttpRequest request;
    request.method = HttpMethod::get;
    request.url = "https://" + std::string(update_host) + std::string(update_manifest_path);
    request.headers.emplace_back("Cache-Control", SecureString("no-cache"));
    request.body_limit = max_update_body_bytes;
    Result<HttpReply> reply = transport.value()->send(std::move(request));
    if (reply.is_error() || reply->status != 200) {
        return codes::update_unavailable;
    }
    // An oversized body counts as a wrong answer, whereas a body that broke off says nothing about
    // the manifest and counts as a failed fetch.
    if (reply->body_state == BodyState::too_large) {
        return codes::update_invalid;
    }
    if (reply->body_state == BodyState::broken) {
        return codes::update_unavailable;
    }
    // Only a view: `reply` must stay alive until the JSON has been read.
    const std::string_view body(reinterpret_cast<const char*>(reply->body.data()),
                                reply->body.size());
    const nlohmann::json value = TRY(read_json(body, codes::update_invalid));
    return read_signed_update(value);
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    std::uint32_t parts[3] = {};
    for (std::size_t index = 0; index < 3; ++index) {
        const std::size_t dot = text.find('.');
        const bool last = index == 2;
        if (last != (dot == std::string_view::npos)) {
            return std::nullopt;
        }
        const std::string_view part = last ? text : text.substr(0, dot);
        // Without leading zeros a version has a single spelling: "0" is a part, "01" is not.
        if (part.empty() || part.size() > max_version_part_digits ||
            (part.size() > 1 && part[0] == '0')) {
            return std::nullopt;
        }
        for (const char c : part) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            parts[index] = parts[index] * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (!last) {
            text.remove_prefix(dot + 1);
        }
    }
    return Version{parts[0], parts[1], parts[2]};
}

Result<Manifest> read_manifest(std::string_view payload) {
    const nlohmann::json value = TRY(read_json(payload, codes::update_invalid));
    // The reader refuses unknown keys, so a field added to the manifest later makes this parser
    // reject it until the field is read here too.
    ObjectReader reader =
        TRY(ObjectReader::open(value, UnknownKeys::Refuse, codes::update_invalid));
    Manifest manifest;
    manifest.version = TRY(reader.required_string("version"));
    manifest.minimum_version = TRY(reader.required_string("minimumVersion"));
    manifest.platform = TRY(reader.required_string("platform"));
    manifest.url = TRY(reader.required_string("url"));
    manifest.size = TRY(reader.required_u64("size"));
    manifest.sha256 = TRY(reader.required_string("sha256"));
    manifest.published_at = TRY(reader.required_u64("publishedAt"));
    manifest.expires_at = TRY(reader.required_u64("expiresAt"));
    const nlohmann::json* notes = TRY(reader.required_value("notes"));
    if (!notes->is_object()) {
        return codes::update_invalid;
    }
    for (const auto& [language, text] : notes->items()) {
        if (!text.is_string()) {
            return codes::update_invalid;
        }
        manifest.notes.emplace(language, text.get<std::string>());
    }
    TRY(reader.finish());
    return manifest;
}

std::optional<std::string> update_host_of_origin(std::string_view origin) {
    const Result<Url> url = parse_url(origin);
    // A host given as an IP address is refused here, since its kind is not `domain`.
    if (url.is_error() || url->scheme != "https" || !url->host ||
        url->host->kind != HostKind::domain) {
        return std::nullopt;
    }
    std::string host = serialize_host(*url->host);
    // Anything the parser would drop or normalise (a default port, a trailing slash, upper case)
    // shows up as a difference from the plain form.
    if (origin != "https://" + host) {
        return std::nullopt;
    }
    return host;
}

// The order matters: the signature covers the payload's bytes as received, so nothing in them is
// parsed until it holds, and the manifest is then read from those same bytes.
Result<Manifest> verify_signed_update(const SignedUpdate& update, std::uint64_t now,
                                      std::string_view public_key, std::string_view update_host) {
    // Sizes first: nothing unbounded is decoded or verified.
    if (update.payload.size() > max_update_payload_bytes ||
        update.signature.size() > max_update_signature_chars) {
        return codes::update_invalid;
    }
    const std::optional<std::vector<std::uint8_t>> signature = base64_decode(update.signature);
    // Ed25519 signatures have 64 bytes and public keys 32. The fixed-size spans below do not check
    // this themselves, so both lengths must be proved before they are built.
    if (!signature || signature->size() != 64) {
        return codes::update_invalid;
    }
    const std::optional<std::vector<std::uint8_t>> key = base64_decode(public_key);
    if (!key || key->size() != 32) {
        return codes::update_invalid;
    }
    // A key that is not a curve point never verifies, so it fails here as well.
    const auto message = std::span(reinterpret_cast<const std::uint8_t*>(update.payload.data()),
                                   update.payload.size());
    if (!ed25519_verify(std::span<const std::uint8_t, 32>(key->data(), 32), message,
                        std::span<const std::uint8_t, 64>(signature->data(), 64))) {
        return codes::update_invalid;
    }
    Manifest manifest = TRY(read_manifest(update.payload));
    TRY(check_rules(manifest, now, update_host));
    return manifest;
}

HttpTransportConfig update_transport_config(HttpTransportConfig base) {
    base.connect_timeout = update_connect_timeout;
    base.total_timeout = update_total_timeout;
    return base;
}

// Each TRY comes before the lock and before the first write, which is why a failed check keeps an
// earlier offer and the earlier check time.
Result<void> check_for_update(Host& host, const HostDependencies& dependencies) {
    const UpdateCheckSettings& settings = dependencies.update_check;
    const std::optional<std::string> update_host = update_host_of_origin(settings.origin);
    if (!update_host) {
        return codes::update_unavailable;
    }
    const SignedUpdate update = TRY(fetch_signed_update(settings, *update_host));
    const Manifest manifest = TRY(verify_signed_update(update, get_unix_seconds(*dependencies.wall),
                                                       settings.public_key, *update_host));
    // Dereferenced without a test because check_rules has already parsed both texts successfully.
    const Version offered = *parse_version(manifest.version);
    const Version minimum = *parse_version(manifest.minimum_version);

    std::lock_guard lock(host.state_lock());
    HostState& state = host.state();
    // Read again under the lock, so the recorded time is that of the update to the state and not
    // of the verification.
    const std::uint64_t now = get_unix_seconds(*dependencies.wall);
    state.last_update_check = now;
    nlohmann::json& map = state.status_map;
    map["updateCheckedAt"] = now;
    // Also withdraws an offer from an earlier check, together with its envelope. No update can be
    // required here: the minimum is at most the offered version, which is at most the running one.
    if (offered <= running_version()) {
        map["availableUpdate"] = nullptr;
        map["remoteUpdateRequired"] = false;
        state.verified_update.reset();
        return ok();
    }
    nlohmann::json notes = nlohmann::json::object();
    for (const auto& [language, text] : manifest.notes) {
        notes[language] = text;
    }
    map["availableUpdate"] = {{"notes", std::move(notes)}, {"version", manifest.version}};
    // With 1.2.0 running and 1.4.0 offered, a minimum of 1.3.0 makes the update required, while a
    // minimum of 1.2.0 leaves it optional.
    map["remoteUpdateRequired"] = running_version() < minimum;
    // Handed to the service exactly as it arrived: the service checks the signature again.
    state.verified_update = update;
    return ok();
}

}  // namespace vpn
