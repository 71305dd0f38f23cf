#pragma once
// Errors and formatting: errors built from an fmt format, and an Error
// formatted as its message. Apart from base/error.h so that only the code
// that formats pulls in fmt.
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"

namespace base {

// fmt-formatted message with the cause attached; the format must itself
// place the cause's text (usually a trailing "{}" given cause.Message()).
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...), cause);
}

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
