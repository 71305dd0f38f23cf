/*
 * Reads settings through a lookup function, so the same checks serve the process environment and
 * any substitute, and stops at the first invalid value.
 */
#include "cmd/norvale/environment.h"

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "cmd/norvale/texts.h"

namespace norvale {

namespace {

// 0 or 1; unset or empty: the default.
base::Result<bool> flag(const std::function<const char*(const char*)>& lookup, const char* name,
                        bool fallback) {
  // A string_view must not be built from a null pointer, so an unset variable is turned into empty
  // text first.
  const char* raw = lookup(name);
  const std::string_view value = raw ? raw : "";
  if (value.empty()) return fallback;
  if (value == "1") return true;
  if (value == "0") return false;
  return base::Fail(base::Error(fmt::format(text::kInvalidEnvironment, value, name)));
}

}  // namespace

base::Result<Environment> ReadEnvironment(const std::function<const char*(const char*)>& lookup) {
  Environment env;
  // Passes the struct's own initial value as the fallback, so the default is stated in one place.
  auto quiet = flag(lookup, "NORVALE_QUIET_FRAMES", env.quietFrames);
  if (!quiet) return base::Fail(quiet.error());
  env.quietFrames = *quiet;
  return env;
}

base::Result<Environment> ReadEnvironment() {
  return ReadEnvironment([](const char* name) -> const char* { return std::getenv(name); });
}

}  // namespace norvale
