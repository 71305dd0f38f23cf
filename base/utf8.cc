/*
 * Decodes UTF-8 strictly and builds the validity check and the two escapers on that one decoder.
 * Past plain ASCII, the scanning loops advance by the length DecodeUtf8 reports and take 0 as the
 * sign to stop or to escape a single byte. NeedsLogEscape and EscapeLogText both ask isControl,
 * which keeps their answers in step. No state is kept between calls.
 */
#include "base/utf8.h"

namespace base {

Utf8Rune DecodeUtf8(std::string_view s, size_t i) {
  const auto b = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    // The length test comes first, so b never reads past the end and a truncated sequence simply
    // fails.
    return k < left && b(k) >= lo && b(k) <= hi;
  };
  const unsigned c = b(0);
  if (c < 0x80) return {c, 1};
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {((c & 0x1F) << 6) | (b(1) & 0x3F), 2};
  // The second byte's range narrows for two leads: from A0 after E0, against overlong forms, and
  // up to 9F after ED, against surrogates. E2 80 A8 gives 0x2000 | 0 | 0x28 = U+2028.
  if (c >= 0xE0 && c <= 0xEF && cont(1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) &&
      cont(2)) {
    return {((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
  }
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

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendByteEscape(std::string& out, unsigned char c) {
  out += "\\x";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// The escape of a character that must not reach a log line as it is; empty
// for one that may.
std::string_view shortEscape(char32_t c) {
  switch (c) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return {};
  }
}

bool isControl(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

}  // namespace

bool NeedsLogEscape(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      ++i;
      continue;
    }
    const Utf8Rune r = DecodeUtf8(s, i);
    if (r.length == 0 || isControl(r.code)) return true;
    i += r.length;
  }
  return false;
}

std::string EscapeLogText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const Utf8Rune r = DecodeUtf8(s, i);
    if (r.length == 0) {
      appendByteEscape(out, c);
      ++i;
      continue;
    }
    if (!isControl(r.code)) {
      out.append(s.substr(i, r.length));
    } else if (const auto e = shortEscape(r.code); !e.empty()) {
      out.append(e);
    } else if (r.code < 0x80) {
      appendByteEscape(out, c);
    } else {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r.code >> shift) & 0xF]);
    }
    i += r.length;
  }
  return out;
}

std::string EscapeInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  // The search restarts on the rest of s, so its result is relative to i. For bytes 61 FF 62, bad
  // is 1, then 2 + 1 = 3, the size, which ends the loop.
  for (size_t bad = FirstInvalidUtf8(s); bad < s.size(); bad = i + FirstInvalidUtf8(s.substr(i))) {
    out.append(s.substr(i, bad - i));
    appendByteEscape(out, static_cast<unsigned char>(s[bad]));
    i = bad + 1;
  }
  out.append(s.substr(i));
  return out;
}

}  // namespace base
