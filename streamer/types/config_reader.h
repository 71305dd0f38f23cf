#pragma once
// Reading a Config from a request body: one JSON object; keys matched exactly,
// then ignoring letter case; unknown keys ignored; a repeated key read again
// in order; null or missing members stay zero; numbers in dynamic values are
// doubles. A failed read applies nothing.
#include <string_view>

#include "base/error.h"
#include "streamer/types/detector_config.h"

namespace types {

// Reads the first JSON value of text as a Config. The error's message is the
// reader's own text, which callers put after their prefix.
base::Result<Config> ReadConfig(std::string_view text);

}  // namespace types
