/*
 * Checks that a Result holds either a value or an error code, using small helpers chained with
 * TRY, which unwraps a success or returns the error from the enclosing function.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <string>

namespace vpn {
namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') {
        return codes::invalid_request;
    }
    return c - '0';
}

Result<int> add_digits(char a, char b) {
    int x = TRY(parse_digit(a));
    int y = TRY(parse_digit(b));
    return x + y;
}

Result<void> check_even(int n) {
    // Comparing with 0 also rejects negative odd numbers, since -3 % 2 is -1.
    if (n % 2 != 0) {
        return codes::invalid_request;
    }
    return ok();
}

Result<std::string> describe(int n) {
    // The error crosses from a Result<void> into a Result<std::string>, so only the code is
    // carried over.
    TRY(check_even(n));
    return std::string("even");
}

TEST(Result, TryPropagatesTheFirstErrorAndYieldsValues) {
    EXPECT_EQ(add_digits('3', '4').value(), 7);
    Result<int> bad = add_digits('3', 'x');
    ASSERT_TRUE(bad.is_error());
    EXPECT_EQ(bad.error(), codes::invalid_request);
    EXPECT_EQ(describe(2).value(), "even");
    EXPECT_EQ(describe(3).error().text(), "invalid_request");
}

TEST(Result, CodesCompareByText) {
    // The code built here is a separate object; equal text suffices, and case matters.
    EXPECT_EQ(ErrorCode("busy"), codes::busy);
    EXPECT_FALSE(ErrorCode("Busy") == codes::busy);
}

TEST(ResultDeathTest, ReadingTheWrongSideIsABrokenInvariant) {
    Result<int> error = codes::busy;
    EXPECT_DEATH((void)error.value(), "broken invariant");
    Result<int> value = 1;
    EXPECT_DEATH((void)value.error(), "broken invariant");
}

}  // namespace
}  // namespace vpn
