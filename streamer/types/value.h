#pragma once
// The dynamic value type of feature values and the receiver configuration:
// null, boolean, signed integer, double, text, list, and map from text to
// value. Maps keep their keys in ascending byte order.
#include <nlohmann/json.hpp>

namespace types {

using Value = nlohmann::json;

}  // namespace types
