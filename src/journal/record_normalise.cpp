/*
 * Turns a parsed JSON record, either bare or wrapped in an envelope under "record", into a
 * NormalizedRecord. The members are first indexed by key as pointers into the JSON tree, so that
 * tree has to outlive them. The head is read first and can reject the whole record; after that a
 * bad value at worst leaves its own field unset. Whether the record or the envelope is asked first
 * differs by field, and some fields are read from the record alone. The text checks and the line
 * and column limit are shared with the written-form reader, so changing one affects both.
 */
#include "journal/record_rules.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/uuid.h"
#include "journal/allow_lists.h"
#include "journal/record_internals.h"

namespace vpn {

using nlohmann::json;
using record_internal::is_component_word;
using record_internal::is_version_text;
using record_internal::max_line_column;
using record_internal::record_keys;

namespace record_internal {

bool is_version_text(std::string_view text) {
    return text.size() <= 40 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-';
           });
}

bool is_component_word(std::string_view word) {
    static constexpr std::array<std::string_view, 6> words = {"shell",   "client",  "helper",
                                                              "service", "updater", "installer"};
    return std::find(words.begin(), words.end(), word) != words.end();
}

const NameIndex<RecordKey>& record_keys() {
    static const NameIndex<RecordKey> index = [] {
        NameIndex<RecordKey> keys;
        for (std::size_t i = 0; i < record_key_count; ++i) {
            // The index becomes the key, so the name table must follow the enum's order: a name
            // out of place would file its value under another key.
            keys.add(record_key_names[i], static_cast<RecordKey>(i));
        }
        return keys;
    }();
    return index;
}

}  // namespace record_internal

