/*
 * Reads JSON text strictly into a nlohmann value, then lets callers take typed fields out of an
 * object with a precise record of what was wrong. read_json_detailed has the library's parser pull
 * bytes through CountingIterator and push events into StrictHandler, which builds the tree and
 * refuses excess depth, repeated keys and trailing data. ObjectReader works on the finished tree
 * and points into it, so the tree must outlive the reader. Its getters note the keys they ask for,
 * and finish compares that list with the members, so it has to be called last. Nested readers
 * share one failure record with their parent.
 */
#include "base/json_reader.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

namespace vpn {

using nlohmann::json;

namespace {

// Exactly the four characters JSON allows between tokens; std::isspace would also take a vertical
// tab or form feed.
bool is_json_whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_whitespace(std::string_view text, std::size_t at) {
    while (at < text.size() && is_json_whitespace(text[at])) {
        ++at;
    }
    return at;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The end of the number token starting at `at`. Only called for a number the parser accepted, so
// the greedy scan below covers exactly the same bytes.
std::size_t end_of_number(std::string_view text, std::size_t at) {
    auto digits = [&] {
        while (at < text.size() && is_digit(text[at])) {
            ++at;
        }
    };
    if (at < text.size() && text[at] == '-') {
        ++at;
    }
    // A leading zero stands alone: "01" is the number 0 followed by trailing data.
    if (at < text.size() && text[at] == '0') {
        ++at;
    } else {
        digits();
    }
    if (at < text.size() && text[at] == '.') {
        ++at;
        digits();
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
            ++at;
        }
        digits();
    }
    return at;
}

// The opening quote of the string whose closing quote is at `closing`: the nearest earlier quote
// not escaped by an odd run of backslashes.
std::size_t start_of_string(std::string_view text, std::size_t closing) {
    std::size_t at = closing;
    while (at > 0) {
        --at;
        if (text[at] != '"') {
            continue;
        }
        // An odd count means the quote is escaped: one backslash before it makes it part of the
        // string, while two are an escaped backslash followed by a real quote.
        std::size_t backslashes = 0;
        while (backslashes < at && text[at - 1 - backslashes] == '\\') {
            ++backslashes;
        }
        if (backslashes % 2 == 0) {
            return at;
        }
    }
    return 0;
}

// The library's description of a refusal without the input it quotes: the text may hold a token
// or a key, and refusals end up in logs.
std::string describe(const json::exception& error) {
    // The library's message for this id quotes the number without the marker searched for below,
    // so fixed words replace the whole message.
    if (error.id == 406) {
        return "number overflow";
    }
    std::string message = error.what();
    // The quoted input follows this marker, so everything from the marker on is dropped and the
    // position and reason before it stay.
    const std::size_t quoted = message.find("; last read:");
    if (quoted != std::string::npos) {
        message.resize(quoted);
    }
    return message;
}

// Hands the parser one byte at a time while publishing how far it has read, so the handler can
// give byte offsets for the refusals it makes itself.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* at, const char** latest) : at_(at), latest_(latest) {}

    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        ++at_;
        *latest_ = at_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
        return a.at_ == b.at_;
    }

private:
    const char* at_;
    // Points to a variable outside the iterator, so that all copies the parser makes report their
    // progress to one place.
    const char** latest_;
};

// Builds the value like nlohmann's own DOM parser, adding the checks its parse() lacks. The parser
// drives it from an explicit stack, so refusing at the depth limit also bounds the work done on a
// hostile, very deep input.
class StrictHandler {
public:
    StrictHandler(std::string_view text, const char* const* consumed_end,
                  const JsonReadOptions& options)
        : text_(text), consumed_end_(consumed_end), options_(options) {}

    bool null() { return scalar(nullptr); }
    bool boolean(bool value) { return scalar(value); }
    // Non-negative integers arrive as unsigned, so a signed zero can only be the text "-0". It is
    // kept as a float negative zero: code-built values with signed C++ types are signed numbers
    // too, and only this mark keeps "-0" from reading as an unsigned 0 beside them.
    bool number_integer(json::number_integer_t value) {
        if (value == 0) {
            return scalar(-0.0);
        }
        return scalar(value);
    }
    bool number_unsigned(json::number_unsigned_t value) { return scalar(value); }
    bool number_float(json::number_float_t value, const json::string_t&) { return scalar(value); }
    bool string(json::string_t& value) { return scalar(std::move(value)); }
    // Binary values exist only in the binary formats, never in JSON text.
    bool binary(json::binary_t&) { return false; }

