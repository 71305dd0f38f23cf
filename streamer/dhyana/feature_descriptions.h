#pragma once
// The Dhyana's feature catalogue as clients read it (GET /features): the SDK
// layer's table in the words of the API, so that nothing beyond this module
// needs the SDK layer's types. Any thread; the catalogue never changes.
#include "streamer/types/feature_description.h"

namespace dhyana {

// Every catalogued feature, ordered by name: its class as the kind
// ("capability", "property", "trigger_mode"), its values' JSON type
// ("integer", "number", "string").
types::FeatureCatalogue DescribeFeatures();

}  // namespace dhyana
