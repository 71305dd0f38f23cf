/*
 * Runs two escapers over tables of input and expected output: one changes only bytes that are not
 * valid UTF-8, the other also escapes controls and Unicode line breaks for log lines. Each loop
 * ties the escaper to its predicate as well, which must report a change exactly when output and
 * input differ.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, EscapeInvalidKeepsValidTextByteForByte) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"plain \\x41 text", "plain \\x41 text"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xC2", "\\xc2"},                           // truncated at the end
      {"\xC2\x20{}", "\\xc2 {}"},                   // lead byte without continuation
      {"a\xFF\xFE" "b", "a\\xff\\xfeb"},
      {"\xC0\xAF", "\\xc0\\xaf"},                   // overlong
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},          // encoded surrogate
      {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\xE2\x82", "\\xe2\\x82"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::EscapeInvalidUtf8(c.in), c.out);
    // The index equals the input's size when nothing is invalid, which also covers the empty
    // input.
    EXPECT_EQ(base::FirstInvalidUtf8(c.in) == c.in.size(), c.in == c.out);
  }
}

TEST(Utf8, LogTextEscapesControlsAndInvalidBytes) {
  // The NUL case states its length, 14, since a view of the bare literal would end at the zero
  // byte.
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"plain \\n text, caf\xC3\xA9 \xE2\x82\xAC", "plain \\n text, caf\xC3\xA9 \xE2\x82\xAC"},
      {"a\nb: forged line", "a\\nb: forged line"},
      {"\r\n\t", "\\r\\n\\t"},
      {std::string_view("nul\0 esc\x1b del\x7f", 14), "nul\\x00 esc\\x1b del\\x7f"},
      {"nel\xC2\x85 ls\xE2\x80\xA8 ps\xE2\x80\xA9", "nel\\u0085 ls\\u2028 ps\\u2029"},
      {"bad \xC2 byte\n", "bad \\xc2 byte\\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::EscapeLogText(c.in), c.out);
    EXPECT_EQ(base::NeedsLogEscape(c.in), c.in != c.out);
  }
}

}  // namespace
