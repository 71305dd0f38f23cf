/*
 * Translates the SDK layer's feature table into the API's descriptions, entry by entry, with two
 * helpers that map class and value type to the API's words.
 */
#include "streamer/dhyana/feature_descriptions.h"

#include <algorithm>
#include <string>

#include "streamer/dhyana/dhyanasdk/features.h"

namespace dhyana {

namespace {

std::string_view Kind(const dhyanasdk::FeatureType& type) {
  if (type == dhyanasdk::Performance) return "capability";
  if (type == dhyanasdk::Property) return "property";
  // Any class other than the two above ends here, not only TriggerMode.
  return "trigger_mode";
}

std::string_view JsonType(dhyanasdk::ValueType value) {
  switch (value) {
    case dhyanasdk::ValueType::Integer: return "integer";
    case dhyanasdk::ValueType::Number: return "number";
    case dhyanasdk::ValueType::Text: break;
  }
  return "string";
}

}  // namespace

types::FeatureCatalogue DescribeFeatures() {
  types::FeatureCatalogue out;
  for (const dhyanasdk::FeatureInfo& f : dhyanasdk::Catalogue) {
    types::FeatureDescription& d = out.emplace_back();
    d.name = f.name.String();
    d.kind = Kind(f.type);
    d.type = JsonType(f.value);
    d.unit = f.unit;
    // Stays without a value for TriggerMode, which has no range; so does max.
    d.min = f.min;
    d.max = f.max;
    for (const auto& [value, meaning] : f.values) d.values.emplace(value, meaning);
    d.description = f.description;
  }
  // Keeps the promised name order even if an entry is added to Catalogue out of place.
  std::ranges::sort(out, {}, &types::FeatureDescription::name);
  return out;
}

}  // namespace dhyana
