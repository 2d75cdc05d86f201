#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vpn {

// Access rights, with the values of the Windows access masks the code reasons about.
namespace access {
inline constexpr std::uint32_t file_read_data = 0x0001;    // list a folder
inline constexpr std::uint32_t file_write_data = 0x0002;   // add a file
inline constexpr std::uint32_t file_append_data = 0x0004;  // add a subfolder
inline constexpr std::uint32_t file_read_ea = 0x0008;
inline constexpr std::uint32_t file_write_ea = 0x0010;
inline constexpr std::uint32_t file_execute = 0x0020;  // traverse a folder
inline constexpr std::uint32_t file_delete_child = 0x0040;
inline constexpr std::uint32_t file_read_attributes = 0x0080;
inline constexpr std::uint32_t file_write_attributes = 0x0100;
inline constexpr std::uint32_t delete_right = 0x0001'0000;
inline constexpr std::uint32_t read_control = 0x0002'0000;
inline constexpr std::uint32_t write_dac = 0x0004'0000;
inline constexpr std::uint32_t write_owner = 0x0008'0000;
inline constexpr std::uint32_t synchronize = 0x0010'0000;
inline constexpr std::uint32_t generic_all = 0x1000'0000;
inline constexpr std::uint32_t generic_write = 0x4000'0000;
inline constexpr std::uint32_t file_all_access = 0x001F'01FF;
}  // namespace access

enum class AceType { Allow, Deny, AllowObject, Other };

namespace ace_flags {
inline constexpr std::uint8_t object_inherit = 0x01;
inline constexpr std::uint8_t container_inherit = 0x02;
inline constexpr std::uint8_t inherit_only = 0x08;
}  // namespace ace_flags

struct Ace {
    AceType type = AceType::Allow;
    std::uint8_t flags = 0;
    std::uint32_t mask = 0;
    // The grantee's SID text; empty when the entry's SID is not valid.
    std::string sid;

    friend bool operator==(const Ace&, const Ace&) = default;
};

// What a new object is created with.
struct SecurityDescriptor {
    bool dacl_protected = false;
    std::vector<Ace> dacl;
    // The SDDL text it was read from, so what was asked for can be shown and checked.
    std::string sddl;

    friend bool operator==(const SecurityDescriptor&, const SecurityDescriptor&) = default;
};

// Reads the small SDDL subset the product writes: "D:P" followed by one or more
// "(A;OICI;FA;;;<SID>)" entries, where <SID> is "SY" or an "S-1-..." text. Anything else fails with
// "permissionDenied", so a descriptor is never half-understood.
Result<SecurityDescriptor> parse_sddl(std::string_view text);

// True for "S-1-<authority>(-<sub-authority>)+" with decimal numbers.
bool is_valid_sid_text(std::string_view text);

// The owner and access list of an existing object, and what the object itself is.
struct ObjectSecurity {
    bool reparse_point = false;
    bool directory = false;
    // None when the owner is not a valid SID.
    std::optional<std::string> owner_sid;
    // None is a NULL access list (everyone may do anything).
    std::optional<std::vector<Ace>> dacl;
};

class SecurityQuery {
public:
    virtual ~SecurityQuery() = default;
    // Opens the path itself (never following a link) and reads its owner and access list. Fails
    // with "permissionDenied" when the path cannot be opened or read.
    virtual Result<ObjectSecurity> query(const std::filesystem::path& path) = 0;
};

SecurityQuery& system_security_query();

}  // namespace vpn
