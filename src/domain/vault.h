#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/secure_bytes.h"
#include "base/uuid.h"
#include "domain/profile.h"
#include "domain/storage_context.h"
#include "platform/protect.h"

namespace vpn {

// The signed-in account and its tokens.
struct Session {
    std::uint64_t user_id = 0;
    std::string username;
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_at = 0;  // Unix seconds

    friend bool operator==(const Session&, const Session&) = default;
};

// The device identity of one account on this computer.
struct Identity {
    Uuid id;
    std::string private_key;  // standard Base64 of the 32-byte key
    std::optional<Profile> profile;

    friend bool operator==(const Identity&, const Identity&) = default;
};

// What is kept secret between runs. Identities stay when the session is cleared.
struct Vault {
    std::optional<Session> session;
    std::map<std::uint64_t, Identity> identities;  // by user id, ascending

    friend bool operator==(const Vault&, const Vault&) = default;
};

inline constexpr std::string_view credentials_file_name = "credentials.bin";
inline constexpr std::string_view credentials_description = "TalvoVPN credentials";
// Both the plain text handed to protection and the blob on disk stay within this.
inline constexpr std::size_t credentials_size_limit = 65'536;

enum class ProtectDirection { Protect, Unprotect };

// The compact JSON text of the vault, identities in ascending numeric order of the user id.
SecureString serialize_vault(const Vault& vault);

// Reads the plain JSON text. Unknown keys are skipped, but the profile inside an identity is read
// strictly. Inside "identities" the later of two same-named members wins; any other repeated key
// fails. Every failure is "storageUnavailable".
Result<Vault> read_vault(std::string_view text);
// `session`: null or absent is none; otherwise all five fields.
Result<std::optional<Session>> read_session(const nlohmann::json* value);
// One member of "identities".
Result<Identity> read_identity(const nlohmann::json& value);
// The user id a member name stands for: only the canonical decimal text the writer produces.
std::optional<std::uint64_t> parse_user_id_name(std::string_view name);

// Protects or unprotects for the current user. Input over the size limit is refused before the
// protection layer sees it. The layer's own output buffer is wiped before it is released.
Result<SecureBytes> protect_credentials_blob(std::span<const std::uint8_t> bytes,
                                             ProtectDirection direction,
                                             DataProtection& protection = system_data_protection());

// Protects the vault and replaces credentials.bin in the per-user folder. A blob that would be
// refused when read back is not written. On failure the file and the vault are unchanged.
Result<void> save_credentials(const Vault& vault, const StorageContext& context = {},
                              DataProtection& protection = system_data_protection());

}  // namespace vpn