namespace {

const std::string* string_member(const RecordMembers& members, RecordKey key) {
    const json* value = members.find(key);
    // The result points into the JSON tree; a missing member and one of another type both give
    // null, so callers treat them alike.
    return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// The loops in read_words_and_numbers turn an index into a key by adding it to the first key, so
// the last word and the last number must sit exactly at the end of their ranges.
static_assert(NormalizedRecord::word_index(RecordKey::outcome) + 1 == NormalizedRecord::word_count);
static_assert(NormalizedRecord::number_index(RecordKey::dropped_records) + 1 ==
              NormalizedRecord::number_count);

}  // namespace

RecordMembers::RecordMembers(const json& object) {
    // A non-object sets no member, so the record is later turned down for want of a schema.
    if (!object.is_object()) {
        return;
    }
    for (const auto& [name, value] : object.get_ref<const json::object_t&>()) {
        if (const RecordKey* key = record_keys().find(name)) {
            set(*key, &value);
        }
    }
}

namespace {

// The record of an envelope: its "record" object when it has one, else the envelope itself.
// `storage` holds the members of a "record" object read from a tree.
const RecordMembers& inner_record(const RecordMembers& envelope, RecordMembers& storage) {
    if (envelope.record() != nullptr) {
        return *envelope.record();
    }
    if (const json* wrapped = envelope.find(RecordKey::record);
        wrapped != nullptr && wrapped->is_object()) {
        // The caller owns storage because the returned reference may point to it; a "record" that
        // is not an object is ignored and the envelope serves as the record.
        storage = RecordMembers(*wrapped);
        return storage;
    }
    return envelope;
}

// What makes a record acceptable at all: a known schema, an allow-listed event and a time.
std::optional<NormalizedRecord> record_head(const RecordMembers& record) {
    // The schema, event and time are looked up in the record alone; those of a surrounding
    // envelope do not stand in for missing ones.
    const json* schema = record.find(RecordKey::schema_version);
    std::optional<std::int64_t> schema_number = schema ? json_i64(*schema) : std::nullopt;
    if (!schema_number || (*schema_number != 1 && *schema_number != 2)) {
        return std::nullopt;
    }
    const std::string* event = string_member(record, RecordKey::event);
    if (event == nullptr || !is_diagnostic_event(*event)) {
        return std::nullopt;
    }
    const json* timestamp = record.find(RecordKey::timestamp_ms);
    std::optional<std::uint64_t> timestamp_ms = timestamp ? json_u64(*timestamp) : std::nullopt;
    if (!timestamp_ms) {
        return std::nullopt;
    }
    NormalizedRecord out;
    out.timestamp_ms = *timestamp_ms;
    out.event = *event;
    return out;
}

// Words are kept only as the allow-list's own; integers come from the record, else from the
// envelope.
void read_words_and_numbers(const RecordMembers& record, const RecordMembers& envelope,
                            NormalizedRecord& out) {
    for (std::size_t index = 0; index < NormalizedRecord::word_count; ++index) {
        auto key =
            static_cast<RecordKey>(static_cast<std::size_t>(NormalizedRecord::first_word) + index);
        if (const std::string* word = string_member(record, key)) {
            out.words[index] = lookup_diagnostic_value(*word);
        }
    }
    for (std::size_t index = 0; index < NormalizedRecord::number_count; ++index) {
        auto key = static_cast<RecordKey>(static_cast<std::size_t>(NormalizedRecord::first_number) +
                                          index);
        std::optional<std::int64_t> number;
        if (const json* value = record.find(key)) {
            number = json_i64(*value);
        }
        // The envelope is also asked when the record has the member but json_i64 gives no number
        // for it: such a value with 9 in the envelope yields 9.
        if (!number) {
            if (const json* value = envelope.find(key)) {
                number = json_i64(*value);
            }
        }
        out.numbers[index] = number;
    }
}

// The capitalised spellings win over the lower-case ones when both hold a UUID. A string in the
// record is used even when it is not a UUID; only a missing one falls back to the envelope.
void read_ids(const RecordMembers& record, const RecordMembers& envelope, NormalizedRecord& out) {
    struct IdKey {
        RecordKey input;
        NormalizedRecord::Id output;
    };
    // Later entries overwrite earlier ones, so the order sets the precedence. The fallback is per
    // spelling: with only operationId in the record and a valid operationID in the envelope, the
    // envelope's wins.
    for (IdKey key : {IdKey{RecordKey::operation_id_lower, NormalizedRecord::operation_id},
                      IdKey{RecordKey::operation_id, NormalizedRecord::operation_id},
                      IdKey{RecordKey::trace_id_lower, NormalizedRecord::trace_id},
                      IdKey{RecordKey::trace_id, NormalizedRecord::trace_id},
                      IdKey{RecordKey::session, NormalizedRecord::session},
                      IdKey{RecordKey::run_id, NormalizedRecord::run_id}}) {
        const std::string* text = string_member(record, key.input);
        if (text == nullptr) {
            text = string_member(envelope, key.input);
        }
        if (text != nullptr) {
            // Assigning only on a successful parse keeps the UUID found under the other spelling
            // when this one is malformed.
            if (std::optional<Uuid> parsed = Uuid::parse(*text)) {
                out.ids[key.output] = *parsed;
            }
        }
    }
}

// Who wrote the record: the process, component and version, the envelope's before the
// record's.
void read_origin(const RecordMembers& record, const RecordMembers& envelope,
                 NormalizedRecord& out) {
    // Here the first usable number ends the search, the reverse of read_ids, where the last one
    // wins; a member that json_u64 cannot read is passed over.
    for (const auto& [members, key] :
         {std::pair<const RecordMembers*, RecordKey>{&envelope, RecordKey::process_id_lower},
          {&envelope, RecordKey::process_id},
          {&record, RecordKey::process_id}}) {
        const json* value = members->find(key);
        if (value == nullptr) {
            continue;
        }
        if (auto number = json_u64(*value)) {
            out.process_id = *number;
            break;
        }
    }

    const std::string* component = string_member(envelope, RecordKey::component);
    // Only a missing or non-string envelope value brings in the record's. An unknown word in the
    // envelope blocks it: "tool" there and "client" in the record leave the component unassigned.
    if (component == nullptr) {
        component = string_member(record, RecordKey::component);
    }
    if (component != nullptr && is_component_word(*component)) {
        out.component = *component;
    }

    const std::string* version = string_member(envelope, RecordKey::version);
    if (version == nullptr) {
        version = string_member(record, RecordKey::version);
    }
    if (version != nullptr && is_version_text(*version)) {
        out.version = *version;
    }
}

// The members only the record itself carries: the connection wish and a page error's place.
void read_record_details(const RecordMembers& record, NormalizedRecord& out) {
    if (const json* connected = record.find(RecordKey::desired_connected);
        connected != nullptr && connected->is_boolean()) {
        out.desired_connected = connected->get<bool>();
    }

    for (auto [key, target] :
         {std::pair{RecordKey::line, &out.line}, std::pair{RecordKey::column, &out.column}}) {
        if (const json* value = record.find(key)) {
            // A number above the limit leaves the field unset but does not reject the record, so
            // what is kept also passes the same limit in written_value.
            if (auto number = json_u64(*value); number && *number <= max_line_column) {
                *target = *number;
            }
        }
    }

    if (const std::string* asset = string_member(record, RecordKey::asset);
        asset != nullptr && is_valid_asset_name(*asset)) {
        out.asset = *asset;
    }
}

}  // namespace

std::optional<NormalizedRecord> normalize_record(const RecordMembers& envelope) {
    // Declared here so that it outlives the reference below, which may point to it during all the
    // reads.
    RecordMembers storage;
    const RecordMembers& record = inner_record(envelope, storage);
    std::optional<NormalizedRecord> out = record_head(record);
    if (!out) {
        return std::nullopt;
    }
    read_words_and_numbers(record, envelope, *out);
    read_ids(record, envelope, *out);
    read_origin(record, envelope, *out);
    read_record_details(record, *out);
    return out;
}

std::optional<json> normalize_diagnostic_record(const json& input) {
    // The temporary index lives until the end of this statement, long enough for the call, and its
    // pointers lead into input.
    std::optional<NormalizedRecord> record = normalize_record(RecordMembers(input));
    if (!record) {
        return std::nullopt;
    }
    return normalized_record_json(*record);
}

}  // namespace vpn
