#pragma once
// A text in double quotes with quotes, backslashes and control characters
// escaped (\a \b \f \n \r \t \v, else \xHH or \uHHHH); invalid UTF-8 bytes as
// \xHH; other characters as they are. Used in the flag parser's messages.
#include <string>
#include <string_view>

namespace cli {

std::string Quote(std::string_view s);

}  // namespace cli
