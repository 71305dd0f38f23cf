#pragma once
// UTF-8 decoding for the text escapers (JSON strings, quoted flag values).
#include <cstddef>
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

}  // namespace base
