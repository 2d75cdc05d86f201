#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error_code.h"
#include "base/result.h"

namespace vpn {

// ---------------------------------------------------------------------------------------------
// Strict reading of one JSON text.
//
// nlohmann's own parse() keeps the last of two same-named members, skips a byte-order mark and
// has no depth limit, so every text from outside goes through read_json instead. The numbers keep
// their class: non-negative integers up to 18446744073709551615 are number_unsigned, negative
// integers down to -9223372036854775808 are number_integer, and everything else, including "1.0",
// "1e3" and integers beyond those ranges, is number_float. "-0" is read as the float -0.0, so that
// it stays apart from every unsigned 0. An integer getter therefore refuses an out-of-range
// integer as a wrong type instead of rounding it.
// ---------------------------------------------------------------------------------------------

enum class JsonErrorKind {
    Syntax,            // not JSON: bad token, bad escape, invalid UTF-8, unpaired surrogate, ...
    NumberOutOfRange,  // a number too large for a double, such as 1e400
    RepeatedKey,       // a member name seen twice in one object
    TooDeep,           // more nested arrays and objects than the limit
    ByteOrderMark,     // a leading UTF-8 byte-order mark
    TrailingData,      // something other than whitespace after the value
};

std::string_view to_string(JsonErrorKind kind);

struct JsonReadError {
    JsonErrorKind kind = JsonErrorKind::Syntax;
    // Where reading stopped: the byte at fault for Syntax, the opening quote of the second key for
    // RepeatedKey, the bracket one level too deep for TooDeep, the first byte after the value's
    // trailing whitespace for TrailingData, 0 for ByteOrderMark.
    std::size_t offset = 0;
    // The repeated member name for RepeatedKey; for Syntax, the library's description, without
    // the input text it would quote.
    std::string detail;
};

enum class RepeatedKeyAction { Refuse, KeepLater };

// `object_path` is the JSON pointer of the object holding the repeated key ("" for the root,
// "/identities" for the member "identities" of the root).
using RepeatedKeyPolicy = std::function<RepeatedKeyAction(
    const nlohmann::json::json_pointer& object_path, std::string_view key)>;

struct JsonReadOptions {
    // Arrays and objects count; a scalar inside the deepest allowed container is fine.
    std::size_t max_depth = 128;
    // Asked only when a key repeats; without one every repeated key is refused.
    RepeatedKeyPolicy on_repeated_key;
};

// Either the value read or why it was refused.
class [[nodiscard]] JsonReadResult {
public:
    JsonReadResult(nlohmann::json value) : value_(std::move(value)) {}
    JsonReadResult(JsonReadError error) : error_(std::move(error)) {}

    bool has_value() const { return !error_.has_value(); }
    bool is_error() const { return error_.has_value(); }

    const nlohmann::json& value() const& {
        VPN_VERIFY(!error_.has_value());
        return value_;
    }
    nlohmann::json release_value() {
        VPN_VERIFY(!error_.has_value());
        return std::move(value_);
    }
    const JsonReadError& error() const {
        VPN_VERIFY(error_.has_value());
        return *error_;
    }

private:
    nlohmann::json value_;
    std::optional<JsonReadError> error_;
};

// Reads exactly one JSON value surrounded only by space, tab, LF and CR.
JsonReadResult read_json_detailed(std::string_view text, const JsonReadOptions& options = {});

// The same, for a record reader that answers every refusal with one code.
Result<nlohmann::json> read_json(std::string_view text, ErrorCode on_error,
                                 const JsonReadOptions& options = {});

// A policy that keeps the later of two same-named members in the objects at `object_path` only.
RepeatedKeyPolicy keep_later_at(std::string object_path);

// ---------------------------------------------------------------------------------------------
// Record readers.
//
// A record reader opens an ObjectReader over its object, asks for each field by name and type,
// and ends with finish(). Every failure is the one ErrorCode the record chose; failure() says
// which key failed and why, for tests and logs.
// ---------------------------------------------------------------------------------------------

// Integer values whatever built them: text through read_json, or code, where nlohmann keeps a
// value made from a signed C++ type (an int, an int64_t) as a signed number. A non-negative
// integer of either class is unsigned; "-0", fractions and exponents are not. json_i64 takes
// either class within the i64 range, and "-0" as 0.
std::optional<std::uint64_t> json_u64(const nlohmann::json& value);
std::optional<std::int64_t> json_i64(const nlohmann::json& value);

// The member `key` of `object`; nullptr when `object` is not an object or has no such member.
const nlohmann::json* find_key(const nlohmann::json& object, std::string_view key);

enum class UnknownKeys { Refuse, Skip };

// For optional fields: whether JSON null means the same as an absent key or is refused. For
// required_value: whether null is an acceptable value.
enum class Nulls { Allow, Refuse };

enum class FieldProblem {
    NotAnObject,  // the record itself is not a JSON object
    Missing,      // a required key is absent
    Null,         // null where a value is needed
    WrongType,    // e.g. a string for a bool, 1.0 or -1 for an unsigned integer
    OutOfRange,   // an integer outside the field's range
    UnknownKey,   // a key the record did not ask for, with UnknownKeys::Refuse
};

std::string_view to_string(FieldProblem problem);

struct FieldFailure {
    // JSON pointer of the field ("/profile/port"), or of the object for NotAnObject.
    std::string path;
    FieldProblem problem = FieldProblem::Missing;
};

class ObjectReader {
public:
    // Fails with `code` unless `object` is a JSON object. `object` must outlive the reader.
    static Result<ObjectReader> open(const nlohmann::json& object, UnknownKeys unknown_keys,
                                     ErrorCode code);

