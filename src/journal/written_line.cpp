/*
 * Turns a normalized record into JSON, either as text appended straight to a line or as a json
 * value. One table of output keys, built on first use, names each member and the slot its value
 * comes from; both forms walk it, so they hold the same members. The table is sorted by name
 * because a json object keeps its members in that order, which lets the direct line match it. A
 * new slot needs a table entry and a case in both switches.
 */
#include "journal/record_rules.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "base/uuid.h"
#include "journal/record_internals.h"

namespace vpn {

using nlohmann::json;
using record_internal::output_keys;
using record_internal::OutputKey;
using record_internal::Slot;

namespace record_internal {

// Built once, on the first call, and constant afterwards, so the reference stays good and places
// in the list can be kept.
const std::vector<OutputKey>& output_keys() {
    static const std::vector<OutputKey> keys = [] {
        using R = NormalizedRecord;
        std::vector<OutputKey> all = {
            {"schemaVersion", Slot::schema},
            {"timestampMs", Slot::timestamp},
            {"event", Slot::event},
            {"operationID", Slot::id, R::operation_id},
            {"traceID", Slot::id, R::trace_id},
            {"session", Slot::id, R::session},
            {"runID", Slot::id, R::run_id},
            {"processID", Slot::process},
            {"component", Slot::component},
            {"version", Slot::version},
            {"desiredConnected", Slot::desired},
            {"line", Slot::line},
            {"column", Slot::column},
            {"asset", Slot::asset},
        };
        // The words and integers keep their input names.
        for (std::size_t index = 0; index < R::word_count; ++index) {
            // The index is the word's place in the record's own array, counted from first_word:
            // the name at first_word + 1 gets index 1. It has to be stored, since the sort below
            // moves the entry away from that place.
            all.emplace_back(record_key_names[static_cast<std::size_t>(R::first_word) + index],
                             Slot::word, static_cast<std::uint8_t>(index));
        }
        for (std::size_t index = 0; index < R::number_count; ++index) {
            all.emplace_back(record_key_names[static_cast<std::size_t>(R::first_number) + index],
                             Slot::number, static_cast<std::uint8_t>(index));
        }
        // The one JSON writer orders members by name; so does the direct line.
        std::sort(all.begin(), all.end(),
                  [](const OutputKey& a, const OutputKey& b) { return a.name < b.name; });
        // The quoted name and its colon are made ready here, "asset": for instance, so writing a
        // record copies them without quoting again.
        for (OutputKey& key : all) {
            append_json_string(key.prefix, key.name);
            key.prefix += ':';
        }
        return all;
    }();
    return keys;
}

// Maps a name to its place in the sorted list. It is filled from output_keys(), whose order no
// longer changes, so the places stay right.
const NameIndex<std::size_t>& output_key_places() {
    static const NameIndex<std::size_t> index = [] {
        NameIndex<std::size_t> places;
        const std::vector<OutputKey>& keys = output_keys();
        for (std::size_t place = 0; place < keys.size(); ++place) {
            places.add(keys[place].name, place);
        }
        return places;
    }();
    return index;
}

}  // namespace record_internal

namespace {

// The slot's value as JSON, or null when the record does not have it.
json slot_value(const NormalizedRecord& record, const OutputKey& key) {
    // The view is copied into a string, so the JSON value owns its text and may outlive what the
    // view points into.
    auto text = [](const std::optional<std::string_view>& view) {
        return view ? json(std::string(*view)) : json();
    };
    switch (key.slot) {
        case Slot::schema:
            // The same number stands in append_normalized_record; the two must change together or
            // the forms differ.
            return 2;
        case Slot::timestamp:
            return record.timestamp_ms;
        case Slot::event:
            return std::string(record.event);
        case Slot::word:
            return text(record.words[key.index]);
        case Slot::number:
            return record.numbers[key.index] ? json(*record.numbers[key.index]) : json();
        case Slot::id:
            return record.ids[key.index] ? json(record.ids[key.index]->to_string()) : json();
        case Slot::process:
            return record.process_id ? json(*record.process_id) : json();
        case Slot::component:
            return text(record.component);
        case Slot::version:
            return text(record.version);
        case Slot::desired:
            return record.desired_connected ? json(*record.desired_connected) : json();
        case Slot::line:
            return record.line ? json(*record.line) : json();
        case Slot::column:
            return record.column ? json(*record.column) : json();
        case Slot::asset:
            return text(record.asset);
    }
    return json();
}

}  // namespace

namespace {

// `"xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"` in lower case, as Uuid::to_string writes it.
void append_uuid_text(std::string& out, const Uuid& id) {
    constexpr char digits[] = "0123456789abcdef";
    // 32 hex digits, 4 hyphens and 2 quotes make exactly 38 characters, with no terminating zero,
    // so the append below passes the length.
    char text[38];
    std::size_t at = 0;
    text[at++] = '"';
    for (std::size_t i = 0; i < id.bytes.size(); ++i) {
        // Hyphens go ahead of bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12
        // digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text[at++] = '-';
        }
        text[at++] = digits[id.bytes[i] >> 4];
        text[at++] = digits[id.bytes[i] & 0x0f];
    }
    text[at++] = '"';
    out.append(text, at);
}

}  // namespace

