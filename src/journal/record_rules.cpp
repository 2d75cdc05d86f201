#include "journal/record_rules.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <system_error>
#include <type_traits>

#include "base/clock.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "base/verify.h"
#include "journal/allow_lists.h"
#include "journal/journal_files.h"

namespace vpn {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint64_t max_line_column = 10'000'000;
constexpr std::chrono::seconds directory_read_budget{2};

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

bool is_ascii_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_hyphenated_uuid(std::string_view text) {
    return text.size() == 36 && Uuid::parse(text).has_value();
}

}  // namespace

nlohmann::json LogSource::to_json() const {
    json out = json::object();
    out["available"] = available;
    if (!available) {
        return out;
    }
    out["truncated"] = truncated;
    out["jsonl"] = jsonl;
    if (legacy) {
        out["legacy"] = *legacy;
    }
    return out;
}

namespace {

constexpr std::size_t record_key_count = static_cast<std::size_t>(RecordKey::count);

// In RecordKey order.
constexpr std::array<std::string_view, record_key_count> record_key_names = {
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

const NameIndex<RecordKey>& record_keys() {
    static const NameIndex<RecordKey> index = [] {
        NameIndex<RecordKey> keys;
        for (std::size_t i = 0; i < record_key_count; ++i) {
            keys.add(record_key_names[i], static_cast<RecordKey>(i));
        }
        return keys;
    }();
    return index;
}

const std::string* string_member(const RecordMembers& members, RecordKey key) {
    const json* value = members.find(key);
    return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

static_assert(NormalizedRecord::word_index(RecordKey::outcome) + 1 == NormalizedRecord::word_count);
static_assert(NormalizedRecord::number_index(RecordKey::dropped_records) + 1 ==
              NormalizedRecord::number_count);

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
        for (OutputKey& key : all) {
            append_json_string(key.prefix, key.name);
            key.prefix += ':';
        }
        return all;
    }();
    return keys;
}

// Each output name's place in output_keys().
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

// The slot's value as JSON, or null when the record does not have it.
json slot_value(const NormalizedRecord& record, const OutputKey& key) {
    auto text = [](const std::optional<std::string_view>& view) {
        return view ? json(std::string(*view)) : json();
    };
    switch (key.slot) {
        case Slot::schema:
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

RecordMembers::RecordMembers(const json& object) {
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
        storage = RecordMembers(*wrapped);
        return storage;
    }
    return envelope;
}

// What makes a record acceptable at all: a known schema, an allow-listed event and a time.
std::optional<NormalizedRecord> record_head(const RecordMembers& record) {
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

namespace {

// `"xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"` in lower case, as Uuid::to_string writes it.
void append_uuid_text(std::string& out, const Uuid& id) {
    constexpr char digits[] = "0123456789abcdef";
    char text[38];
    std::size_t at = 0;
    text[at++] = '"';
    for (std::size_t i = 0; i < id.bytes.size(); ++i) {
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

void append_normalized_record(std::string& out, const NormalizedRecord& record) {
    bool first = true;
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
    out.push_back('}');
}

json normalized_record_json(const NormalizedRecord& record) {
    json out = json::object();
    for (const OutputKey& key : output_keys()) {
        if (json value = slot_value(record, key); !value.is_null()) {
            out[std::string(key.name)] = std::move(value);
        }
    }
    return out;
}

std::optional<json> normalize_diagnostic_record(const json& input) {
    std::optional<NormalizedRecord> record = normalize_record(RecordMembers(input));
    if (!record) {
        return std::nullopt;
    }
    return normalized_record_json(*record);
}

namespace {

bool is_json_space(char c) {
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

bool is_written_uuid(std::string_view text) {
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
    LineCursor digits(line.substr(at + name.size()));
    return digits.integer<std::uint64_t>();
}

bool is_valid_asset_name(std::string_view name) {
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
    if (dash != 13 || !is_ascii_digits(middle.substr(0, 13))) {
        return std::nullopt;
    }
    std::string_view ids = middle.substr(14);
    bool accepted = is_hyphenated_uuid(ids) ||
                    (run_name && ids.size() == 73 && ids[36] == '-' &&
                     is_hyphenated_uuid(ids.substr(0, 36)) && is_hyphenated_uuid(ids.substr(37)));
    if (!accepted) {
        return std::nullopt;
    }
    std::uint64_t ms = 0;
    for (char c : middle.substr(0, 13)) {
        ms = ms * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return ms;
}

std::vector<std::string_view> split_journal_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

namespace {

// Reads a record line's members as the strict reader and RecordMembers would, without a tree,
// for the simple lines the journal writers produce: an object of plain strings (printable ASCII
// without escapes), integers, booleans and nulls, holding at most a "record" object of the same.
// Whatever else a line holds (other nesting, fractions, escapes, repeated names, text outside
// ASCII, bad syntax) is left to the strict reader: scan() then gives none, never a verdict.
class RecordScanner {
public:
    // The envelope's members, valid until the next scan.
    const RecordMembers* scan(std::string_view line) {
        cursor_ = LineCursor(line);
        envelope_.reset();
        record_.reset();
        cursor_.skip_space();
        if (!cursor_.take('{') || !object(envelope_, true)) {
            return nullptr;
        }
        cursor_.skip_space();
        return cursor_.at_end() ? &envelope_.members : nullptr;
    }

private:
    static constexpr std::size_t key_count = static_cast<std::size_t>(RecordKey::count);

    // One object's members, and the values the line gave them; reused from line to line.
    struct Level {
        RecordMembers members;
        std::array<json, key_count> values;
        std::vector<std::string_view> names;
        bool in_order = true;

        void reset() {
            members = RecordMembers();
            names.clear();
            in_order = true;
        }
    };

    static bool put(json* slot, json value) {
        if (slot != nullptr) {
            *slot = std::move(value);
        }
        return true;
    }

    // A scalar into `slot` (when the name is one the normaliser reads), typed as the strict
    // reader types it: unsigned for digits, signed for a minus sign. "-0", fractions, exponents
    // and integers beyond 64 bits are left to the strict reader.
    bool scalar(json* slot) {
        if (cursor_.next_is('"')) {
            std::optional<std::string_view> text = cursor_.plain_string();
            if (!text) {
                return false;
            }
            if (slot != nullptr) {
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

    // The members of an object whose "{" has been read, up to its "}". Only the top object may
    // hold an object, under "record".
    bool object(Level& level, bool top) {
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

    LineCursor cursor_;
    Level envelope_;
    Level record_;
};

}  // namespace

namespace {

// What a text to read is known to be: text, bytes from a file that may not all be UTF-8, or
// records in the written form only (what an earlier read gave).
enum class Input : std::uint8_t { Text, Bytes, Written };

// Judges lines one at a time, reusing what it needs from line to line.
class LineJudge {
public:
    // The line's time, or none when it is refused. `written` is then the line in the written
    // form: the line itself when it is in that form already, else its rewriting in `scratch`.
    // `known` is the line's time when the caller knows it.
    std::optional<std::uint64_t> judge(std::string_view line, Input input,
                                       const std::uint64_t* known, std::string& scratch,
                                       std::string_view& written) {
        if (line.size() > journal_max_line_bytes) {
            return std::nullopt;
        }
        written = line;
        if (known != nullptr) {
            return *known;
        }
        std::optional<std::uint64_t> t =
            input == Input::Written ? written_line_time(line) : written_record_time(line);
        if (t) {
            return t;
        }
        std::optional<json> parsed;
        std::optional<NormalizedRecord> record;
        if (const RecordMembers* members = scanner_.scan(line)) {
            record = normalize_record(*members);
        } else if (JsonReadResult read = read_json_detailed(line); read.has_value()) {
            parsed = read.release_value();
            record = normalize_record(RecordMembers(*parsed));
        }
        if (!record) {
            return std::nullopt;
        }
        scratch.clear();
        append_normalized_record(scratch, *record);
        written = scratch;
        return record->timestamp_ms;
    }

private:
    RecordScanner scanner_;
};

// Rewritten lines kept for a while, in blocks that never move once written, so that views of
// them stay valid and a line costs no allocation of its own.
class LineStore {
public:
    std::string_view keep(std::string_view line) {
        if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < line.size()) {
            blocks_.emplace_back().reserve(std::max(block_bytes, line.size()));
        }
        std::string& block = blocks_.back();
        const std::size_t at = block.size();
        block.append(line);
        return std::string_view(block).substr(at);
    }
    bool empty() const { return blocks_.empty(); }

private:
    static constexpr std::size_t block_bytes = 65'536;
    std::deque<std::string> blocks_;
};

void count_record(JsonlRecords& result, std::uint64_t t) {
    ++result.records;
    result.first_ms = result.first_ms ? std::min(*result.first_ms, t) : t;
    result.last_ms = result.last_ms ? std::max(*result.last_ms, t) : t;
}

// What a read measures its lines against and how much it keeps.
struct ReadBounds {
    std::uint64_t now_ms = 0;
    std::uint64_t window_ms = 0;
    // The caller drops everything once the kept lines pass this many bytes: stop there.
    std::size_t wanted_bytes = std::numeric_limits<std::size_t>::max();
};

// read_jsonl_records; none once the kept lines pass `wanted_bytes`. When the caller hands over
// the text as `owned` and every kept line stands in it as it is, the lines are moved together
// inside it and it becomes the result, instead of a copy. `times` may give each line's time for
// written input.
std::optional<JsonlRecords> read_records(std::string_view text, const ReadBounds& bounds,
                                         std::string* owned, Input input,
                                         const std::vector<std::uint64_t>* times = nullptr) {
    JsonlRecords result;
    std::vector<std::string_view> lines = split_journal_lines(text);
    if (input != Input::Written || (times != nullptr && times->size() != lines.size())) {
        times = nullptr;
    }
    // Bytes read from a file are decoded as text line by line, and only where a line holds
    // anything but ASCII (a line end is ASCII, so this splits the text as decoding it whole
    // would). Lines in the written form are ASCII and stay where they are.
    std::deque<std::string> decoded;
    std::size_t text_size = text.size();
    if (input == Input::Bytes) {
        for (std::string_view& line : lines) {
            if (std::all_of(line.begin(), line.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
                continue;
            }
            const std::string& line_text = decoded.emplace_back(replace_invalid_utf8(line));
            text_size += line_text.size() - line.size();
            line = line_text;
        }
    }
    // A written text came out of an earlier read, which counted the size of what it read.
    result.truncated = input != Input::Written && text_size > journal_max_output_bytes;
    // Views of the kept lines and their times, newest first: into `text` where a line is
    // already written as the writer would, else into `rewritten`.
    std::vector<std::string_view> kept;
    std::vector<std::uint64_t> kept_times;
    LineStore rewritten;
    LineJudge judge;
    std::string scratch;
    std::size_t used = 0;
    std::size_t examined = 0;
    for (auto line = lines.rbegin(); line != lines.rend() && examined < journal_max_lines;
         ++line, ++examined) {
        const std::uint64_t* known =
            times != nullptr ? &(*times)[static_cast<std::size_t>(lines.rend() - line) - 1]
                             : nullptr;
        std::string_view written;
        std::optional<std::uint64_t> t = judge.judge(*line, input, known, scratch, written);
        if (!t) {
            result.truncated = true;
            continue;
        }
        if (*t > bounds.now_ms) {
            result.truncated = true;
            continue;
        }
        if (bounds.now_ms - *t > bounds.window_ms) {
            continue;
        }
        if (used + written.size() >= journal_max_output_bytes) {
            result.truncated = true;
            break;
        }
        used += written.size() + 1;
        if (used > bounds.wanted_bytes) {
            return std::nullopt;
        }
        if (written.data() == scratch.data()) {
            written = rewritten.keep(scratch);
        }
        kept.push_back(written);
        kept_times.push_back(*t);
        count_record(result, *t);
    }
    result.times.assign(kept_times.rbegin(), kept_times.rend());
    // Lines kept as they stand come in the text's order, each starting no earlier than the
    // place it moves to.
    if (owned != nullptr && rewritten.empty() && decoded.empty() && !kept.empty()) {
        std::size_t at = 0;
        for (auto line = kept.rbegin(); line != kept.rend(); ++line) {
            std::memmove(owned->data() + at, line->data(), line->size());
            at += line->size();
            if (at < owned->size()) {
                (*owned)[at] = '\n';
            } else {
                owned->push_back('\n');
            }
            ++at;
        }
        owned->resize(at);
        result.jsonl = std::move(*owned);
        return result;
    }
    result.jsonl.reserve(used);
    for (auto line = kept.rbegin(); line != kept.rend(); ++line) {
        result.jsonl += *line;
        result.jsonl += '\n';
    }
    return result;
}

// Every acceptable line of the newest ones read_records would look at, whatever its time or the
// budget, oldest first: written over the text itself as long as no line grows in the rewriting,
// then into a text of its own.
JsonlRecords read_every_record(std::string& text) {
    JsonlRecords result;
    const std::vector<std::string_view> lines = split_journal_lines(text);
    result.truncated = text.size() > journal_max_output_bytes;
    LineJudge judge;
    std::string scratch;
    std::optional<std::string> copy;
    std::size_t at = 0;
    for (std::size_t i = lines.size() - std::min(lines.size(), journal_max_lines); i < lines.size();
         ++i) {
        std::string_view written;
        std::optional<std::uint64_t> t =
            judge.judge(lines[i], Input::Text, nullptr, scratch, written);
        if (!t) {
            result.truncated = true;
            continue;
        }
        const auto line_end =
            static_cast<std::size_t>(lines[i].data() - text.data()) + lines[i].size();
        if (!copy && at + written.size() > line_end) {
            copy.emplace(text, 0, at);
        }
        if (copy) {
            *copy += written;
            *copy += '\n';
        } else {
            std::memmove(text.data() + at, written.data(), written.size());
            at += written.size();
            if (at < text.size()) {
                text[at] = '\n';
            } else {
                text.push_back('\n');
            }
            ++at;
        }
        result.times.push_back(*t);
        count_record(result, *t);
    }
    if (copy) {
        result.jsonl = std::move(*copy);
    } else {
        text.resize(at);
        result.jsonl = std::move(text);
    }
    return result;
}

}  // namespace

JsonlRecords read_jsonl_records(std::string_view text, std::uint64_t now_ms,
                                std::uint64_t window_ms) {
    return *read_records(text, ReadBounds{now_ms, window_ms}, nullptr, Input::Text);
}

LogSource read_journal_directory(const fs::path& folder, std::uint64_t now_ms) {
    return read_journal_directory(folder, now_ms, system_directory_lister(),
                                  system_monotonic_clock());
}

LogSource read_journal_directory(const fs::path& folder, std::uint64_t now_ms,
                                 DirectoryLister& lister, MonotonicClock& clock) {
    LogSource source;
    Result<std::vector<std::string>> listing = lister.list(
        folder, [](std::string_view name) { return parse_journal_file_name(name).has_value(); },
        journal_max_listed_names);
    if (listing.is_error()) {
        return source;
    }
    source.available = true;
    // Every line below comes out of read_records.
    source.written = true;
    std::vector<std::string> names = std::move(listing.value());
    std::sort(names.begin(), names.end());
    source.truncated = names.size() > journal_max_files;
    auto start = clock.now();

    // Each file's text and times, newest first; joined oldest first at the end.
    std::vector<std::string> pieces;
    std::vector<std::vector<std::uint64_t>> piece_times;
    std::size_t gathered = 0;
    std::size_t visited = 0;
    for (auto name = names.rbegin(); name != names.rend() && visited < journal_max_files;
         ++name, ++visited) {
        if (clock.now() - start > directory_read_budget) {
            source.truncated = true;
            break;
        }
        fs::path path = folder / *name;
        if (!is_link_free_chain(path)) {
            source.truncated = true;
            continue;
        }
        Result<std::string> bytes = read_regular_file_bounded(path, journal_max_file_bytes);
        if (bytes.is_error()) {
            source.truncated = true;
            continue;
        }
        std::string text = bytes.release_value();
        // A file whose records would not fit beside the newer ones ends the read: no need to
        // read it to the end.
        std::optional<JsonlRecords> records = read_records(
            text, ReadBounds{now_ms, journal_window_ms, journal_max_output_bytes - gathered}, &text,
            Input::Bytes);
        if (!records) {
            source.truncated = true;
            break;
        }
        gathered += records->jsonl.size();
        pieces.push_back(std::move(records->jsonl));
        piece_times.push_back(std::move(records->times));
        source.truncated = source.truncated || records->truncated;
    }
    for (auto times = piece_times.rbegin(); times != piece_times.rend(); ++times) {
        source.times.insert(source.times.end(), times->begin(), times->end());
    }
    if (pieces.size() == 1) {
        source.jsonl = std::move(pieces.front());
        return source;
    }
    source.jsonl.reserve(gathered);
    for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
        source.jsonl += *piece;
    }
    return source;
}

void collect_log_source(CollectionContext& context, std::string_view name, LogSource source) {
    bool incidents = name == "incidents";
    std::uint64_t window = incidents ? journal_window_ms : 259'200'000;
    // The one pass that keeps the records also counts them and finds their first and last times;
    // records already kept as they stand need no copy.
    if (!source.available) {
        source.jsonl.clear();
    }
    JsonlRecords again =
        *read_records(source.jsonl, ReadBounds{context.now_ms, window}, &source.jsonl,
                      source.written ? Input::Written : Input::Text, &source.times);
    const std::uint64_t records = again.records;
    const std::optional<std::uint64_t> first = again.first_ms;
    const std::optional<std::uint64_t> last = again.last_ms;
    bool truncated = again.truncated || source.truncated;
    json entry = json::object();
    entry["status"] = !source.available ? "unavailable" : truncated ? "truncated" : "collected";
    entry["bytes"] = source.available ? again.jsonl.size() : 0;
    entry["records"] = source.available ? records : 0;
    entry["firstTimestampMs"] = source.available && first ? json(*first) : json(nullptr);
    entry["lastTimestampMs"] = source.available && last ? json(*last) : json(nullptr);
    entry["requestedWindowHours"] = incidents ? 168 : 72;
    entry["legacy"] = source.legacy.value_or(false);
    context.collection[std::string(name)] = std::move(entry);

    if (!source.available) {
        return;
    }
    std::string entry_name = std::string(name) + ".jsonl";
    std::erase_if(context.entries,
                  [&](const ArchiveEntry& archived) { return archived.name == entry_name; });
    context.entries.push_back(
        ArchiveEntry{entry_name, std::move(again.jsonl), true, std::move(again.times)});
}

LogSource prepare_log_source(LogSource source) {
    if (!source.available || source.written) {
        return source;
    }
    // Every line the later read would look at is judged now; only what depends on the time is
    // left to it.
    JsonlRecords every = read_every_record(source.jsonl);
    source.truncated = source.truncated || every.truncated;
    source.jsonl = std::move(every.jsonl);
    source.times = std::move(every.times);
    source.written = true;
    return source;
}

std::uint64_t timeline_time(const json& record) {
    const json* t = find_key(record, "timestampMs");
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
