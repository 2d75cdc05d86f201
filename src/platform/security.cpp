/*
 * Turns SDDL text into a SecurityDescriptor by consuming a string_view from the front, piece by
 * piece. parse_sddl hands every grantee other than SY to is_valid_sid_text, and the first mismatch
 * ends the whole parse with permission_denied, dropping the entries gathered so far.
 */
#include "platform/security.h"

#include "platform/identity.h"

namespace vpn {

// "S-1-5-18" counts two parts and passes; "S-1-5" has one part and fails, and "S-1-5-" fails
// because no digit follows the last dash.
bool is_valid_sid_text(std::string_view text) {
    constexpr std::string_view prefix = "S-1-";
    if (!text.starts_with(prefix)) {
        return false;
    }
    text.remove_prefix(prefix.size());
    int parts = 0;
    while (true) {
        std::size_t digits = 0;
        std::uint64_t value = 0;
        // Sixteen digits cannot overflow 64 bits. A longer number leaves a digit where a dash is
        // required, so it is refused below even when the extra digits are leading zeros.
        while (digits < text.size() && digits < 16 && text[digits] >= '0' && text[digits] <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(text[digits] - '0');
            ++digits;
        }
        // The identifier authority is 48-bit, every sub-authority 32-bit.
        const std::uint64_t limit = parts == 0 ? 0xFFFF'FFFF'FFFFull : 0xFFFF'FFFFull;
        if (digits == 0 || value > limit) {
            return false;
        }
        ++parts;
        text.remove_prefix(digits);
        if (text.empty()) {
            break;
        }
        if (text.front() != '-') {
            return false;
        }
        text.remove_prefix(1);
    }
    // The identifier authority plus at least one sub-authority, at most fifteen of them.
    return parts >= 2 && parts <= 16;
}

Result<SecurityDescriptor> parse_sddl(std::string_view sddl) {
    std::string_view text = sddl;
    constexpr std::string_view header = "D:P";
    constexpr std::string_view entry_head = "(A;OICI;FA;;;";
    if (!text.starts_with(header)) {
        return codes::permission_denied;
    }
    text.remove_prefix(header.size());
    SecurityDescriptor descriptor;
    descriptor.dacl_protected = true;
    descriptor.sddl = sddl;
    while (!text.empty()) {
        if (!text.starts_with(entry_head)) {
            return codes::permission_denied;
        }
        text.remove_prefix(entry_head.size());
        std::size_t close = text.find(')');
        if (close == std::string_view::npos) {
            return codes::permission_denied;
        }
        std::string_view sid = text.substr(0, close);
        text.remove_prefix(close + 1);
        std::string sid_text;
        // The alias is replaced here, so the entry stores local_system_sid and never the two
        // letters.
        if (sid == "SY") {
            sid_text = local_system_sid;
        } else if (is_valid_sid_text(sid)) {
            sid_text = sid;
        } else {
            return codes::permission_denied;
        }
        descriptor.dacl.push_back(Ace{AceType::Allow,
                                      ace_flags::object_inherit | ace_flags::container_inherit,
                                      access::file_all_access, std::move(sid_text)});
    }
    // The bare header "D:P" skips the loop and leaves a list that grants nobody access.
    if (descriptor.dacl.empty()) {
        return codes::permission_denied;
    }
    return descriptor;
}

}  // namespace vpn
