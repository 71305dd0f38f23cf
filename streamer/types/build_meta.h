#pragma once
#include <cstdint>
#include <string>

namespace types {

// Build metadata, fixed when the program is built.
struct BuildMeta {
  std::string Version;
  int64_t BuildTime = 0;  // seconds since 1970-01-01 UTC; shown in the local time zone
  std::string GitURL;
  std::string GitHash;
  std::string Camera;
};

}  // namespace types
