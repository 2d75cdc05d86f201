/*
 * Reads journal text into JSON values and orders such values by time; a line that does not parse
 * is dropped and the rest keep their order.
 */
#include "journal/record_rules.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"

namespace vpn {

using nlohmann::json;

std::uint64_t timeline_time(const json& record) {
    const json* t = find_key(record, "timestampMs");
    // A missing or unusable time counts as 0, so such records sort first.
    return t ? json_u64(*t).value_or(0) : 0;
}

bool compare_timeline_records(const json& a, const json& b) {
    return timeline_time(a) < timeline_time(b);
}

std::vector<json> parse_jsonl_values(std::string_view text) {
    std::vector<json> values;
    for (std::string_view line : split_journal_lines(text)) {
        if (JsonReadResult value = read_json_detailed(line); value.has_value()) {
            values.push_back(value.release_value());
        }
    }
    return values;
}

}  // namespace vpn
