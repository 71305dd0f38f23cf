/*
 * Pins down which texts the number and boolean parsers accept and how the quoting helper escapes a
 * string, using tables of inputs and expected results. A parse result holds either a value or an
 * error; the error is checked by kind and, for base 0, also by its exact message. The tests share
 * no state, so each can run alone.
 */
#include "cli/parse_number.h"

#include <gtest/gtest.h>

#include "cli/quote.h"

namespace {

enum class Want { Ok, Syntax, Range };

// In base 0 the prefix picks the radix: "0x1F" is 1*16+15 = 31, "017" is 1*8+7 = 15 and "0b101" is
// 5. One underscore may stand after a prefix or between digits, but not first, last or doubled.
TEST(ParseInt, Base0) {
  const struct {
    const char* in;
    Want want;
    int64_t value;
  } cases[] = {
      {"0", Want::Ok, 0},
      {"22003", Want::Ok, 22003},
      {"+7", Want::Ok, 7},
      {"-7", Want::Ok, -7},
      {"0x1F", Want::Ok, 31},
      {"0X1f", Want::Ok, 31},
      {"017", Want::Ok, 15},
      {"0o17", Want::Ok, 15},
      {"0b101", Want::Ok, 5},
      {"-0b101", Want::Ok, -5},
      {"1_000", Want::Ok, 1000},
      {"0x_ff", Want::Ok, 255},
      {"9223372036854775807", Want::Ok, INT64_MAX},
      {"-9223372036854775808", Want::Ok, INT64_MIN},
      {"0x7fffffffffffffff", Want::Ok, INT64_MAX},
      {"9223372036854775808", Want::Range, 0},
      {"-9223372036854775809", Want::Range, 0},
      {"99999999999999999999", Want::Range, 0},
      {"0x10000000000000000", Want::Range, 0},
      {"99999999999999999999x", Want::Range, 0},  // overflow is seen first
      {"", Want::Syntax, 0},
      {"-", Want::Syntax, 0},
      {"abc", Want::Syntax, 0},
      {"0x", Want::Syntax, 0},
      {"08", Want::Syntax, 0},
      {"0b2", Want::Syntax, 0},
      {" 1", Want::Syntax, 0},
      {"1 ", Want::Syntax, 0},
      {"1.0", Want::Syntax, 0},
      {"_1", Want::Syntax, 0},
      {"1__0", Want::Syntax, 0},
      {"1_", Want::Syntax, 0},
      {"--1", Want::Syntax, 0},
  };
  for (const auto& c : cases) {
    auto r = cli::ParseInt(c.in, 0);
    switch (c.want) {
      case Want::Ok:
        ASSERT_TRUE(r.has_value()) << c.in;
        EXPECT_EQ(*r, c.value) << c.in;
        break;
      case Want::Syntax:
        ASSERT_FALSE(r.has_value()) << c.in;
        EXPECT_TRUE(r.error().Is(cli::ErrSyntax)) << c.in;
        EXPECT_EQ(r.error().Message(), "parse error");
        break;
      case Want::Range:
        ASSERT_FALSE(r.has_value()) << c.in;
        EXPECT_TRUE(r.error().Is(cli::ErrRange)) << c.in;
        EXPECT_EQ(r.error().Message(), "value out of range");
        break;
    }
  }
}

TEST(ParseInt, Base10TakesNoPrefixOrUnderscore) {
  EXPECT_EQ(cli::ParseInt("-42", 10).value(), -42);
  // Leading zeros do not mean octal here: in base 0 the digits 017 give 15, in base 10 they give
  // 17.
  EXPECT_EQ(cli::ParseInt("0017", 10).value(), 17);
  for (const char* bad : {"0x1", "1_0", "0b1", ""}) EXPECT_FALSE(cli::ParseInt(bad, 10).has_value()) << bad;
}

TEST(ParseBool, Forms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(cli::ParseBool(t).value()) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(cli::ParseBool(f).value()) << f;
  for (const char* bad : {"", "yes", "tRUE", "2", " true"}) {
    auto r = cli::ParseBool(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Is(cli::ErrSyntax));
  }
}

TEST(Quote, Escapes) {
  const struct {
    // A std::string, not a char pointer, because one input starts with a NUL byte and needs its
    // explicit length of 3.
    std::string in;
    const char* out;
  } cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xFF", R"("\xff")"},
      {"\xC2\x85", R"("\u0085")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::Quote(c.in), c.out);
}

}  // namespace
