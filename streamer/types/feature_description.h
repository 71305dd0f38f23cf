#pragma once
// What a client needs to know of a camera feature before it configures one:
// the body of GET /features. The camera's side fills it (the Dhyana's
// catalogue: dhyana::DescribeFeatures), the HTTP layer writes it; neither
// needs the other's types.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace types {

struct FeatureDescription {
  std::string name;         // the configuration's feature name, e.g. "ExposureTime"
  std::string kind;         // "capability", "property" or "trigger_mode"
  std::string type;         // the value's JSON kind: "integer", "number" or "string"
  std::string unit;         // "" when none
  std::optional<double> min = {}, max = {};        // both ends taken; none for a text value
  std::map<std::string, std::string> values = {};  // value text -> its meaning
  std::string description;  // one short sentence
};

// Every feature a configuration takes, ordered by name.
using FeatureCatalogue = std::vector<FeatureDescription>;

}  // namespace types
