/*
 * Turns the vault into JSON and back, and carries it through data protection into the credentials
 * file. Saving runs from serialize_vault through protect_credentials_blob to an atomic file write,
 * with the serialized text held in secure buffers. Reading runs from read_vault down to
 * read_session and read_identity, and failures on the way end in the same storage error, so a
 * caller can't tell which part was bad. The key names and the spelling of user ids must stay the
 * same on both sides.
 */
#include "domain/vault.h"

#include <algorithm>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "domain/app_folders.h"
#include "domain/atomic_file.h"

namespace vpn {
namespace {

constexpr ErrorCode unreadable = codes::storage_unavailable;

// Takes the writer of any string type; serialize_vault passes its secure one, so the tokens are
// written into that buffer. read_session needs all five fields, so a field dropped here would make
// the saved file unreadable.
template <typename String>
void write_session(BasicJsonWriter<String>& writer, const Session& session) {
    writer.begin_object();
    writer.u64_field("user_id", session.user_id);
    writer.string_field("username", session.username);
    writer.string_field("access_token", session.access_token);
    writer.string_field("refresh_token", session.refresh_token);
    writer.u64_field("expires_at", session.expires_at);
    writer.end_object();
}

}  // namespace

// Both top-level keys are written even when there is nothing to store: a signed-out vault gives a
// null "session", and an empty map gives the empty "identities" object that read_vault insists on.
SecureString serialize_vault(const Vault& vault) {
    SecureJsonWriter writer;
    writer.begin_object();
    writer.key("session");
    if (vault.session) {
        write_session(writer, *vault.session);
    } else {
        writer.null();
    }
    // The map is keyed by the number, so members come out in numeric order ("7" before "1000").
    writer.begin_object_field("identities");
    for (const auto& [user_id, identity] : vault.identities) {
        writer.begin_object_field(std::to_string(user_id));
        write_uuid_field(writer, "id", identity.id);
        writer.string_field("private_key", identity.private_key);
        writer.key("profile");
        if (identity.profile) {
            serialize_profile(*identity.profile, writer);
        } else {
            writer.null();
        }
        writer.end_object();
    }
    writer.end_object();
    writer.end_object();
    return writer.take();
}

// UINT64_MAX has 20 digits, so longer names are refused before the loop. Leading zeros are refused
// so that "7" and "07" can't both stand for user 7; "0" alone passes.
std::optional<std::uint64_t> parse_user_id_name(std::string_view name) {
    if (name.empty() || name.size() > 20 || (name.size() > 1 && name.front() == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With 1844674407370955161 read so far, a final 5
        // gives exactly UINT64_MAX and passes; a final 6 lowers the quotient to
        // 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

Result<std::optional<Session>> read_session(const nlohmann::json* value) {
    if (value == nullptr || value->is_null()) {
        return std::optional<Session>();
    }
    auto reader = TRY(ObjectReader::open(*value, UnknownKeys::Skip, unreadable));
    Session session;
    session.user_id = TRY(reader.required_u64("user_id"));
    session.username = TRY(reader.required_string("username"));
    session.access_token = TRY(reader.required_string("access_token"));
    session.refresh_token = TRY(reader.required_string("refresh_token"));
    session.expires_at = TRY(reader.required_u64("expires_at"));
    return std::optional<Session>(std::move(session));
}

Result<Identity> read_identity(const nlohmann::json& value) {
    auto reader = TRY(ObjectReader::open(value, UnknownKeys::Skip, unreadable));
    Identity identity;
    // The nil id is accepted here, unlike for rules.
    auto id = Uuid::parse(TRY(reader.required_string("id")));
    if (!id) {
        return unreadable;
    }
    identity.id = *id;
    identity.private_key = TRY(reader.required_string("private_key"));
    // An absent profile leaves this pointer null and an explicit null is let through, so both end
    // as an identity without a profile.
    const nlohmann::json* profile = nullptr;
    if (reader.contains("profile")) {
        profile = TRY(reader.required_value("profile", Nulls::Allow));
    }
    if (profile != nullptr && !profile->is_null()) {
        auto read = read_profile(*profile);
        if (read.is_error()) {
            return unreadable;
        }
        identity.profile = read.release_value();
    }
    return identity;
}

Result<Vault> read_vault(std::string_view text) {
    JsonReadOptions options;
    options.on_repeated_key = keep_later_at("/identities");
    auto value = TRY(read_json(text, unreadable, options));
    auto reader = TRY(ObjectReader::open(value, UnknownKeys::Skip, unreadable));
    Vault vault;
    const nlohmann::json* session = nullptr;
    if (reader.contains("session")) {
        session = TRY(reader.required_value("session", Nulls::Allow));
    }
    vault.session = TRY(read_session(session));
    auto identities = TRY(reader.required_object("identities", UnknownKeys::Skip));
    for (const auto& [name, member] : identities.object().items()) {
        auto user_id = parse_user_id_name(name);
        if (!user_id) {
            return unreadable;
        }
        // Names are canonical and the parsed object holds one member per name, so two members
        // can't reach the same user id here. One unreadable identity fails the whole vault.
        vault.identities.insert_or_assign(*user_id, TRY(read_identity(member)));
    }
    return vault;
}

// Only the input is measured against the limit. Protection can add bytes, so a protected result
// may exceed it; save_credentials tests for that before writing.
Result<SecureBytes> protect_credentials_blob(std::span<const std::uint8_t> bytes,
                                             ProtectDirection direction,
                                             DataProtection& protection) {
    if (bytes.size() > credentials_size_limit) {
        return unreadable;
    }
    auto output = direction == ProtectDirection::Protect
                      ? protection.protect(bytes, credentials_description)
                      : protection.unprotect(bytes);
    if (output.is_error()) {
        return unreadable;
    }
    // This is a view into the layer's buffer, so the copy has to be made before the wipe below
    // clears it.
    auto system_bytes = output.value().bytes();
    SecureBytes copy(system_bytes.begin(), system_bytes.end());
    if (direction == ProtectDirection::Unprotect) {
        // The layer frees its buffer as it is; the plain text must not outlive this copy.
        wipe_memory(system_bytes.data(), system_bytes.size());
    }
    return copy;
}

Result<void> save_credentials(const Vault& vault, const StorageContext& context,
                              DataProtection& protection) {
    // Both buffers zero themselves when released, on every path out of here.
    SecureString plain = serialize_vault(vault);
    // The span borrows the memory of `plain`, which must stay alive and unchanged until protection
    // has run.
    auto plain_bytes = std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
    SecureBytes blob = TRY(protect_credentials_blob(plain_bytes, ProtectDirection::Protect, protection));
    // The loader refuses a blob over the limit, so a larger one would lock the user out at the
    // next start; refuse it now while the previous file is still good.
    if (blob.size() > credentials_size_limit) {
        return unreadable;
    }
    auto folder = TRY(resolve_app_data_dir(context));
    return write_file_atomically(folder / std::string(credentials_file_name),
                                 std::span<const std::uint8_t>(blob), context);
}

}  // namespace vpn