    Result<std::string> required_string(std::string_view key);
    Result<bool> required_bool(std::string_view key);
    // Only a non-negative integer: no sign in the text, no fraction or exponent, at most 2^64-1.
    Result<std::uint64_t> required_u64(std::string_view key);
    // An integer of either sign within the i64 range; no fraction or exponent.
    Result<std::int64_t> required_i64(std::string_view key);
    Result<std::uint8_t> required_u8(std::string_view key);
    Result<std::uint16_t> required_u16(std::string_view key);
    // A nested object read by its own reader; it reports to the same failure() as this one.
    Result<ObjectReader> required_object(std::string_view key, UnknownKeys unknown_keys);
    Result<const nlohmann::json*> required_array(std::string_view key);
    // Any value; null only with Nulls::Allow.
    Result<const nlohmann::json*> required_value(std::string_view key, Nulls nulls = Nulls::Refuse);

    // Absent (or, by default, null) gives nullopt.
    Result<std::optional<std::string>> optional_string(std::string_view key,
                                                       Nulls nulls = Nulls::Allow);
    Result<std::optional<bool>> optional_bool(std::string_view key, Nulls nulls = Nulls::Allow);
    Result<std::optional<std::uint64_t>> optional_u64(std::string_view key,
                                                      Nulls nulls = Nulls::Allow);
    Result<std::optional<std::int64_t>> optional_i64(std::string_view key,
                                                     Nulls nulls = Nulls::Allow);
    Result<std::optional<std::uint8_t>> optional_u8(std::string_view key,
                                                    Nulls nulls = Nulls::Allow);
    Result<std::optional<std::uint16_t>> optional_u16(std::string_view key,
                                                      Nulls nulls = Nulls::Allow);
    Result<std::optional<ObjectReader>> optional_object(std::string_view key,
                                                        UnknownKeys unknown_keys,
                                                        Nulls nulls = Nulls::Allow);
    Result<const nlohmann::json*> optional_array(std::string_view key, Nulls nulls = Nulls::Allow);

    // Whether the key is present (null included); does not count as asking for it.
    bool contains(std::string_view key) const;
    // Marks a key as known without reading it, so finish() accepts it.
    void allow(std::string_view key);

    // With UnknownKeys::Refuse, fails on the first key no getter or allow() asked for.
    Result<void> finish();

    ErrorCode code() const { return code_; }
    const std::optional<FieldFailure>& failure() const { return state_->failure; }
    const nlohmann::json& object() const { return *object_; }

private:
    struct SharedState {
        std::optional<FieldFailure> failure;
    };

    ObjectReader(const nlohmann::json& object, UnknownKeys unknown_keys, ErrorCode code,
                 nlohmann::json::json_pointer path, std::shared_ptr<SharedState> state);

    // The member, or nullptr when absent; records the key as asked.
    const nlohmann::json* find(std::string_view key);
    ErrorCode fail(std::string_view key, FieldProblem problem);
    Result<const nlohmann::json*> present(std::string_view key);
    Result<const nlohmann::json*> present_or_none(std::string_view key, Nulls nulls);
    template <typename T>
    Result<T> convert(std::string_view key, const nlohmann::json& value);

    const nlohmann::json* object_;
    UnknownKeys unknown_keys_;
    ErrorCode code_;
    nlohmann::json::json_pointer path_;
    std::shared_ptr<SharedState> state_;
    std::vector<std::string> asked_;
};

}  // namespace vpn
