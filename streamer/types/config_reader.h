#pragma once
// Reading a Config from a request body: the first JSON value of the text, an
// object; keys matched exactly, then ignoring letter case; unknown keys
// ignored; a repeated key read again, in order, into the same member; null or
// missing members stay zero; "frame_count" only as an integer that fits 64
// signed bits, "lz4_compression" only as a boolean, "detector_config" only as
// a list of {"feature","value"} objects; numbers in dynamic values are
// doubles; a text with bytes that are not UTF-8 is refused, an escaped lone
// surrogate reads as U+FFFD. A failed read yields no Config at all.
#include <string_view>

#include "base/error.h"
#include "streamer/types/detector_config.h"

namespace types {

// Reads the first JSON value of text as a Config; anything after it is
// ignored. The error's message is the reader's own text (syntax error, type
// mismatch or empty input), which callers put after their prefix.
base::Result<Config> ReadConfig(std::string_view text);

}  // namespace types
