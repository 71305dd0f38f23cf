#pragma once
// The records that cross subsystem borders: Config and its three members.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "streamer/types/config_fwd.h"
#include "streamer/types/value.h"

namespace types {

struct StreamerConfig {
  int64_t FrameCount = 0;  // frames per acquisition; 0 or less: no limit
  bool LZ4Compression = false;
};

struct DetectorFeature {
  std::string FeatureName;
  types::Value Value;
};

// An ordered list of feature settings. Written as an object (ToMap), read as a list.
struct DetectorConfig {
  std::vector<DetectorFeature> Features;

  // Feature name to value; for a name given twice the later entry wins.
  std::map<std::string, Value> ToMap() const;
};

struct Config {
  types::StreamerConfig StreamerConfig;
  types::DetectorConfig DetectorConfig;
  types::ReceiverConfig ReceiverConfig;
};

}  // namespace types
