#pragma once
// Failures after which the service cannot go on.
#include <string_view>

namespace base {

// Writes message and a newline to stderr and ends the process at once with
// status 1; nothing is cleaned up.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace base
