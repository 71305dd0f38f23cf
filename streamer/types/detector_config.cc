/*
 * Turns the feature list into a map ordered by name, overwriting repeated names.
 */
#include "streamer/types/detector_config.h"

namespace types {

std::map<std::string, Value> DetectorConfig::ToMap() const {
  std::map<std::string, Value> m;
  for (const auto& f : Features) m[f.FeatureName] = f.Value;
  return m;
}

}  // namespace types