    // The size argument is ignored, because JSON text does not announce how many members or
    // elements will follow.
    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Creates the member with a null placeholder before its value arrives and remembers the
    // address for place(). When a repeated key is kept, the slot is the existing one, so the later
    // value replaces the earlier one whole instead of merging with it. The policy is asked only
    // about repeats, and without a policy each repeat is refused.
    bool key(json::string_t& name) {
        auto& members = frames_.back().value->get_ref<json::object_t&>();
        // try_emplace leaves `name` untouched when the key is already there.
        auto [it, inserted] = members.try_emplace(std::move(name), nullptr);
        if (!inserted) {
            const bool keep_later =
                options_.on_repeated_key &&
                options_.on_repeated_key(current_path(), name) == RepeatedKeyAction::KeepLater;
            if (!keep_later) {
                return refuse(JsonErrorKind::RepeatedKey, start_of_string(text_, consumed() - 1),
                              name);
            }
        }
        member_ = &it->second;
        member_key_ = &it->first;
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const json::exception& error) {
        // Once the root value is complete, whatever stops the parser lies after it, so the offset
        // is that of the first byte past the value that is not whitespace. For "1 x" that is 2.
        if (root_end_) {
            return refuse(JsonErrorKind::TrailingData, skip_whitespace(text_, *root_end_), {});
        }
        // The parser's position counts the byte it stopped on; end of input counts as one.
        const std::size_t at = std::min(position > 0 ? position - 1 : 0, text_.size());
        // 406 is the library's "number overflow", met for values such as 1e400.
        const auto kind = error.id == 406 ? JsonErrorKind::NumberOutOfRange : JsonErrorKind::Syntax;
        return refuse(kind, at, describe(error));
    }

    const std::optional<JsonReadError>& error() const { return error_; }
    std::size_t root_end() const { return root_end_.value_or(0); }
    // Moves the tree out of the handler, so a second call would not get it again.
    json take_root() { return std::move(root_); }

private:
    struct Frame {
        json* value;
        // Where the container sits in its parent: a member name or an array index.
        const std::string* key;
        // Counts only when `key` is null, which is how current_path tells an array element from an
        // object member.
        std::size_t index;
    };

    // The number of bytes the parser has taken so far. At an event for a bracket or a string, the
    // last of them is that bracket or the closing quote; after a number it can be one byte further
    // on.
    std::size_t consumed() const { return static_cast<std::size_t>(*consumed_end_ - text_.data()); }

    // The false travels back through the event method to the parser and stops it, so no later
    // event can overwrite the recorded error.
    bool refuse(JsonErrorKind kind, std::size_t offset, std::string detail) {
        error_ = JsonReadError{kind, offset, std::move(detail)};
        return false;
    }

