#include "tucamsim/knobs.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tucamsim {

namespace {

void warn(const char* knob, std::string_view value, const char* why) {
  // The explicit length matters because a fault entry is a slice of a longer list and has no
  // terminator of its own.
  std::fprintf(stderr, "tucamsim: ignoring %s=\"%.*s\": %s\n", knob, static_cast<int>(value.size()),
               value.data(), why);
}

std::optional<uint64_t> parseUnsigned(std::string_view text, int base, uint64_t max) {
  // strtoull accepts a minus sign and wraps the result, so "-1" would become a huge number without
  // this test.
  if (text.empty() || text.front() == '-' || text.front() == '+' || text.front() == ' ') {
    return std::nullopt;
  }
  std::string s(text);
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), &end, base);
  // Comparing end with the string's end rejects trailing text such as "12x"; errno reports
  // overflow.
  if (errno != 0 || end != s.c_str() + s.size() || v > max) return std::nullopt;
  return v;
}

// "Function=code[@N[-M]]"
bool parseFault(std::string_view entry, std::array<std::optional<Fault>, kFunctionCount>& faults) {
  const size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return false;
  const auto function = FunctionNamed(entry.substr(0, eq));
  if (!function) return false;
  std::string_view rest = entry.substr(eq + 1);
  Fault fault;
  const size_t at = rest.find('@');
  if (at != std::string_view::npos) {
    std::string_view calls = rest.substr(at + 1);
    if (const size_t dash = calls.find('-'); dash != std::string_view::npos) {
      const auto m = parseUnsigned(calls.substr(dash + 1), 10, UINT64_MAX);
      if (!m) return false;
      fault.toCall = *m;
      calls = calls.substr(0, dash);
    }
    const auto n = parseUnsigned(calls, 10, UINT64_MAX);
    if (!n || *n == 0 || *n > fault.toCall) return false;
    fault.fromCall = *n;
    rest = rest.substr(0, at);
  }
  const auto code = parseUnsigned(rest, 0, UINT32_MAX);
  if (!code) return false;
  fault.code = static_cast<TUCAMRET>(*code);
  faults[static_cast<size_t>(*function)] = fault;
  return true;
}

}  // namespace

Knobs ReadKnobs() {
  Knobs knobs;
  if (const char* v = std::getenv("TUCAMSIM_CAMERAS")) {
    if (auto n = parseUnsigned(v, 10, 64)) {
      knobs.cameras = static_cast<uint32_t>(*n);
    } else {
      warn("TUCAMSIM_CAMERAS", v, "not a camera count from 0 to 64");
    }
  }
  if (const char* v = std::getenv("TUCAMSIM_MODEL")) knobs.model = v;
  if (const char* v = std::getenv("TUCAMSIM_EXTERNAL_HZ")) {
    char* end = nullptr;
    const double hz = std::strtod(v, &end);
    if (*v == '\0' || *end != '\0' || !std::isfinite(hz) || hz < 0 || hz > 1e6) {
      warn("TUCAMSIM_EXTERNAL_HZ", v, "not a frame rate from 0 to 1000000");
    } else {
      knobs.externalHz = hz;
    }
  }
  if (const char* v = std::getenv("TUCAMSIM_FAIL")) {
    std::string_view list(v);
    while (!list.empty()) {
      const size_t comma = list.find(',');
      const std::string_view entry = list.substr(0, comma);
      if (!entry.empty() && !parseFault(entry, knobs.faults)) {
        warn("TUCAMSIM_FAIL", entry, "expected Function=code[@N[-M]], e.g. Buf_Alloc=0x80000101@2");
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return knobs;
}

}  // namespace tucamsim
