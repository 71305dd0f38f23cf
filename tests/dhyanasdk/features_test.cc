/*
 * Checks the feature tables and the trigger mode conversions as plain data, with no camera opened.
 * The tables overlap: Features gives each name its class, FeatureCodes gives numeric identifiers,
 * and Catalogue joins both with value types, ranges and meanings. The tests hold them to each
 * other, so a feature added to one table but not to the others shows up here.
 */
#include "streamer/dhyana/dhyanasdk/features.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace dhyanasdk {
namespace {

using ::testing::UnorderedElementsAreArray;

TEST(AllFeaturesMatching, ByClass) {
  struct Case {
    std::vector<FeatureType> types;
    std::vector<Feature> want;
  };
  const std::vector<Feature> all{"Resolution", "BitOfDepth", "FanGear",    "GlobalGain",
                                 "ExposureTime", "Temperature", "TriggerMode"};
  // A class named twice yields its features once, as the matcher counts repeats; names match by
  // exact case, and an unknown class adds nothing.
  const Case cases[] = {
      {{Performance}, {"Resolution", "BitOfDepth", "FanGear"}},
      {{Property, Property}, {"GlobalGain", "ExposureTime", "Temperature"}},
      {{TriggerMode}, {"TriggerMode"}},
      {{Performance, Property, TriggerMode}, all},
      {{}, {}},
      {{"performance", "Feature"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.types.size());
    EXPECT_THAT(AllFeaturesMatching(c.types), UnorderedElementsAreArray(c.want));
  }
}

TEST(FeatureCodes, Identifiers) {
  // A trigger mode is chosen by name, so it has a class but no numeric code.
  EXPECT_FALSE(FeatureCodes.contains("TriggerMode"));
  EXPECT_TRUE(Features.contains("TriggerMode"));
  // Capabilities and properties number independently.
  EXPECT_EQ(FeatureCodes.at("Resolution"), 0);
  EXPECT_EQ(FeatureCodes.at("GlobalGain"), 0);
  // Both have code 0, so a code identifies a feature only together with its class.
  EXPECT_NE(Features.at("Resolution"), Features.at("GlobalGain"));
  EXPECT_EQ(FeatureCodes.at("BitOfDepth"), 2);
  EXPECT_EQ(FeatureCodes.at("FanGear"), 7);
  EXPECT_EQ(FeatureCodes.at("ExposureTime"), 1);
  EXPECT_EQ(FeatureCodes.at("Temperature"), 4);
}

TEST(Catalogue, OneEntryPerFeatureWithWhatItsClassNeeds) {
  ASSERT_EQ(Catalogue.size(), Features.size());
  for (size_t i = 0; i < Catalogue.size(); ++i) {
    const FeatureInfo& f = Catalogue[i];
    SCOPED_TRACE(f.name.String());
    if (i > 0) {
      // Strictly rising names rule out duplicates as well as disorder.
      EXPECT_LT(Catalogue[i - 1].name, f.name) << "ordered by name, each once";
    }
    EXPECT_FALSE(f.description.empty());
    if (f.type == Performance) {
      EXPECT_EQ(f.value, ValueType::Integer) << "an int32 at the camera";
    }
    // Holds both ways: trigger modes are text, and nothing else is.
    EXPECT_EQ(f.type == TriggerMode, f.value == ValueType::Text);
    if (f.type == TriggerMode) {
      EXPECT_FALSE(f.code || f.min || f.max);
      std::vector<TriggerModes> modes;
      for (const ValueMeaning& v : f.values) modes.emplace_back(v.value);
      EXPECT_THAT(modes, UnorderedElementsAreArray({SoftwareTrigger, ExternalTrigger, InternalTrigger}));
      continue;
    }
    // Must be an ASSERT, since the next lines dereference these optionals.
    ASSERT_TRUE(f.code && f.min && f.max);
    EXPECT_LT(*f.min, *f.max);
    for (const ValueMeaning& v : f.values) {
      const double value = std::stod(std::string(v.value));
      EXPECT_TRUE(*f.min <= value && value <= *f.max) << v.value << " outside the range";
    }
  }
}

TEST(TriggerModes, SdkNumbers) {
  EXPECT_EQ(sdkTriggerMode(ExternalTrigger), 1);
  EXPECT_EQ(sdkTriggerMode(SoftwareTrigger), 4);
  // Internal and software triggers share 4, so converting 4 back yields SoftwareTrigger and
  // InternalTrigger does not survive a round trip.
  EXPECT_EQ(sdkTriggerMode(InternalTrigger), 4);
  EXPECT_EQ(sdkTriggerMode("externaltrigger"), 4);
  for (int32_t mode : {0, 2, 3, 4, -1}) EXPECT_EQ(triggerModeFromSdk(mode), SoftwareTrigger) << mode;
  EXPECT_EQ(triggerModeFromSdk(1), ExternalTrigger);
  EXPECT_EQ(fmt::format("{}", InternalTrigger), "InternalTrigger");
  EXPECT_EQ(CameraModel, "Dhyana");
}

}  // namespace
}  // namespace dhyanasdk
