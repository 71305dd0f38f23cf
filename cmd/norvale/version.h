#pragma once
// Build metadata from the build-time settings, and the `version` action.
#include <iostream>
#include <string_view>

#include "base/error.h"
#include "streamer/types/build_meta.h"

namespace norvale {

// The texts fixed when the program is built; each may be empty.
struct BuildSettings {
  std::string_view Version;    // trimmed
  std::string_view BuildTime;  // seconds since 1970 in decimal; empty counts as "0"; not trimmed
  std::string_view GitHash;    // trimmed
  std::string_view GitURL;     // trimmed
};

// Fails with "could not convert '<text>' to number: <reason>" when the build
// time is not a signed 64-bit decimal integer.
base::Result<types::BuildMeta> NewBuildMeta(const BuildSettings& settings, std::string_view camera);

// Prints the build metadata: five "%-12s %s" lines, or with structured one
// line of JSON. Fails only when the JSON cannot be written.
base::Result<void> Version(const types::BuildMeta& meta, bool structured, std::ostream& out = std::cout);

}  // namespace norvale
