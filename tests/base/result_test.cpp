/*
 * Checks Result with functions that return either a value or an error wrapped by fail(), and with
 * results built directly from move-only or identical types. A result converts to true when it
 * holds a value, and error() is read after a check that it holds none.
 */
#include "base/result.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace brenvo {
namespace {

// An error type with no default constructor, as most typed errors are.
struct ParseError {
    explicit ParseError(int where) : offset(where) {}
    int offset;
};

Result<int, ParseError> parse_digit(char c) {
    if (c < '0' || c > '9') return fail(ParseError(1));
    return c - '0';
}

Result<void, ParseError> check_even(int v) {
    if (v % 2 != 0) return fail(ParseError(v));
    // Empty braces mean success here and need no ParseError to be built.
    return {};
}

TEST(Result, CarriesValueOrError) {
    const auto ok = parse_digit('7');
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 7);
    EXPECT_EQ(ok.value_or(-1), 7);

    const auto bad = parse_digit('x');
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().offset, 1);
    EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, VoidResultWorksWithoutDefaultConstructibleError) {
    static_assert(!std::is_default_constructible_v<ParseError>);
    EXPECT_TRUE(check_even(4).has_value());
    const auto r = check_even(3);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().offset, 3);
}

TEST(Result, HoldsMoveOnlyValuesAndErrors) {
    Result<std::unique_ptr<int>, std::string> r = std::make_unique<int>(5);
    ASSERT_TRUE(r);
    // The std::move lets value() give up the unique_ptr, which cannot be copied.
    std::unique_ptr<int> taken = std::move(r).value();
    EXPECT_EQ(*taken, 5);

    Result<std::string, std::unique_ptr<int>> e = fail(std::make_unique<int>(9));
    ASSERT_FALSE(e);
    EXPECT_EQ(*e.error(), 9);
}

TEST(Result, SameTypeForValueAndErrorStaysDistinct) {
    Result<std::string, std::string> v = std::string("value");
    // Only fail() marks this string as an error; a bare string becomes the value.
    Result<std::string, std::string> e = fail(std::string("error"));
    EXPECT_TRUE(v.has_value());
    EXPECT_EQ(*v, "value");
    EXPECT_FALSE(e.has_value());
    EXPECT_EQ(e.error(), "error");
}

}  // namespace
}  // namespace brenvo
