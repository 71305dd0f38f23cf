/*
 * Decodes one UTF-8 sequence at a time, choosing its length and the bounds of its second byte from
 * the lead byte. FirstInvalidUtf8 steps through text by the decoded lengths, and EscapeInvalidUtf8
 * copies the valid stretches between the bytes it reports.
 */
#include "base/utf8.h"

namespace base {

Utf8Rune DecodeUtf8(std::string_view s, size_t i) {
  const auto b = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < left && b(k) >= lo && b(k) <= hi;
  };
  const unsigned c = b(0);
  if (c < 0x80) return {c, 1};
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {((c & 0x1F) << 6) | (b(1) & 0x3F), 2};
  // After E0 a second byte below A0 would be overlong; after ED one above 9F would form a
  // surrogate.
  if (c >= 0xE0 && c <= 0xEF && cont(1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) &&
      cont(2)) {
    return {((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
  }
  // F0 needs at least 90 to avoid an overlong form; F4 above 8F would pass U+10FFFF.
  if (c >= 0xF0 && c <= 0xF4 && cont(1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) &&
      cont(2) && cont(3)) {
    return {((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
  }
  return {};
}

size_t FirstInvalidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = DecodeUtf8(s, i).length;
    if (n == 0) return i;
    i += n;
  }
  return s.size();
}

std::string EscapeInvalidUtf8(std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  for (size_t bad = FirstInvalidUtf8(s); bad < s.size(); bad = i + FirstInvalidUtf8(s.substr(i))) {
    out.append(s.substr(i, bad - i));
    const auto c = static_cast<unsigned char>(s[bad]);
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
    // Skips just the bad byte, so its followers are examined afresh: E2 41 becomes \xe2 and then
    // A.
    i = bad + 1;
  }
  out.append(s.substr(i));
  return out;
}

}  // namespace base
