#include "streamer/dhyana/feature_descriptions.h"

#include <algorithm>
#include <string>

#include "streamer/dhyana/dhyanasdk/features.h"

namespace dhyana {

namespace {

struct Words {
  std::string_view kind, type;
};

Words WordsFor(const dhyanasdk::FeatureType& type) {
  if (type == dhyanasdk::Performance) return {"capability", "integer"};
  if (type == dhyanasdk::Property) return {"property", "number"};
  return {"trigger_mode", "string"};
}

}  // namespace

types::FeatureCatalogue DescribeFeatures() {
  types::FeatureCatalogue out;
  for (const dhyanasdk::FeatureInfo& f : dhyanasdk::Catalogue) {
    const Words words = WordsFor(f.type);
    types::FeatureDescription& d = out.emplace_back();
    d.name = f.name.String();
    d.kind = words.kind;
    d.type = words.type;
    d.unit = f.unit;
    d.min = f.min;
    d.max = f.max;
    for (const auto& [value, meaning] : f.values) d.values.emplace(value, meaning);
    d.description = f.description;
  }
  std::ranges::sort(out, {}, &types::FeatureDescription::name);
  return out;
}

}  // namespace dhyana
