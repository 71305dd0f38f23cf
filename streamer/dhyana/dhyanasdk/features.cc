/*
 * Holds the table of camera features and derives two look-up maps from it, name to class and name
 * to SDK identifier, so a feature is added or changed in the table alone. AllFeaturesMatching
 * filters the class map. The two trigger mode functions stand apart from the table and translate
 * between mode names and the SDK's numbers.
 */
#include "streamer/dhyana/dhyanasdk/features.h"

#include <algorithm>

namespace dhyanasdk {

// The ranges are the camera's own (TUCAMRET_OUT_OF_RANGE beyond them).
const std::vector<FeatureInfo> Catalogue{
    {.name = "BitOfDepth", .type = Performance,
     .value = ValueType::Integer, .code = 2, .unit = "bits", .min = 8, .max = 16,
     .values = {{"8", "one byte per pixel"}, {"16", "two bytes per pixel"}},
     .description = "Bits per pixel of the frames the camera delivers."},
    {.name = "ExposureTime", .type = Property,
     .value = ValueType::Number, .code = 1, .unit = "ms", .min = 0, .max = 10000,
     .values = {{"0", "as fast as triggered"}},
     .description = "Exposure time of each frame."},
    {.name = "FanGear", .type = Performance,
     .value = ValueType::Integer, .code = 7, .unit = "", .min = 0, .max = 6,
     .description = "Level of the camera's cooling fan."},
    {.name = "GlobalGain", .type = Property,
     .value = ValueType::Integer, .code = 0, .unit = "", .min = 0, .max = 3,
     .description = "Gain mode of the sensor."},
    {.name = "Resolution", .type = Performance,
     .value = ValueType::Integer, .code = 0, .unit = "", .min = 0, .max = 2,
     .values = {{"0", "2048 × 2048, normal"}, {"1", "2048 × 2048, enhanced"}, {"2", "2 × 2 binning"}},
     .description = "Readout mode of the sensor: full frame, or binned on the camera."},
    {.name = "Temperature", .type = Property,
     .value = ValueType::Number, .code = 4, .unit = "°C", .min = -50, .max = 50,
     .description = "Sensor temperature: a write sets the set point, a read gives the sensor."},
    {.name = "TriggerMode", .type = TriggerMode,
     .value = ValueType::Text,
     .values = {{"ExternalTrigger", "a frame for each trigger signal on the camera's input"},
                {"InternalTrigger", "the service triggers frame_count frames after Arm"},
                {"SoftwareTrigger", "a frame for each POST /trigger"}},
     .description = "Who triggers the frames of an acquisition."},
};

namespace {

// emplace keeps the first entry of a name, so names in Catalogue must be unique: a second entry
// would be dropped silently.
std::unordered_map<Feature, FeatureType> Classes() {
  std::unordered_map<Feature, FeatureType> classes;
  for (const FeatureInfo& f : Catalogue) classes.emplace(f.name, f.type);
  return classes;
}

std::unordered_map<Feature, int32_t> Codes() {
  std::unordered_map<Feature, int32_t> codes;
  // Tests whether an identifier is present, not whether it is non-zero: GlobalGain and Resolution
  // have identifier 0 and are kept, TriggerMode has none and is left out.
  for (const FeatureInfo& f : Catalogue)
    if (f.code) codes.emplace(f.name, *f.code);
  return codes;
}

}  // namespace

// Both maps must stay below Catalogue: within one source file such objects are initialised in
// order of definition, and higher up they would read a vector not yet built.
const std::unordered_map<Feature, FeatureType> Features = Classes();
const std::unordered_map<Feature, int32_t> FeatureCodes = Codes();

std::vector<Feature> AllFeaturesMatching(const std::vector<FeatureType>& types) {
  std::vector<Feature> matching;
  for (const auto& [feature, type] : Features) {
    // The loop runs over features, not over types, so a class listed twice adds nothing twice and
    // an empty list matches nothing. Performance alone gives BitOfDepth, FanGear and Resolution.
    if (std::ranges::find(types, type) != types.end()) matching.push_back(feature);
  }
  return matching;
}

// Not reversible for every mode: InternalTrigger becomes 4, and triggerModeFromSdk turns 4 into
// SoftwareTrigger.
int32_t sdkTriggerMode(const TriggerModes& mode) { return mode == ExternalTrigger ? 1 : 4; }

TriggerModes triggerModeFromSdk(int32_t nTgrMode) {
  return nTgrMode == 1 ? ExternalTrigger : SoftwareTrigger;
}

}  // namespace dhyanasdk