    // Puts a finished or freshly opened value where it belongs and returns its address. Addresses
    // of open containers stay valid: an array only grows after its open child has closed.
    json* place(json&& value, Frame& frame) {
        frame = Frame{nullptr, nullptr, 0};
        if (frames_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& parent = *frames_.back().value;
        if (parent.is_array()) {
            auto& elements = parent.get_ref<json::array_t&>();
            // Taken before the push, so the first element gets index 0.
            frame.index = elements.size();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        // Only the pointer is kept. Object members live in map nodes that do not move when others
        // are added, so it holds while the container is open.
        frame.key = member_key_;
        *member_ = std::move(value);
        return member_;
    }

    // Stores a value that has no children. At the root such a value is the whole document, so its
    // end is recorded here; inside a container, close() does that for the outermost one. For "12
    // x" the parser has already read three bytes at this point, but end_of_number gives 2.
    template <typename T>
    bool scalar(T&& value) {
        const bool at_root = frames_.empty();
        Frame unused{};
        place(json(std::forward<T>(value)), unused);
        if (at_root) {
            const std::size_t start = skip_whitespace(text_, 0);
            // A number is only known to have ended once the parser has looked one byte past it.
            root_end_ = root_.is_number() ? end_of_number(text_, start) : consumed();
        }
        return true;
    }

    bool open(json&& container) {
        // The container about to open is not yet counted. With max_depth 2, "[[[" is refused at
        // its third bracket: two frames are open, three bytes are consumed, and the offset is 2. A
        // limit of 0 still lets a bare scalar through.
        if (frames_.size() >= options_.max_depth) {
            return refuse(JsonErrorKind::TooDeep, consumed() - 1, {});
        }
        Frame frame{};
        // The parent must still be the last frame while place() runs, so the new frame is pushed
        // only afterwards.
        frame.value = place(std::move(container), frame);
        frames_.push_back(frame);
        return true;
    }

    bool close() {
        // Nothing is copied on closing: the frame only points to the container, which has been in
        // its final place since open().
        frames_.pop_back();
        if (frames_.empty()) {
            root_end_ = consumed();
        }
        return true;
    }

    json::json_pointer current_path() const {
        json::json_pointer path;
        // Frame 0 is the root, which has no name, so the path starts at 1. When "b" repeats in
        // {"a":[{"b":1,"b":2}]}, the frames are the root, "a" and index 0, giving "/a/0": the
        // object that holds the key, not the key itself.
        for (std::size_t i = 1; i < frames_.size(); ++i) {
            const Frame& frame = frames_[i];
            path /= frame.key ? *frame.key : std::to_string(frame.index);
        }
        return path;
    }

    std::string_view text_;
    const char* const* consumed_end_;
    const JsonReadOptions& options_;
    json root_;
    // The containers now open, outermost first. It is empty before the root opens and again once
    // it has closed.
    std::vector<Frame> frames_;
    // Set by key() and used by the value event that follows it directly, so one pair of pointers
    // serves all depths.
    json* member_ = nullptr;
    const std::string* member_key_ = nullptr;
    // Empty until the root value is complete, and so also the sign by which parse_error tells
    // trailing data from a syntax error.
    std::optional<std::size_t> root_end_;
    std::optional<JsonReadError> error_;
};

}  // namespace

std::string_view to_string(JsonErrorKind kind) {
    switch (kind) {
        case JsonErrorKind::Syntax:
            return "syntax";
        case JsonErrorKind::NumberOutOfRange:
            return "numberOutOfRange";
        case JsonErrorKind::RepeatedKey:
            return "repeatedKey";
        case JsonErrorKind::TooDeep:
            return "tooDeep";
        case JsonErrorKind::ByteOrderMark:
            return "byteOrderMark";
        case JsonErrorKind::TrailingData:
            return "trailingData";
    }
    return "unknown";
}

JsonReadResult read_json_detailed(std::string_view text, const JsonReadOptions& options) {
    // The library would skip a byte-order mark silently; a text that carries one is refused.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return JsonReadError{JsonErrorKind::ByteOrderMark, 0, {}};
    }
    // Shared by the iterators, which move it, and the handler, which reads it. Starting at the
    // first byte makes the count 0 before anything is read.
    const char* consumed_end = text.data();
    StrictHandler handler(text, &consumed_end, options);
    const CountingIterator first(text.data(), &consumed_end);
    const CountingIterator last(text.data() + text.size(), &consumed_end);
    bool accepted = false;
    try {
        accepted = json::sax_parse(first, last, &handler, json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
    } catch (const json::exception& error) {
        // An exception that arrives this way brings no position from parse_error, so the count of
        // bytes read serves as the offset.
        return JsonReadError{JsonErrorKind::Syntax,
                             static_cast<std::size_t>(consumed_end - text.data()), describe(error)};
    }
    // Both the handler's own refusals and the parser's errors are recorded before sax_parse
    // returns false. With no error recorded, the text must therefore have been accepted, which the
    // check below relies on.
    if (handler.error()) {
        return *handler.error();
    }
    VPN_VERIFY(accepted);
    // The library ends its input at a NUL byte, so "{}\0..." reaches here; only whitespace may
    // follow the value.
    const std::size_t after_value = skip_whitespace(text, handler.root_end());
    // For "{}" followed by a NUL byte, after_value is 2 while the size is 3, so the text is
    // refused at offset 2.
    if (after_value != text.size()) {
        return JsonReadError{JsonErrorKind::TrailingData, after_value, {}};
    }
    return handler.take_root();
}

// Swaps the detailed reason for the caller's own code; a caller that needs the kind or the offset
// has to use read_json_detailed.
Result<json> read_json(std::string_view text, ErrorCode on_error, const JsonReadOptions& options) {
    JsonReadResult result = read_json_detailed(text, options);
    if (result.is_error()) {
        return on_error;
    }
    return result.release_value();
}

// The returned policy owns its copy of the path, so it does not depend on the caller's string. The
// comparison is exact: "/a/0" permits repeats directly in that object, but not in objects nested
// inside it.
RepeatedKeyPolicy keep_later_at(std::string object_path) {
    return
        [object_path = std::move(object_path)](const json::json_pointer& path, std::string_view) {
            return path.to_string() == object_path ? RepeatedKeyAction::KeepLater
                                                   : RepeatedKeyAction::Refuse;
        };
}

// ---------------------------------------------------------------------------------------------
// ObjectReader

std::string_view to_string(FieldProblem problem) {
    switch (problem) {
        case FieldProblem::NotAnObject:
            return "notAnObject";
        case FieldProblem::Missing:
            return "missing";
        case FieldProblem::Null:
            return "null";
        case FieldProblem::WrongType:
            return "wrongType";
        case FieldProblem::OutOfRange:
            return "outOfRange";
        case FieldProblem::UnknownKey:
            return "unknownKey";
    }
    return "unknown";
}

ObjectReader::ObjectReader(const json& object, UnknownKeys unknown_keys, ErrorCode code,
                           json::json_pointer path, std::shared_ptr<SharedState> state)
    : object_(&object),
      unknown_keys_(unknown_keys),
      code_(code),
      path_(std::move(path)),
      state_(std::move(state)) {}

Result<ObjectReader> ObjectReader::open(const json& object, UnknownKeys unknown_keys,
                                        ErrorCode code) {
    auto state = std::make_shared<SharedState>();
    if (!object.is_object()) {
        state->failure = FieldFailure{"", FieldProblem::NotAnObject};
        return code;
    }
    return ObjectReader(object, unknown_keys, code, json::json_pointer(), std::move(state));
}

// The required and optional getters all come through here, which is how asked_ fills up. The key
// is noted even when it is absent, and only once. The pointer returned leads into the tree, and a
// member holding null still gives a pointer, not nullptr.
const json* ObjectReader::find(std::string_view key) {
    if (std::find(asked_.begin(), asked_.end(), key) == asked_.end()) {
        asked_.emplace_back(key);
    }
    const auto& members = object_->get_ref<const json::object_t&>();
    auto it = members.find(key);
    return it == members.end() ? nullptr : &it->second;
}

// Records the full path of the field and hands back the reader's code, so a getter can fail in one
// return statement. In a reader at "/peers/0" the key "port" is recorded as "/peers/0/port". A
// later failure replaces an earlier one, also across nested readers, since they share the state.
ErrorCode ObjectReader::fail(std::string_view key, FieldProblem problem) {
    state_->failure = FieldFailure{(path_ / std::string(key)).to_string(), problem};
    return code_;
}

// Absent and null are reported as different problems. A successful result is never nullptr, and
// the required getters depend on that when they dereference it.
Result<const json*> ObjectReader::present(std::string_view key) {
    const json* value = find(key);
    if (!value) {
        return fail(key, FieldProblem::Missing);
    }
    if (value->is_null()) {
        return fail(key, FieldProblem::Null);
    }
    return value;
}

// nullptr stands for "none": absent, or null where null means absent.
Result<const json*> ObjectReader::present_or_none(std::string_view key, Nulls nulls) {
    const json* value = find(key);
    if (value && value->is_null()) {
        if (nulls == Nulls::Refuse) {
            return fail(key, FieldProblem::Null);
        }
        // A bare nullptr has a type of its own, so the cast names the pointer type that the Result
        // is to hold.
        return static_cast<const json*>(nullptr);
    }
    return value;
}

template <>
Result<std::string> ObjectReader::convert<std::string>(std::string_view key, const json& value) {
    if (!value.is_string()) {
        return fail(key, FieldProblem::WrongType);
    }
    // The text is copied into the result, so the string remains usable after the tree is gone.
    return value.get_ref<const std::string&>();
}

template <>
Result<bool> ObjectReader::convert<bool>(std::string_view key, const json& value) {
    if (!value.is_boolean()) {
        return fail(key, FieldProblem::WrongType);
    }
    return value.get<bool>();
}

template <>
Result<std::uint64_t> ObjectReader::convert<std::uint64_t>(std::string_view key,
                                                           const json& value) {
    // json_u64 does not say why it refused, so -5 and 1.5 are both reported as a wrong type, not
    // as out of range.
    auto number = json_u64(value);
    if (!number) {
        return fail(key, FieldProblem::WrongType);
    }
    return *number;
}

template <>
Result<std::int64_t> ObjectReader::convert<std::int64_t>(std::string_view key, const json& value) {
    auto number = json_i64(value);
    if (!number) {
        // json_i64 refuses an unsigned number only when it is above the signed maximum, such as
        // 9223372036854775808, so that case is a matter of range. Whatever else it refuses is not
        // held as an integer.
        return fail(
            key, value.is_number_unsigned() ? FieldProblem::OutOfRange : FieldProblem::WrongType);
    }
    return *number;
}

template <>
Result<std::uint8_t> ObjectReader::convert<std::uint8_t>(std::string_view key, const json& value) {
    // Reading at full width first lets 256 be refused as out of range, where a direct cast would
    // turn it into 0. A negative number already fails in this call, as a wrong type.
    const std::uint64_t number = TRY(convert<std::uint64_t>(key, value));
    if (number > std::numeric_limits<std::uint8_t>::max()) {
        return fail(key, FieldProblem::OutOfRange);
    }
    return static_cast<std::uint8_t>(number);
}

template <>
Result<std::uint16_t> ObjectReader::convert<std::uint16_t>(std::string_view key,
                                                           const json& value) {
    // The same two steps as for eight bits: 65535 passes and 65536 is out of range.
    const std::uint64_t number = TRY(convert<std::uint64_t>(key, value));
    if (number > std::numeric_limits<std::uint16_t>::max()) {
        return fail(key, FieldProblem::OutOfRange);
    }
    return static_cast<std::uint16_t>(number);
}

// Takes a value of any type. nullptr means either that it is no object or that the key is absent;
// a member holding null gives a pointer to that null.
const json* find_key(const json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::uint64_t> json_u64(const json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    // is_number_integer is true for unsigned numbers as well, but those have returned above, so
    // this branch sees signed values, such as those set from a C++ int.
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number >= 0) {
            return static_cast<std::uint64_t>(number);
        }
    }
    return std::nullopt;
}

