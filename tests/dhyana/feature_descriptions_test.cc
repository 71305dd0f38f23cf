// The catalogue in the API's words: each class's kind, each value's JSON
// type, and the ranges and meanings as the SDK layer has them.
#include "streamer/dhyana/feature_descriptions.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "streamer/dhyana/dhyanasdk/features.h"

namespace dhyana {
namespace {

TEST(DescribeFeatures, EveryFeatureInTheWordsOfItsClass) {
  const types::FeatureCatalogue described = DescribeFeatures();
  ASSERT_EQ(described.size(), dhyanasdk::Catalogue.size());
  for (size_t i = 0; i < described.size(); ++i) {
    const types::FeatureDescription& d = described[i];
    const dhyanasdk::FeatureInfo& f = dhyanasdk::Catalogue[i];
    SCOPED_TRACE(d.name);
    ASSERT_EQ(d.name, f.name.String());
    EXPECT_EQ(d.kind, f.type == dhyanasdk::Performance ? "capability"
                      : f.type == dhyanasdk::Property  ? "property"
                                                       : "trigger_mode");
    EXPECT_EQ(d.type, f.value == dhyanasdk::ValueType::Integer  ? "integer"
                      : f.value == dhyanasdk::ValueType::Number ? "number"
                                                                : "string");
    EXPECT_EQ(d.unit, f.unit);
    EXPECT_EQ(d.min, f.min);
    EXPECT_EQ(d.max, f.max);
    EXPECT_EQ(d.values.size(), f.values.size());
    for (const auto& v : f.values) EXPECT_EQ(d.values.at(std::string(v.value)), v.meaning);
    EXPECT_EQ(d.description, f.description);
  }
  // A property whose values are whole numbers says so.
  const auto gain = std::ranges::find(described, "GlobalGain", &types::FeatureDescription::name);
  ASSERT_NE(gain, described.end());
  EXPECT_EQ(gain->kind, "property");
  EXPECT_EQ(gain->type, "integer");
  EXPECT_EQ(described.front().name, "BitOfDepth");
  EXPECT_EQ(described.back().name, "TriggerMode");
}

}  // namespace
}  // namespace dhyana
