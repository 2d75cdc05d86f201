/*
 * Turns JSON values and streamed fields into compact or indented text, appended to a std::string
 * or a SecureString. One route walks a finished nlohmann value recursively. The other is a writer
 * that emits text as calls arrive, keeping a stack of open containers and a flag for a key still
 * waiting for its value. The writer hands whole values to the recursive walk, and both routes
 * share the string and integer helpers, so their output agrees. Inside an object each value must
 * follow its own key, containers close innermost first, and the text can be taken only once all
 * are closed.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cstddef>

#include "base/unicode.h"
#include "base/verify.h"

namespace vpn {

using nlohmann::json;

namespace {

// Takes an unsigned char because bytes from 0x80 up would be negative in a signed char and pass
// for control characters. 0x7F counts as plain and is copied raw.
bool needs_care(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
}

template <typename String, typename Integer>
void append_integer(String& out, Integer number) {
    // The longest results, 18446744073709551615 and -9223372036854775808, take 20 characters each,
    // and to_chars adds no terminator.
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, number);
    VPN_VERIFY(error == std::errc());
    out.append(digits, end);
}

// The two-space width is fixed here: level 3 gives a line break and six spaces. Callers test only
// the sign of their own `indent`.
template <typename String>
void append_indent(String& out, int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// `indent` < 0 writes compactly. Values read by the strict reader are at most 128 deep, so the
// recursion is bounded for everything that came from outside.
template <typename String>
void append_value(String& out, const json& value, int indent, int level) {
    switch (value.type()) {
        case json::value_t::null:
        // A discarded value has no JSON form, so it is written as null to keep the output
        // parseable.
        case json::value_t::discarded:
            out.append("null");
            return;
        case json::value_t::boolean:
            out.append(value.get<bool>() ? "true" : "false");
            return;
        // The two integer classes are fetched as their own types: 18446744073709551615 read as an
        // int64_t would come out as -1.
        case json::value_t::number_unsigned:
            append_integer(out, value.get<std::uint64_t>());
            return;
        case json::value_t::number_integer:
            append_integer(out, value.get<std::int64_t>());
            return;
        case json::value_t::number_float:
        // Binary also takes the library's dump() form, which stays on one line even in indented
        // output.
        case json::value_t::binary: {
            // Shortest round-trip form ("1.0", "1e+300"), and null for NaN and infinities.
            const std::string text = value.dump();
            out.append(text.data(), text.size());
            return;
        }
        case json::value_t::string:
            append_json_string(out, value.get_ref<const std::string&>());
            return;
        case json::value_t::array: {
            const auto& elements = value.get_ref<const json::array_t&>();
            out.push_back('[');
            bool first = true;
            for (const json& element : elements) {
                if (!first) {
                    out.push_back(',');
                }
                first = false;
                if (indent >= 0) {
                    append_indent(out, level + 1);
                }
                append_value(out, element, indent, level + 1);
            }
            // The closing bracket lines up with the line that opened the array, one level less
            // than the elements: [1] at level 0 becomes "[", "  1" and "]" on three lines.
            if (indent >= 0 && !elements.empty()) {
                append_indent(out, level);
            }
            out.push_back(']');
            return;
        }
        case json::value_t::object: {
            const auto& members = value.get_ref<const json::object_t&>();
            out.push_back('{');
            bool first = true;
            for (const auto& [name, member] : members) {
                if (!first) {
                    out.push_back(',');
                }
                first = false;
                if (indent >= 0) {
                    append_indent(out, level + 1);
                }
                append_json_string(out, name);
                out.append(indent >= 0 ? ": " : ":");
                append_value(out, member, indent, level + 1);
            }
            if (indent >= 0 && !members.empty()) {
                append_indent(out, level);
            }
            out.push_back('}');
            return;
        }
    }
    // Each case above returns, so this is reached only if type() yields something outside the
    // listed kinds.
    VPN_UNREACHABLE();
}

}  // namespace

// Alternates between copying a run of plain bytes and handling the one character that stopped the
// run, so each pass moves `at` forward by at least one byte.
template <typename String>
void append_json_string(String& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t at = 0;
    while (at < text.size()) {
        // Copy runs of plain ASCII in one go.
        std::size_t run = at;
        while (run < text.size() && !needs_care(static_cast<unsigned char>(text[run]))) {
            ++run;
        }
        out.append(text.data() + at, run - at);
        at = run;
        // The run may have reached the end of the text; without this check the next read would be
        // past it.
        if (at == text.size()) {
            break;
        }
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence_length(text, at);
            // A length of 0 marks a byte that starts no valid sequence. Only that byte is
            // replaced, by the three bytes of U+FFFD, and reading resumes at the next one: 0xFF
            // followed by "a" gives U+FFFD and then "a".
            if (length == 0) {
                out.append("\xEF\xBF\xBD");
                at += 1;
            } else {
                out.append(text.data() + at, length);
                at += length;
            }
            // Skips the ++at below, since `at` has already moved past the sequence.
            continue;
        }
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default: {
                const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                out.append(escape, sizeof escape);
            }
        }
        ++at;
    }
    out.push_back('"');
}

std::string write_json_compact(const json& value) {
    std::string out;
    append_value(out, value, -1, 0);
    return out;
}

std::string write_json_pretty(const json& value) {
    std::string out;
    append_value(out, value, 2, 0);
    return out;
}

// Must run before any byte of a value is written, because it judges the state the value is
// entering: top level, object or array.
template <typename String>
void BasicJsonWriter<String>::before_value() {
    if (open_.empty()) {
        // Only one top-level value.
        VPN_VERIFY(out_.empty());
        return;
    }
    Open& top = open_.back();
    if (top.container == Container::Object) {
        VPN_VERIFY(after_key_);
        // key() has already written the comma and colon, so the value only uses up the flag; the
        // next value in this object then needs a new key.
        after_key_ = false;
        return;
    }
    // For [1,2] the first element finds `empty` true and writes no comma; the second finds it
    // false and writes one.
    if (!top.empty) {
        out_.push_back(',');
    }
    top.empty = false;
}

template <typename String>
void BasicJsonWriter<String>::begin_object() {
    // Runs before the push so that the new object is checked and separated as a value of its
    // parent, not of itself.
    before_value();
    out_.push_back('{');
    open_.push_back({Container::Object, true});
}

template <typename String>
void BasicJsonWriter<String>::end_object() {
    // The flag check refuses to close right after a key, which would leave text such as {"a":}.
    VPN_VERIFY(!open_.empty() && open_.back().container == Container::Object && !after_key_);
    open_.pop_back();
    out_.push_back('}');
}

template <typename String>
void BasicJsonWriter<String>::begin_array() {
    before_value();
    out_.push_back('[');
    open_.push_back({Container::Array, true});
}

template <typename String>
void BasicJsonWriter<String>::end_array() {
    // No flag check is needed: key() works only with an object on top, and begin_array() clears
    // the flag through before_value().
    VPN_VERIFY(!open_.empty() && open_.back().container == Container::Array);
    open_.pop_back();
    out_.push_back(']');
}

// Two keys in a row are refused. Names are not compared with earlier ones, so the caller must use
// each once per object; read_json refuses repeats by default.
template <typename String>
void BasicJsonWriter<String>::key(std::string_view name) {
    VPN_VERIFY(!open_.empty() && open_.back().container == Container::Object && !after_key_);
    Open& top = open_.back();
    if (!top.empty) {
        out_.push_back(',');
    }
    top.empty = false;
    append_json_string(out_, name);
    out_.push_back(':');
    after_key_ = true;
}

template <typename String>
void BasicJsonWriter<String>::string(std::string_view text) {
    before_value();
    append_json_string(out_, text);
}

template <typename String>
void BasicJsonWriter<String>::boolean(bool flag) {
    before_value();
    out_.append(flag ? "true" : "false");
}

template <typename String>
void BasicJsonWriter<String>::u64(std::uint64_t number) {
    before_value();
    append_integer(out_, number);
}

template <typename String>
void BasicJsonWriter<String>::i64(std::int64_t number) {
    before_value();
    append_integer(out_, number);
}

template <typename String>
void BasicJsonWriter<String>::null() {
    before_value();
    out_.append("null");
}

template <typename String>
void BasicJsonWriter<String>::value(const json& value) {
    before_value();
    // Starts at level 0 whatever the nesting here, which is harmless because compact output
    // ignores the level.
    append_value(out_, value, -1, 0);
}

template <typename String>
void BasicJsonWriter<String>::string_field(std::string_view name, std::string_view text) {
    key(name);
    string(text);
}

template <typename String>
void BasicJsonWriter<String>::u64_field(std::string_view name, std::uint64_t number) {
    key(name);
    u64(number);
}

template <typename String>
void BasicJsonWriter<String>::i64_field(std::string_view name, std::int64_t number) {
    key(name);
    i64(number);
}

template <typename String>
void BasicJsonWriter<String>::null_field(std::string_view name) {
    key(name);
    null();
}

template <typename String>
void BasicJsonWriter<String>::value_field(std::string_view name, const json& value) {
    key(name);
    // The parameter hides the method of the same name, so the call needs this->.
    this->value(value);
}

// Leaves the object open; the caller must match it with end_object().
template <typename String>
void BasicJsonWriter<String>::begin_object_field(std::string_view name) {
    key(name);
    begin_object();
}

template <typename String>
void BasicJsonWriter<String>::begin_array_field(std::string_view name) {
    key(name);
    begin_array();
}

template <typename String>
String BasicJsonWriter<String>::take() {
    VPN_VERIFY(open_.empty() && !after_key_);
    String text = std::move(out_);
    // A moved-from string has unspecified contents. Resetting it lets the writer start a new
    // document, since before_value() requires empty output for a top-level value.
    out_ = String();
    return text;
}

template <typename String>
void write_bool_field(BasicJsonWriter<String>& writer, std::string_view name, bool value) {
    writer.key(name);
    writer.boolean(value);
}

template <typename String>
void write_uuid_field(BasicJsonWriter<String>& writer, std::string_view name, const Uuid& value) {
    writer.key(name);
    writer.string(value.to_string());
}

// The template bodies are visible only here and the header declares these instantiations extern,
// so they must be emitted here. Another string type would need its own lines in both places or
// fail to link.
template void append_json_string(std::string&, std::string_view);
template void append_json_string(SecureString&, std::string_view);
template class BasicJsonWriter<std::string>;
template class BasicJsonWriter<SecureString>;
template void write_bool_field(JsonWriter&, std::string_view, bool);
template void write_bool_field(SecureJsonWriter&, std::string_view, bool);
template void write_uuid_field(JsonWriter&, std::string_view, const Uuid&);
template void write_uuid_field(SecureJsonWriter&, std::string_view, const Uuid&);

}  // namespace vpn
