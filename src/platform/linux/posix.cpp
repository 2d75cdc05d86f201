/*
 * Expresses Unix file permissions as the access-list entries the platform interface works with.
 * The raw ACL attribute is decoded into entries first, and these are then combined with the owner,
 * group and mode bits. The result lists what each identity is granted and holds no Deny entries.
 */
#include "platform/linux/posix.h"

#include <cstring>

#include "base/byte_order.h"
#include "platform/identity.h"

namespace vpn::linux_layer {

std::optional<std::string> native_path(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (text.empty() || text.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return text;
}

namespace {

constexpr std::uint32_t acl_xattr_version = 2;
constexpr std::uint16_t acl_user_obj = 0x01;
constexpr std::uint16_t acl_user = 0x02;
constexpr std::uint16_t acl_group_obj = 0x04;
constexpr std::uint16_t acl_group = 0x08;
constexpr std::uint16_t acl_mask = 0x10;
constexpr std::uint16_t acl_other = 0x20;

std::uint32_t read_rights() {
    return access::file_read_data | access::file_read_ea | access::file_read_attributes |
           access::read_control | access::synchronize;
}

std::uint32_t write_rights(bool directory) {
    std::uint32_t mask = access::file_write_data | access::file_append_data |
                         access::file_write_attributes | access::file_write_ea;
    // Write permission on a folder lets its holder delete and rename any entry in it.
    if (directory) {
        mask |= access::file_delete_child;
    }
    return mask;
}

// The bits add up: 5 (r-x) gives the read rights plus execute, and 2 on a folder also brings the
// right to delete its entries.
std::uint32_t rights_from_bits(unsigned rwx, bool directory) {
    std::uint32_t mask = 0;
    if (rwx & 4) {
        mask |= read_rights();
    }
    if (rwx & 2) {
        mask |= write_rights(directory);
    }
    if (rwx & 1) {
        mask |= access::file_execute | access::file_read_attributes | access::synchronize;
    }
    return mask;
}

Ace allow(std::string sid, std::uint32_t mask) {
    return Ace{AceType::Allow, 0, mask, std::move(sid)};
}

}  // namespace

std::optional<std::vector<PosixAclEntry>> parse_posix_acl(std::span<const std::uint8_t> bytes) {
    auto u16 = [&](std::size_t at) { return load_u16_le(bytes.subspan(at).first<2>()); };
    auto u32 = [&](std::size_t at) { return load_u32_le(bytes.subspan(at).first<4>()); };
    // The size test must come first, as reading the version needs four bytes. After that header
    // each entry takes eight, so 28 bytes hold three entries. A bare header gives an empty list,
    // which aces_from_mode treats as no ACL.
    if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0 || u32(0) != acl_xattr_version) {
        return std::nullopt;
    }
    std::vector<PosixAclEntry> entries;
    for (std::size_t at = 4; at < bytes.size(); at += 8) {
        entries.push_back(PosixAclEntry{u16(at), u16(at + 2), u32(at + 4)});
    }
    return entries;
}

// For mode 0640 without an ACL, the owner gets read, write and write_dac, the group gets read, and
// everyone gets an entry with an empty mask.
std::vector<Ace> aces_from_mode(uid_t owner, gid_t group, mode_t mode, bool directory,
                                const std::vector<PosixAclEntry>& acl) {
    // The owner may always change the mode, whatever its own bits say.
    std::vector<Ace> aces;
    aces.push_back(allow(sid_for_user(owner),
                         rights_from_bits((mode >> 6) & 7, directory) | access::write_dac));
    if (acl.empty()) {
        aces.push_back(allow(sid_for_group(group), rights_from_bits((mode >> 3) & 7, directory)));
        aces.push_back(allow(std::string(everyone_sid), rights_from_bits(mode & 7, directory)));
        return aces;
    }
    // With an ACL the group bits of the mode are the mask; the owning group's own entry is in the
    // ACL.
    unsigned mask = 7;
    // A pass of its own, because the mask limits entries that may stand before it in the list.
    // With no mask entry it stays 7 and limits nothing; with mask 4, an entry of 6 shrinks to 4.
    for (const auto& e : acl) {
        if (e.tag == acl_mask) {
            mask = e.perm & 7;
        }
    }
    for (const auto& e : acl) {
        switch (e.tag) {
            case acl_user_obj:
                break;  // Already described by the mode's owner bits.
            case acl_user:
                aces.push_back(
                    allow(sid_for_user(e.id), rights_from_bits(e.perm & mask, directory)));
                break;
            case acl_group_obj:
                // The owning group's entry carries no useful id, so the file's group is used,
                // whereas a named group below brings its own.
                aces.push_back(
                    allow(sid_for_group(group), rights_from_bits(e.perm & mask, directory)));
                break;
            case acl_group:
                aces.push_back(
                    allow(sid_for_group(e.id), rights_from_bits(e.perm & mask, directory)));
                break;
            case acl_other:
                // The mask does not apply to others, so their bits come straight from the mode.
                aces.push_back(
                    allow(std::string(everyone_sid), rights_from_bits(mode & 7, directory)));
                break;
            case acl_mask:
                break;
            default:
                // An entry kind this code does not know: let it count as unverifiable.
                aces.push_back(Ace{AceType::Other, 0, access::file_all_access, ""});
                break;
        }
    }
    return aces;
}

}  // namespace vpn::linux_layer
