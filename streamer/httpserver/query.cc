/*
 * Turns the query of a request target into decoded name and value pairs and checks integer values.
 * Parse splits the raw text first and decodes each piece with PercentDecode afterwards, so an
 * escaped separator stays part of its name or value. Get and Unknown then search the pairs in the
 * order given.
 */
#include "streamer/httpserver/query.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "base/errorf.h"
#include "streamer/httpserver/texts.h"

namespace httpserver {

namespace {

// The value of one hex digit in either case, or -1, which PercentDecode takes as a broken escape.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plusIsSpace) {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must be there: for "%4" at i = 0, 2 >= 2 refuses it, while "%41" passes and
      // gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = Hex(s[i + 1]);
      int lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

base::Result<Query> Query::Parse(std::string_view target) {
  Query q;
  size_t mark = target.find('?');
  if (mark == std::string_view::npos) return q;
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Skips the empty pieces of "a=1&&b=2" or a trailing "&".
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto name = PercentDecode(part.substr(0, eq), true);
    // A name without "=" gets an empty value, the same as "name=".
    auto value =
        PercentDecode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!name || !value) return base::Fail(base::Error(std::string(text::kBrokenEscape)));
    // Compares decoded names, so "a=1&%61=2" counts as a repeat.
    if (q.Get(*name)) return base::Fail(base::Errorf(text::kParameterTwice, *name));
    q.params_.emplace_back(std::move(*name), std::move(*value));
  }
  return q;
}

std::optional<std::string_view> Query::Get(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return std::nullopt;
}

// The returned view points into this Query and must not outlive it.
std::optional<std::string_view> Query::Unknown(std::initializer_list<std::string_view> known) const {
  for (const auto& [k, v] : params_)
    if (std::find(known.begin(), known.end(), k) == known.end()) return k;
  return std::nullopt;
}

base::Result<int64_t> IntegerParam(std::string_view name, std::string_view value, int64_t lo,
                                   int64_t hi) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // The end check refuses trailing text such as "12x"; from_chars itself takes no leading blank or
  // plus sign.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n < lo || n > hi)
    return base::Fail(base::Errorf(text::kIntegerRange, name, lo, hi));
  return n;
}

}  // namespace httpserver