// Appends to whatever `out` holds and adds no line end. Absent values are skipped together with
// their names, without a null in their place.
void append_normalized_record(std::string& out, const NormalizedRecord& record) {
    bool first = true;
    // Opens the object before the first member and puts a comma before later ones. Call it only
    // when a value follows at once, or the line holds a name without a value.
    auto name = [&](const OutputKey& key) {
        out.push_back(first ? '{' : ',');
        first = false;
        out += key.prefix;
    };
    // Every text a record keeps is a word of a list or a checked name or version: plain ASCII
    // that the writer would put down without an escape.
    auto text = [&](const OutputKey& key, const std::optional<std::string_view>& view) {
        if (view) {
            name(key);
            out.push_back('"');
            out += *view;
            out.push_back('"');
        }
    };
    auto integer = [&](const OutputKey& key, auto number) {
        char digits[24];
        auto [end, error] = std::to_chars(digits, digits + sizeof digits, number);
        (void)error;  // 24 places hold any 64-bit integer
        name(key);
        out.append(digits, end);
    };
    auto optional_integer = [&](const OutputKey& key, const auto& number) {
        if (number) {
            integer(key, *number);
        }
    };
    for (const OutputKey& key : output_keys()) {
        switch (key.slot) {
            case Slot::schema:
                integer(key, 2);
                break;
            case Slot::timestamp:
                integer(key, record.timestamp_ms);
                break;
            case Slot::event:
                text(key, record.event);
                break;
            case Slot::word:
                text(key, record.words[key.index]);
                break;
            case Slot::number:
                optional_integer(key, record.numbers[key.index]);
                break;
            case Slot::id:
                if (record.ids[key.index]) {
                    name(key);
                    append_uuid_text(out, *record.ids[key.index]);
                }
                break;
            case Slot::process:
                optional_integer(key, record.process_id);
                break;
            case Slot::component:
                text(key, record.component);
                break;
            case Slot::version:
                text(key, record.version);
                break;
            case Slot::desired:
                // Tests for presence, not truth: a stored false is written as false.
                if (record.desired_connected) {
                    name(key);
                    out.append(*record.desired_connected ? "true" : "false");
                }
                break;
            case Slot::line:
                optional_integer(key, record.line);
                break;
            case Slot::column:
                optional_integer(key, record.column);
                break;
            case Slot::asset:
                text(key, record.asset);
                break;
        }
    }
    // The brace always has its partner: schema and timestamp are written for every record, so
    // name() has run by now.
    out.push_back('}');
}

json normalized_record_json(const NormalizedRecord& record) {
    json out = json::object();
    for (const OutputKey& key : output_keys()) {
        // Null stands for absent here. A stored 0 or false is not null, so it is kept.
        if (json value = slot_value(record, key); !value.is_null()) {
            out[std::string(key.name)] = std::move(value);
        }
    }
    return out;
}
}  // namespace vpn
