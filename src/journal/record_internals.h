#pragma once

// What the record rules' own files share and no caller needs: the checks on a record's texts, the
// names the normaliser reads (record_normalise.cpp), the written form's keys in order
// (written_line.cpp) and the cursor that reads a line without building anything.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/verify.h"
#include "journal/record_rules.h"

namespace vpn::record_internal {

inline constexpr std::uint64_t max_line_column = 10'000'000;

bool is_version_text(std::string_view text);
bool is_component_word(std::string_view word);

inline constexpr std::size_t record_key_count = static_cast<std::size_t>(RecordKey::count);

// In RecordKey order.
inline constexpr std::array<std::string_view, record_key_count> record_key_names = {
    "schemaVersion",
    "event",
    "timestampMs",
    "action",
    "phase",
    "code",
    "field",
    "stage",
    "outcome",
    "value",
    "durationMs",
    "sequence",
    "elapsedMs",
    "osCode",
    "uiResponseAgeMs",
    "mainResponseAgeMs",
    "settingsResponseAgeMs",
    "welcomeResponseAgeMs",
    "rssBytes",
    "peakRssBytes",
    "cpuTimeMs",
    "handleCount",
    "droppedRecords",
    "operationId",
    "operationID",
    "traceId",
    "traceID",
    "session",
    "runID",
    "processId",
    "processID",
    "component",
    "version",
    "desiredConnected",
    "line",
    "column",
    "asset",
    "record",
};

// Finds one of a few dozen names by its length first, then by one or two comparisons.
template <typename Value>
class NameIndex {
public:
    void add(std::string_view name, Value value) {
        VPN_VERIFY(name.size() < by_length_.size());
        by_length_[name.size()].push_back({name, value});
    }
    const Value* find(std::string_view name) const {
        if (name.size() >= by_length_.size()) {
            return nullptr;
        }
        for (const auto& [known, value] : by_length_[name.size()]) {
            if (known == name) {
                return &value;
            }
        }
        return nullptr;
    }

private:
    std::array<std::vector<std::pair<std::string_view, Value>>, 32> by_length_;
};

const NameIndex<RecordKey>& record_keys();

// What each output key holds, in the order the output names sort.
enum class Slot : std::uint8_t {
    schema,
    timestamp,
    event,
    word,
    number,
    id,
    process,
    component,
    version,
    desired,
    line,
    column,
    asset
};
struct OutputKey {
    OutputKey(std::string_view key_name, Slot key_slot, std::uint8_t key_index = 0)
        : name(key_name), slot(key_slot), index(key_index) {}

    std::string_view name;
    Slot slot;
    std::uint8_t index;
    // `"name":`, written before the value.
    std::string prefix;
};

const std::vector<OutputKey>& output_keys();
// Each output name's place in output_keys().
const NameIndex<std::size_t>& output_key_places();

inline bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Reads a journal line token by token, building nothing. Each reader accepts only what it can
// vouch for and leaves anything else to the strict reader.
class LineCursor {
public:
    explicit LineCursor(std::string_view line = {}) : line_(line) {}

    bool at_end() const { return at_ == line_.size(); }
    bool next_is(char c) const { return at_ < line_.size() && line_[at_] == c; }
    bool take(char c) {
        if (next_is(c)) {
            ++at_;
            return true;
        }
        return false;
    }
    bool take(std::string_view word) {
        if (line_.substr(at_, word.size()) == word) {
            at_ += word.size();
            return true;
        }
        return false;
    }
    void skip_space() {
        while (at_ < line_.size() && is_json_space(line_[at_])) {
            ++at_;
        }
    }
    // A string the writers put down as it stands: printable ASCII without escapes (every word,
    // identifier and name a record keeps is such a string).
    std::optional<std::string_view> plain_string() {
        if (!take('"')) {
            return std::nullopt;
        }
        const std::size_t start = at_;
        const std::size_t quote = line_.find('"', start);
        if (quote == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view text = line_.substr(start, quote - start);
        for (const char c : text) {
            if (c < 0x20 || c > 0x7E || c == '\\') {
                return std::nullopt;
            }
        }
        at_ = quote + 1;
        return text;
    }
    // An integer as std::to_chars writes it: a minus sign only for a signed type, no leading
    // zero, no "-0", within the type's range. What may follow is for the caller to check.
    template <typename Integer>
    std::optional<Integer> integer() {
        const std::size_t start = at_;
        const bool negative = std::is_signed_v<Integer> && take('-');
        const std::size_t digits = at_;
        while (at_ < line_.size() && line_[at_] >= '0' && line_[at_] <= '9') {
            ++at_;
        }
        const std::size_t count = at_ - digits;
        if (count == 0 || (line_[digits] == '0' && (count > 1 || negative))) {
            return std::nullopt;
        }
        Integer number{};
        auto [end, error] = std::from_chars(line_.data() + start, line_.data() + at_, number);
        if (error != std::errc() || end != line_.data() + at_) {
            return std::nullopt;
        }
        return number;
    }

private:
    std::string_view line_;
    std::size_t at_ = 0;
};

}  // namespace vpn::record_internal
