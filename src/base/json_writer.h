#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/secure_bytes.h"
#include "base/uuid.h"

namespace vpn {

// Compact JSON output. Strings are escaped the standard way: '"', '\\', the control characters as
// \b \f \n \r \t or \u00xx (lower-case hex); everything else, "/" and non-ASCII included, is
// written raw. A byte sequence that is not valid UTF-8 becomes U+FFFD, so the output is always
// text our own reader accepts.
//
// The templates below are instantiated for std::string and SecureString; the latter is for text
// that holds secrets, whose buffers must be zeroed when released, growth included.

// Appends `text` as a quoted JSON string.
template <typename String>
void append_json_string(String& out, std::string_view text);

// Generic values: object members in byte order of their names (the order nlohmann's std::map
// keeps), integers exactly, fractional numbers as nlohmann writes them.
std::string write_json_compact(const nlohmann::json& value);
// The same layout with line breaks and a two-space indent; "{}" and "[]" stay on one line.
std::string write_json_pretty(const nlohmann::json& value);

// Writes a record field by field in the order the calls come. Misuse (a value in an object
// without its key, an unbalanced end) is a broken invariant.
template <typename String>
class BasicJsonWriter {
public:
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();

    // Inside an object: "," unless this is the object's first field, then the quoted name and ":".
    void key(std::string_view name);

    void string(std::string_view text);
    void boolean(bool flag);
    void u64(std::uint64_t number);
    void i64(std::int64_t number);
    void null();
    // Any value in the compact generic form.
    void value(const nlohmann::json& value);

    void string_field(std::string_view name, std::string_view text);
    void u64_field(std::string_view name, std::uint64_t number);
    void i64_field(std::string_view name, std::int64_t number);
    void null_field(std::string_view name);
    void value_field(std::string_view name, const nlohmann::json& value);
    void begin_object_field(std::string_view name);
    void begin_array_field(std::string_view name);

    // The text so far; complete once every container has been ended.
    const String& text() const { return out_; }
    String take();

private:
    enum class Container : std::uint8_t { Object, Array };
    struct Open {
        Container container;
        bool empty;
    };

    // Separates array elements and checks that an object value follows its key.
    void before_value();

    String out_;
    std::vector<Open> open_;
    bool after_key_ = false;
};

using JsonWriter = BasicJsonWriter<std::string>;
using SecureJsonWriter = BasicJsonWriter<SecureString>;

// `"name":true` or `"name":false`, with the leading "," when the field is not the first.
template <typename String>
void write_bool_field(BasicJsonWriter<String>& writer, std::string_view name, bool value);

// `"name":"xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"` in lower case, with the same comma rule.
template <typename String>
void write_uuid_field(BasicJsonWriter<String>& writer, std::string_view name, const Uuid& value);

extern template void append_json_string(std::string&, std::string_view);
extern template void append_json_string(SecureString&, std::string_view);
extern template class BasicJsonWriter<std::string>;
extern template class BasicJsonWriter<SecureString>;
extern template void write_bool_field(JsonWriter&, std::string_view, bool);
extern template void write_bool_field(SecureJsonWriter&, std::string_view, bool);
extern template void write_uuid_field(JsonWriter&, std::string_view, const Uuid&);
extern template void write_uuid_field(SecureJsonWriter&, std::string_view, const Uuid&);

}  // namespace vpn
