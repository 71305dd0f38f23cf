#pragma once
// UTF-8 decoding for the text escapers (JSON strings, quoted flag values), and
// the one repair that makes any text valid UTF-8 for answers and log lines.
#include <cstddef>
#include <string>
#include <string_view>

namespace base {

struct Utf8Rune {
  char32_t code = 0;
  size_t length = 0;  // 0: no valid sequence starts here
};

// The valid UTF-8 sequence that starts at s[i] (i < s.size()). Overlong
// forms, surrogates, code points above U+10FFFF and truncated sequences are
// invalid: length 0. An ASCII byte is a sequence of length 1.
Utf8Rune DecodeUtf8(std::string_view s, size_t i);

// The index of the first byte of s that starts no valid sequence; s.size()
// when s is valid UTF-8.
size_t FirstInvalidUtf8(std::string_view s);

// s as valid UTF-8: every byte that starts no valid sequence becomes the four
// characters \xNN (lower-case hex, as quoted flag values write them); valid
// text, backslashes included, is kept byte for byte.
std::string EscapeInvalidUtf8(std::string_view s);

// s as the text of one log line: invalid bytes as EscapeInvalidUtf8 writes
// them, and every control character escaped too, so that text from outside
// (a configuration value, a request) can neither break a line nor forge
// one: \n, \r and \t as those two characters, the other C0 controls and
// DEL as \xNN, the C1 controls and the Unicode line and paragraph
// separators as \uNNNN. Everything else, backslashes included, is kept.
std::string EscapeLogText(std::string_view s);

// Whether EscapeLogText would change s.
bool NeedsLogEscape(std::string_view s);

}  // namespace base
