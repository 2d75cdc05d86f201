/*
 * Recovers a record's timestamp straight from its text, without building a JSON tree. One path
 * checks the whole line: a cursor walks it once, each name is looked up for its place in the
 * output order, and the value is tested by the kind that place holds. The other path searches for
 * the timestamp member and reads its digits, so it is fit only for lines already known to be in
 * written form. Both return nothing when no timestamp can be had.
 */
#include "journal/record_rules.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "journal/allow_lists.h"
#include "journal/record_internals.h"

namespace vpn {

using record_internal::is_component_word;
using record_internal::is_version_text;
using record_internal::LineCursor;
using record_internal::max_line_column;
using record_internal::output_key_places;
using record_internal::output_keys;
using record_internal::OutputKey;
using record_internal::Slot;

namespace {

bool is_written_uuid(std::string_view text) {
    // The length is tested first, which keeps the four fixed indexes in range.
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
        text[23] != '-') {
        return false;
    }
    bool hex = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        hex &= (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
    }
    return hex;
}

// Whether the member's value is written exactly as the writer would write it for this key.
bool written_value(LineCursor& line, const OutputKey& key, std::uint64_t& timestamp) {
    auto text_in = [&](auto accepts) {
        std::optional<std::string_view> text = line.plain_string();
        return text.has_value() && accepts(*text);
    };
    switch (key.slot) {
        case Slot::schema:
            // Only the one character is consumed: for 21 the 1 is left over, and the caller then
            // finds neither a comma nor a closing brace and refuses the line.
            return line.take('2');
        case Slot::timestamp:
            if (auto number = line.integer<std::uint64_t>()) {
                timestamp = *number;
                return true;
            }
            return false;
        case Slot::event:
            return text_in(is_diagnostic_event);
        case Slot::word:
            return text_in(is_diagnostic_value);
        case Slot::number:
            return line.integer<std::int64_t>().has_value();
        case Slot::id:
            return text_in(is_written_uuid);
        case Slot::process:
            return line.integer<std::uint64_t>().has_value();
        case Slot::component:
            return text_in(is_component_word);
        case Slot::version:
            return text_in(is_version_text);
        case Slot::desired:
            return line.take("true") || line.take("false");
        case Slot::line:
        case Slot::column: {
            auto number = line.integer<std::uint64_t>();
            // The normaliser drops larger numbers, so 10000000 passes and 10000001 refuses the
            // line.
            return number.has_value() && *number <= max_line_column;
        }
        case Slot::asset:
            return text_in(is_valid_asset_name);
    }
    return false;
}

}  // namespace

std::optional<std::uint64_t> written_record_time(std::string_view text) {
    // Every member must be one the writer writes, in its order (so none is repeated), holding a
    // value it would keep unchanged; then the normaliser would give back these very bytes.
    LineCursor line(text);
    if (!line.take('{')) {
        return std::nullopt;
    }
    const std::vector<OutputKey>& keys = output_keys();
    std::size_t next = 0;
    bool has_schema = false;
    bool has_event = false;
    bool has_timestamp = false;
    std::uint64_t timestamp = 0;
    do {
        std::optional<std::string_view> name = line.plain_string();
        if (!name || !line.take(':')) {
            return std::nullopt;
        }
        const std::size_t* place = output_key_places().find(*name);
        // After a name at place 3, next is 4, so place 3 again or an earlier one is refused, while
        // a jump to 6 is fine because members may be left out.
        if (place == nullptr || *place < next) {
            return std::nullopt;
        }
        const OutputKey& key = keys[*place];
        next = *place + 1;
        if (!written_value(line, key, timestamp)) {
            return std::nullopt;
        }
        has_schema = has_schema || key.slot == Slot::schema;
        has_event = has_event || key.slot == Slot::event;
        has_timestamp = has_timestamp || key.slot == Slot::timestamp;
    } while (line.take(','));
    // Other members may be missing, but these three are required, as the normaliser returns
    // nothing without them; text after the brace also refuses the line.
    if (!line.take('}') || !line.at_end() || !has_schema || !has_event || !has_timestamp) {
        return std::nullopt;
    }
    return timestamp;
}

std::optional<std::uint64_t> written_line_time(std::string_view line) {
    // In the written form no value holds a quote, so the first such name is the member.
    constexpr std::string_view name = "\"timestampMs\":";
    const std::size_t at = line.find(name);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    // Reading stops at the first non-digit, and what follows is not checked.
    LineCursor digits(line.substr(at + name.size()));
    return digits.integer<std::uint64_t>();
}
}  // namespace vpn
