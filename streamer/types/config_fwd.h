#pragma once
// The configuration records by name only (detector_config.h defines them),
// for headers that pass them by reference or pointer: the JSON value type
// they hold stays out of every file that only names them.
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace types {

using Value = nlohmann::json;

struct StreamerConfig;
struct DetectorFeature;
struct DetectorConfig;
struct Config;

// Free-form object passed through to the pipeline; absent until a client sets it.
using ReceiverConfig = std::optional<std::map<std::string, Value>>;

}  // namespace types
