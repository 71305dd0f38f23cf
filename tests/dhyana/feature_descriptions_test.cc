// The catalogue in the API's words: a client's integer, number or text for
// each class, and the ranges and meanings as the SDK layer has them.
#include "streamer/dhyana/feature_descriptions.h"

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
    const std::pair<std::string, std::string> words =
        f.type == dhyanasdk::Performance ? std::pair{"capability", "integer"}
        : f.type == dhyanasdk::Property  ? std::pair{"property", "number"}
                                         : std::pair{"trigger_mode", "string"};
    EXPECT_EQ(std::pair(d.kind, d.type), words);
    EXPECT_EQ(d.unit, f.unit);
    EXPECT_EQ(d.min, f.min);
    EXPECT_EQ(d.max, f.max);
    EXPECT_EQ(d.values.size(), f.values.size());
    for (const auto& v : f.values) EXPECT_EQ(d.values.at(std::string(v.value)), v.meaning);
    EXPECT_EQ(d.description, f.description);
  }
  EXPECT_EQ(described.front().name, "BitOfDepth");
  EXPECT_EQ(described.back().name, "TriggerMode");
}

}  // namespace
}  // namespace dhyana
