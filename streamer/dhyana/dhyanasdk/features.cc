/*
 * Holds the lookup tables that route a feature name to its kind of SDK call and identifier, and
 * converts trigger modes to and from the camera's numbers.
 */
#include "streamer/dhyana/dhyanasdk/features.h"

#include <algorithm>

namespace dhyanasdk {

const std::unordered_map<Feature, FeatureType> Features{
    {"Resolution", Performance},   {"BitOfDepth", Performance}, {"FanGear", Performance},
    {"GlobalGain", Property},      {"ExposureTime", Property},  {"Temperature", Property},
    {"TriggerMode", TriggerMode},
};

// TriggerMode has no entry because it is set through SetTrigger. A new Performance or Property
// feature needs a row in both tables.
const std::unordered_map<Feature, int32_t> FeatureCodes{
    {"Resolution", 0}, {"BitOfDepth", 2},   {"FanGear", 7},
    {"GlobalGain", 0}, {"ExposureTime", 1}, {"Temperature", 4},
};

std::vector<Feature> AllFeaturesMatching(const std::vector<FeatureType>& types) {
  std::vector<Feature> matching;
  for (const auto& [feature, type] : Features) {
    if (std::ranges::find(types, type) != types.end()) matching.push_back(feature);
  }
  return matching;
}

int32_t sdkTriggerMode(const TriggerModes& mode) { return mode == ExternalTrigger ? 1 : 4; }

TriggerModes triggerModeFromSdk(int32_t nTgrMode) {
  return nTgrMode == 1 ? ExternalTrigger : SoftwareTrigger;
}

}  // namespace dhyanasdk
