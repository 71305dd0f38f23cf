#pragma once
// The feature mapping: applying a detector configuration to the camera and
// reading every catalogued feature back, as functions over the camera object.
//
// Threads: each call uses the camera from the calling thread; the caller
// orders these calls against each other (the controller applies under its
// operation lock; reads may run beside an acquisition).
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "streamer/dhyana/dhyanasdk/dhyana_sdk.h"
#include "streamer/dhyana/dhyanasdk/features.h"
#include "streamer/types/detector_config.h"

namespace dhyana {

// Applies the entries in order and stops at the first that is refused or
// fails; the ones before it stay applied. Rewrites an entry's value to the
// number actually set (an integer property as a float, a float capability
// truncated). A TriggerMode entry with one of the three words sets
// triggerMode to it before the camera is told, so it holds the new word even
// when the camera then refuses; any other TriggerMode value is skipped.
base::Result<void> updateConfiguration(dhyanasdk::DhyanaSDK& camera, types::DetectorConfig& config,
                                       dhyanasdk::TriggerModes& triggerMode);

// Every catalogued feature, read from the camera; TriggerMode is reported as
// triggerMode without asking the camera. On failure: the entries read so far
// and the error.
std::pair<types::DetectorConfig, std::optional<base::Error>> readConfiguration(
    dhyanasdk::DhyanaSDK& camera, const dhyanasdk::TriggerModes& triggerMode);

// The named features in the order given, as readConfiguration reads them.
std::pair<types::DetectorConfig, std::optional<base::Error>> readMultipleFeatures(
    dhyanasdk::DhyanaSDK& camera, const dhyanasdk::TriggerModes& triggerMode,
    const std::vector<dhyanasdk::Feature>& features);

}  // namespace dhyana