std::optional<std::int64_t> json_i64(const json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // Compared as unsigned, before the cast, so that a number above the signed maximum cannot
        // turn negative.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    // The reader's mark for the text "-0", which is still the integer 0.
    if (value.is_number_float() && value.get<double>() == 0.0 &&
        std::signbit(value.get<double>())) {
        return 0;
    }
    // Other floats are refused even when whole: 0.0 lacks the sign bit, and 1.0 is not zero.
    return std::nullopt;
}

// TRY returns early with the reader's code when the field is missing or null, so the dereference
// only sees a value that is there. The other required scalars follow the same pattern.
Result<std::string> ObjectReader::required_string(std::string_view key) {
    return convert<std::string>(key, *TRY(present(key)));
}

Result<bool> ObjectReader::required_bool(std::string_view key) {
    return convert<bool>(key, *TRY(present(key)));
}

Result<std::uint64_t> ObjectReader::required_u64(std::string_view key) {
    return convert<std::uint64_t>(key, *TRY(present(key)));
}

Result<std::int64_t> ObjectReader::required_i64(std::string_view key) {
    return convert<std::int64_t>(key, *TRY(present(key)));
}

Result<std::uint8_t> ObjectReader::required_u8(std::string_view key) {
    return convert<std::uint8_t>(key, *TRY(present(key)));
}

