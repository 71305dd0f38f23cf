#pragma once
// Integer and boolean parsing with the conventions users know from command
// lines: an optional sign; with base 0 the prefixes 0x (16), 0b (2), 0o or a
// bare 0 (8), and "_" between digits; 64-bit range checked.
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace cli {

// The text is not a number of the expected form; message "parse error".
extern const base::Error ErrSyntax;
// The number does not fit in 64 signed bits; message "value out of range".
extern const base::Error ErrRange;

// base is 0 (prefix decides) or 2..36. Fails with ErrSyntax or ErrRange itself.
base::Result<int64_t> ParseInt(std::string_view s, int base);

// 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False; else ErrSyntax.
base::Result<bool> ParseBool(std::string_view s);

}  // namespace cli
