/*
 * Reads the service's settings through a lookup function, so the same checks run on the process's
 * environment or on any substitute. Defaults come from a fresh Environment, whose fields are
 * handed to the helpers as fallbacks. The first bad value ends the read, so a second one goes
 * unreported.
 */
#include "cmd/norvale/environment.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "cmd/norvale/texts.h"

namespace norvale {

namespace {

// 0 or 1; unset or empty: the default.
base::Result<bool> flag(const std::function<const char*(const char*)>& lookup, const char* name,
                        bool fallback) {
  const char* raw = lookup(name);
  // A string_view must not be built from a null pointer, so an unset variable becomes empty text.
  const std::string_view value = raw ? raw : "";
  if (value.empty()) return fallback;
  if (value == "1") return true;
  if (value == "0") return false;
  return base::Fail(base::Error(fmt::format(text::kInvalidEnvironment, value, name)));
}

// Decimal digits only, at most what the camera library's index holds;
// unset or empty: the default.
base::Result<uint32_t> index(const std::function<const char*(const char*)>& lookup, const char* name,
                             uint32_t fallback) {
  const char* raw = lookup(name);
  const std::string_view value = raw ? raw : "";
  if (value.empty()) return fallback;
  uint32_t n = 0;
  const auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), n);
  // from_chars stops at the first character that is not a digit: "1x" parses as 1, and only the
  // end check refuses it. "-1" has no leading digit and 4294967296 does not fit in 32 bits, so
  // both set err.
  if (err != std::errc() || end != value.data() + value.size())
    return base::Fail(base::Error(fmt::format(text::kInvalidCameraIndex, value, name)));
  return n;
}

}  // namespace

base::Result<Environment> ReadEnvironment(const std::function<const char*(const char*)>& lookup) {
  Environment env;
  auto quiet = flag(lookup, "NORVALE_QUIET_FRAMES", env.quietFrames);
  if (!quiet) return base::Fail(quiet.error());
  env.quietFrames = *quiet;
  auto camera = index(lookup, "NORVALE_CAMERA", env.camera);
  if (!camera) return base::Fail(camera.error());
  env.camera = *camera;
  if (const char* dir = lookup("NORVALE_STATE_DIR")) env.stateDir = dir;
  return env;
}

base::Result<Environment> ReadEnvironment() {
  return ReadEnvironment([](const char* name) -> const char* { return std::getenv(name); });
}

}  // namespace norvale