Result<std::uint16_t> ObjectReader::required_u16(std::string_view key) {
    return convert<std::uint16_t>(key, *TRY(present(key)));
}

Result<ObjectReader> ObjectReader::required_object(std::string_view key, UnknownKeys unknown_keys) {
    const json* value = TRY(present(key));
    if (!value->is_object()) {
        return fail(key, FieldProblem::WrongType);
    }
    // The child takes over the parent's code and failure record but keeps its own list of asked
    // keys. The parent's finish() does not look inside it, so the child needs a finish() call of
    // its own.
    return ObjectReader(*value, unknown_keys, code_, path_ / std::string(key), state_);
}

// Only the array itself is checked; the types of its elements are left to the caller.
Result<const json*> ObjectReader::required_array(std::string_view key) {
    const json* value = TRY(present(key));
    if (!value->is_array()) {
        return fail(key, FieldProblem::WrongType);
    }
    return value;
}

Result<const json*> ObjectReader::required_value(std::string_view key, Nulls nulls) {
    const json* value = find(key);
    if (!value) {
        return fail(key, FieldProblem::Missing);
    }
    // Where null is allowed, the result points to a JSON null, so the caller must test for it.
    // present() cannot be used here because it refuses every null.
    if (value->is_null() && nulls == Nulls::Refuse) {
        return fail(key, FieldProblem::Null);
    }
    return value;
}

