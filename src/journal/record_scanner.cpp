/*
 * Reads one JSON line in a single forward pass, filling fixed slots instead of building a tree.
 * scan() clears both levels and hands the outer braces to object(), which checks each name, then
 * gives its value to scalar() or, for a nested record, calls itself once more. One failed step
 * anywhere makes the whole line give null, so a partly filled level never reaches the caller.
 */
#include "journal/record_scanner.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace vpn::record_internal {

using nlohmann::json;

const RecordMembers* RecordScanner::scan(std::string_view line) {
    cursor_ = LineCursor(line);
    // Old values stay in their slots after the resets, but no member points at them any more.
    envelope_.reset();
    record_.reset();
    cursor_.skip_space();
    if (!cursor_.take('{') || !object(envelope_, true)) {
        return nullptr;
    }
    cursor_.skip_space();
    return cursor_.at_end() ? &envelope_.members : nullptr;
}

// A null slot means the name is not one the normaliser reads: its value is dropped and the line
// still counts as readable.
bool RecordScanner::put(json* slot, json value) {
    if (slot != nullptr) {
        *slot = std::move(value);
    }
    return true;
}

bool RecordScanner::scalar(json* slot) {
    if (cursor_.next_is('"')) {
        std::optional<std::string_view> text = cursor_.plain_string();
        if (!text) {
            return false;
        }
        if (slot != nullptr) {
            // Assigning into the string left by an earlier line can reuse its buffer.
            if (slot->is_string()) {
                slot->get_ref<std::string&>().assign(*text);
            } else {
                *slot = std::string(*text);
            }
        }
        return true;
    }
    if (cursor_.take("true")) {
        return put(slot, true);
    }
    if (cursor_.take("false")) {
        return put(slot, false);
    }
    if (cursor_.take("null")) {
        return put(slot, nullptr);
    }
    if (cursor_.next_is('-')) {
        std::optional<std::int64_t> number = cursor_.integer<std::int64_t>();
        return number && put(slot, *number);
    }
    std::optional<std::uint64_t> number = cursor_.integer<std::uint64_t>();
    return number && put(slot, *number);
}

bool RecordScanner::object(Level& level, bool top) {
    cursor_.skip_space();
    if (cursor_.take('}')) {
        return true;
    }
    do {
        cursor_.skip_space();
        std::optional<std::string_view> name = cursor_.plain_string();
        if (!name) {
            return false;
        }
        // Writers put names in order, and a name after all the others repeats none of them.
        if (!level.names.empty() && !(level.names.back() < *name)) {
            level.in_order = false;
        }
        // For the names a, c, b, c, the b clears in_order, so it and every later name is searched
        // for, and the second c refuses the line.
        if (!level.in_order &&
            std::find(level.names.begin(), level.names.end(), *name) != level.names.end()) {
            return false;
        }
        level.names.push_back(*name);
        cursor_.skip_space();
        if (!cursor_.take(':')) {
            return false;
        }
        cursor_.skip_space();
        const RecordKey* known = record_keys().find(*name);
        const std::optional<RecordKey> key =
            known ? std::optional<RecordKey>(*known) : std::nullopt;
        // A "record" holding a scalar takes the other branch and is kept as an ordinary member.
        if (top && key == RecordKey::record && cursor_.take('{')) {
            if (!object(record_, false)) {
                return false;
            }
            level.members.set_record(&record_.members);
        } else {
            json* slot = key ? &level.values[static_cast<std::size_t>(*key)] : nullptr;
            if (!scalar(slot)) {
                return false;
            }
            if (slot != nullptr) {
                level.members.set(*key, slot);
            }
        }
        cursor_.skip_space();
    } while (cursor_.take(','));
    return cursor_.take('}');
}

}  // namespace vpn::record_internal
