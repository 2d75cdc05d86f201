#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal/record_internals.h"
#include "journal/record_rules.h"

namespace vpn::record_internal {

// Reads a record line's members as the strict reader and RecordMembers would, without a tree,
// for the simple lines the journal writers produce: an object of plain strings (printable ASCII
// without escapes), integers, booleans and nulls, holding at most a "record" object of the same.
// Whatever else a line holds (other nesting, fractions, escapes, repeated names, text outside
// ASCII, bad syntax) is left to the strict reader: scan() then gives none, never a verdict.
class RecordScanner {
public:
    // The envelope's members, valid until the next scan.
    const RecordMembers* scan(std::string_view line);

private:
    static constexpr std::size_t key_count = static_cast<std::size_t>(RecordKey::count);

    // One object's members, and the values the line gave them; reused from line to line.
    struct Level {
        RecordMembers members;
        std::array<nlohmann::json, key_count> values;
        std::vector<std::string_view> names;
        bool in_order = true;

        void reset() {
            members = RecordMembers();
            names.clear();
            in_order = true;
        }
    };

    static bool put(nlohmann::json* slot, nlohmann::json value);

    // A scalar into `slot` (when the name is one the normaliser reads), typed as the strict
    // reader types it: unsigned for digits, signed for a minus sign. "-0", fractions, exponents
    // and integers beyond 64 bits are left to the strict reader.
    bool scalar(nlohmann::json* slot);

    // The members of an object whose "{" has been read, up to its "}". Only the top object may
    // hold an object, under "record".
    bool object(Level& level, bool top);

    LineCursor cursor_;
    Level envelope_;
    Level record_;
};

}  // namespace vpn::record_internal