namespace {

// Lifts a converted value into an optional; `none` short-circuits for absent values.
template <typename T, typename Convert>
Result<std::optional<T>> optional_of(const json* value, Convert convert) {
    if (!value) {
        return std::optional<T>();
    }
    return std::optional<T>(TRY(convert(*value)));
}

}  // namespace

// There are three outcomes: an error code, an empty optional for an absent value, or the text. A
// value of the wrong type is an error and is not treated as absent. The scalar getters below work
// alike.
Result<std::optional<std::string>> ObjectReader::optional_string(std::string_view key,
                                                                 Nulls nulls) {
    return optional_of<std::string>(TRY(present_or_none(key, nulls)), [&](const json& value) {
        return convert<std::string>(key, value);
    });
}

Result<std::optional<bool>> ObjectReader::optional_bool(std::string_view key, Nulls nulls) {
    return optional_of<bool>(TRY(present_or_none(key, nulls)),
                             [&](const json& value) { return convert<bool>(key, value); });
}

Result<std::optional<std::uint64_t>> ObjectReader::optional_u64(std::string_view key, Nulls nulls) {
    return optional_of<std::uint64_t>(TRY(present_or_none(key, nulls)), [&](const json& value) {
        return convert<std::uint64_t>(key, value);
    });
}

Result<std::optional<std::int64_t>> ObjectReader::optional_i64(std::string_view key, Nulls nulls) {
    return optional_of<std::int64_t>(TRY(present_or_none(key, nulls)), [&](const json& value) {
        return convert<std::int64_t>(key, value);
    });
}

Result<std::optional<std::uint8_t>> ObjectReader::optional_u8(std::string_view key, Nulls nulls) {
    return optional_of<std::uint8_t>(TRY(present_or_none(key, nulls)), [&](const json& value) {
        return convert<std::uint8_t>(key, value);
    });
}

Result<std::optional<std::uint16_t>> ObjectReader::optional_u16(std::string_view key, Nulls nulls) {
    return optional_of<std::uint16_t>(TRY(present_or_none(key, nulls)), [&](const json& value) {
        return convert<std::uint16_t>(key, value);
    });
}

Result<std::optional<ObjectReader>> ObjectReader::optional_object(std::string_view key,
                                                                  UnknownKeys unknown_keys,
                                                                  Nulls nulls) {
    const json* value = TRY(present_or_none(key, nulls));
    if (!value) {
        return std::optional<ObjectReader>();
    }
    if (!value->is_object()) {
        return fail(key, FieldProblem::WrongType);
    }
    // Built here and not through convert, because the child needs the key policy and the longer
    // path besides the value.
    return std::optional<ObjectReader>(
        ObjectReader(*value, unknown_keys, code_, path_ / std::string(key), state_));
}

// Absence is a nullptr inside a successful result, not an empty optional, so callers must test the
// pointer after testing for an error.
Result<const json*> ObjectReader::optional_array(std::string_view key, Nulls nulls) {
    const json* value = TRY(present_or_none(key, nulls));
    if (value && !value->is_array()) {
        return fail(key, FieldProblem::WrongType);
    }
    return value;
}

// Does not note the key, so a key that is only probed here still counts as unknown in finish(). A
// member holding null counts as present.
bool ObjectReader::contains(std::string_view key) const {
    const auto& members = object_->get_ref<const json::object_t&>();
    return members.find(key) != members.end();
}

// Notes a key without reading it, so that finish() accepts it whether or not the object has it.
void ObjectReader::allow(std::string_view key) {
    if (std::find(asked_.begin(), asked_.end(), key) == asked_.end()) {
        asked_.emplace_back(key);
    }
}

// Call it after the last getter and allow(), since a key asked for later would be reported as
// unknown. If only "a" was asked for in {"a":1,"b":2}, it fails at "b". The members are walked in
// key order, so with several unknown keys the first by name is reported, not the first in the
// text.
Result<void> ObjectReader::finish() {
    if (unknown_keys_ == UnknownKeys::Skip) {
        return ok();
    }
    for (const auto& [key, value] : object_->get_ref<const json::object_t&>()) {
        if (std::find(asked_.begin(), asked_.end(), key) == asked_.end()) {
            return fail(key, FieldProblem::UnknownKey);
        }
    }
    return ok();
}

}  // namespace vpn
