#pragma once
// The catalogue of camera features the service exposes: one table (Catalogue)
// with each feature's class, SDK identifier, unit, range and what its values
// mean, and the look-ups made from it; and the trigger mode names. The
// tables are built during static initialisation and only read afterwards: no
// lock, any thread.
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace dhyanasdk {

// A text with its own type, so that a feature name, a feature class and a
// trigger mode name cannot be mixed up. Converts from any text.
template <typename Tag>
class Name {
 public:
  Name() = default;
  Name(std::string text) : text_(std::move(text)) {}  // NOLINT: implicit on purpose
  Name(std::string_view text) : text_(text) {}       // NOLINT
  Name(const char* text) : text_(text) {}            // NOLINT

  const std::string& String() const { return text_; }
  friend bool operator==(const Name&, const Name&) = default;
  friend auto operator<=>(const Name&, const Name&) = default;

 private:
  std::string text_;
};

}  // namespace dhyanasdk

template <typename Tag>
struct std::hash<dhyanasdk::Name<Tag>> {
  size_t operator()(const dhyanasdk::Name<Tag>& n) const {
    return std::hash<std::string>{}(n.String());
  }
};

namespace dhyanasdk {

// The name of a camera feature, e.g. "ExposureTime".
using Feature = Name<struct FeatureTag>;
// A feature's class: "Performance", "Property" or "TriggerMode".
using FeatureType = Name<struct FeatureTypeTag>;
// A trigger mode: "SoftwareTrigger", "ExternalTrigger" or "InternalTrigger".
using TriggerModes = Name<struct TriggerModesTag>;

// Integer capability: GetPerformance/SetPerformance, signed 32-bit at the camera.
inline const FeatureType Performance{"Performance"};
// Floating-point property: GetProperty/SetProperty on channel 0.
inline const FeatureType Property{"Property"};
// The trigger mode: SetTrigger; no SDK identifier.
inline const FeatureType TriggerMode{"TriggerMode"};

inline const TriggerModes SoftwareTrigger{"SoftwareTrigger"};
inline const TriggerModes ExternalTrigger{"ExternalTrigger"};
inline const TriggerModes InternalTrigger{"InternalTrigger"};

// The camera model this build serves.
inline constexpr std::string_view CameraModel = "Dhyana";

// A value of a feature that means something of its own: "2" for Resolution,
// 2 x 2 binning.
struct ValueMeaning {
  std::string_view value;
  std::string_view meaning;
};

// What a feature's values are, whatever the SDK call carries them as: a
// property is a double at the camera, yet a gain mode is a whole number.
enum class ValueType { Integer, Number, Text };

// Everything the catalogue knows of one feature.
struct FeatureInfo {
  Feature name;
  FeatureType type;
  ValueType value;
  std::optional<int32_t> code = {};  // the SDK identifier; none for TriggerMode
  std::string_view unit = {};        // "" when none
  // The range the camera takes, both ends included; none for TriggerMode.
  std::optional<double> min = {}, max = {};
  std::vector<ValueMeaning> values = {};  // in ascending order of value
  std::string_view description = {};      // one short sentence
};

// Every feature, ordered by name. Features and FeatureCodes are made from it.
extern const std::vector<FeatureInfo> Catalogue;

// Feature name -> class. Unordered: iteration order means nothing.
extern const std::unordered_map<Feature, FeatureType> Features;
// Feature name -> SDK identifier, for the "Performance" (capability) and
// "Property" (property) classes; the two classes number independently.
extern const std::unordered_map<Feature, int32_t> FeatureCodes;

// Every catalogued feature whose class is one of types, each once, in no
// defined order.
std::vector<Feature> AllFeaturesMatching(const std::vector<FeatureType>& types);

// The SDK's trigger and capture mode number for a trigger mode: 1 only for
// exactly "ExternalTrigger", 4 (software trigger) for any other text.
int32_t sdkTriggerMode(const TriggerModes& mode);
// The trigger mode the camera reports: "ExternalTrigger" for 1, else "SoftwareTrigger".
TriggerModes triggerModeFromSdk(int32_t nTgrMode);

}  // namespace dhyanasdk

template <typename Tag>
struct fmt::formatter<dhyanasdk::Name<Tag>> : fmt::formatter<std::string_view> {
  auto format(const dhyanasdk::Name<Tag>& n, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(n.String(), ctx);
  }
};
