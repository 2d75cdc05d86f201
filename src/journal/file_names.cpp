/*
 * Recognises script asset names and journal file names by their exact shape. The journal parser
 * strips a known prefix and the suffix, checks the 13-digit time and the ids that remain, and only
 * then turns the digits into a number; a name that fails any step yields no value.
 */
#include "journal/record_rules.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/uuid.h"

namespace vpn {

namespace {

bool is_ascii_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_hyphenated_uuid(std::string_view text) {
    return text.size() == 36 && Uuid::parse(text).has_value();
}

}  // namespace

bool is_valid_asset_name(std::string_view name) {
    // Prefix and suffix cannot overlap, so the shortest accepted name is "index-.js".
    if (name.size() < 6 || name.size() > 79 || !name.starts_with("index-") ||
        !name.ends_with(".js")) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

std::optional<std::uint64_t> parse_journal_file_name(std::string_view name) {
    std::string_view rest;
    bool run_name = false;
    if (name.size() >= 7 && name.starts_with("vpnlog-")) {
        rest = name.substr(7);
    } else if (name.starts_with("run-")) {
        rest = name.substr(4);
        run_name = true;
    } else if (name.starts_with("incident-")) {
        rest = name.substr(9);
    } else {
        return std::nullopt;
    }
    if (!rest.ends_with(".jsonl")) {
        return std::nullopt;
    }
    std::string_view middle = rest.substr(0, rest.size() - 6);
    std::size_t dash = middle.find('-');
    // A first dash at 13 also proves that `middle` has at least 14 characters, so `substr(14)`
    // below cannot throw.
    if (dash != 13 || !is_ascii_digits(middle.substr(0, 13))) {
        return std::nullopt;
    }
    std::string_view ids = middle.substr(14);
    // Only a "run-" name may carry two ids: 36 + 1 + 36 = 73 characters.
    bool accepted = is_hyphenated_uuid(ids) ||
                    (run_name && ids.size() == 73 && ids[36] == '-' &&
                     is_hyphenated_uuid(ids.substr(0, 36)) && is_hyphenated_uuid(ids.substr(37)));
    if (!accepted) {
        return std::nullopt;
    }
    std::uint64_t ms = 0;
    for (char c : middle.substr(0, 13)) {
        // Thirteen digits stay below 10^13, so this cannot overflow 64 bits.
        ms = ms * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return ms;
}

}  // namespace vpn
