/*
 * Turns text into signed 64-bit integers and booleans, reporting failure through two shared error
 * values. ParseInt strips the sign and passes the rest to ParseUint, which picks the base,
 * accumulates digits with overflow checks and leaves the placing of underscores to UnderscoreOK.
 * ParseInt then applies the signed range to the magnitude.
 */
#include "cli/parse_number.h"

#include <limits>
#include <string>

#include "cli/texts.h"

namespace cli {

const base::Error ErrSyntax{std::string(text::kParseError)};
const base::Error ErrRange{std::string(text::kOutOfRange)};

namespace {

// Sets the bit that separates the ASCII cases. No character other than a letter lands in a to z,
// so range tests on the result stay exact.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// "_" only between digits, where a base prefix counts as a digit.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

base::Result<uint64_t> ParseUint(std::string_view s, int base) {
  if (s.empty()) return base::Fail(ErrSyntax);
  const bool base0 = base == 0;
  const std::string_view s0 = s;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // A plain "0" leaves no digits after the cut, so the loop is skipped and the result is 0.
        // "0x" alone also comes here and fails, as x is no octal digit.
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return base::Fail(ErrSyntax);
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The smallest n whose product with the base overflows: 1844674407370955162 for base 10, since
  // ten times that exceeds 18446744073709551615.
  const uint64_t cutoff = max / static_cast<uint64_t>(base) + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return base::Fail(ErrSyntax);
    }
    if (d >= static_cast<unsigned>(base)) return base::Fail(ErrSyntax);
    if (n >= cutoff) return base::Fail(ErrRange);
    n *= static_cast<uint64_t>(base);
    // The product fits, yet the sum may wrap: 18446744073709551610 + 6 becomes 0, which is below
    // n.
    const uint64_t n1 = n + d;
    if (n1 < n) return base::Fail(ErrRange);
    n = n1;
  }
  // Checks the text as it was before the prefix was cut, because "0x_1f" is valid only if the
  // prefix is seen.
  if (underscores && !UnderscoreOK(s0)) return base::Fail(ErrSyntax);
  return n;
}

}  // namespace

base::Result<int64_t> ParseInt(std::string_view s, int base) {
  if (s.empty()) return base::Fail(ErrSyntax);
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  auto un = ParseUint(s, base);
  if (!un) return un.error().Is(ErrRange) ? base::Fail(ErrRange) : base::Fail(un.error());
  // The magnitude 9223372036854775808 is accepted only with a minus sign.
  const uint64_t limit = uint64_t{1} << 63;
  if (!neg && *un >= limit) return base::Fail(ErrRange);
  if (neg && *un > limit) return base::Fail(ErrRange);
  // Negates while still unsigned, because the magnitude of the lowest int64_t has no positive
  // counterpart in that type.
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

base::Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return base::Fail(ErrSyntax);
}

}  // namespace cli
