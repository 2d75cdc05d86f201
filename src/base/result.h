#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "base/error_code.h"
#include "base/verify.h"

namespace vpn {

// Holds a T or an ErrorCode. There is deliberately no conversion to bool: ask is_error() or
// has_value(). Reading the value of an error (or the error of a value) is a broken invariant.
template <typename T>
class [[nodiscard]] Result {
public:
    using ValueType = T;

    Result(const T& value) : value_(value) {}
    Result(T&& value) : value_(std::move(value)) {}
    Result(ErrorCode error) : error_(error) {}

    bool has_value() const { return value_.has_value(); }
    bool is_error() const { return !value_.has_value(); }

    T& value() & {
        VPN_VERIFY(value_.has_value());
        return *value_;
    }
    const T& value() const& {
        VPN_VERIFY(value_.has_value());
        return *value_;
    }
    T&& value() && {
        VPN_VERIFY(value_.has_value());
        return std::move(*value_);
    }
    T release_value() {
        VPN_VERIFY(value_.has_value());
        return std::move(*value_);
    }
    T value_or(T fallback) const& { return value_ ? *value_ : std::move(fallback); }

    ErrorCode error() const {
        VPN_VERIFY(!value_.has_value());
        return error_;
    }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

private:
    std::optional<T> value_;
    ErrorCode error_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    using ValueType = void;

    Result() = default;
    Result(ErrorCode error) : failed_(true), error_(error) {}

    bool has_value() const { return !failed_; }
    bool is_error() const { return failed_; }
    void value() const { VPN_VERIFY(!failed_); }
    void release_value() const { VPN_VERIFY(!failed_); }
    ErrorCode error() const {
        VPN_VERIFY(failed_);
        return error_;
    }

private:
    bool failed_ = false;
    ErrorCode error_;
};

// Success without a value.
inline Result<void> ok() {
    return Result<void>();
}

}  // namespace vpn

// Evaluates a Result-returning expression; on error returns the error from the enclosing function,
// otherwise yields the value. Each expansion names its temporary apart so nested uses do not
// shadow.
#define VPN_TRY_JOIN2(a, b) a##b
#define VPN_TRY_JOIN(a, b) VPN_TRY_JOIN2(a, b)
#define VPN_TRY_WITH(expression, name)    \
    __extension__({                       \
        auto&& name = (expression);       \
        if (name.is_error()) [[unlikely]] \
            return name.error();          \
        std::move(name).release_value();  \
    })
#define TRY(expression) VPN_TRY_WITH(expression, VPN_TRY_JOIN(try_result_, __COUNTER__))
