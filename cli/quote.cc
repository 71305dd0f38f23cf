/*
 * Escapes text for display in one pass: ASCII bytes go through a switch, while higher bytes are
 * decoded as UTF-8 and the character is copied whole or, if Unprintable lists it, escaped.
 */
#include "cli/quote.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace cli {

namespace {

// Non-ASCII code points that are controls, separators or invisible formats.
bool Unprintable(char32_t r) {
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || (r >= 0x2000 && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF ||
         (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xD800 && r <= 0xDFFF);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    // Unsigned, because a negative char would pass the ASCII test below.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const auto [r, n] = base::DecodeUtf8(s, i);
    // A length of 0 marks a byte that does not decode. Escaping just that byte and stepping by one
    // keeps the loop moving and gives the next byte its own try.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (Unprintable(r)) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace cli
