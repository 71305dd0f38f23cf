/*
 * Turns trigger modes into words and back, pixel sizes into type names, and a bad camera index
 * into an error.
 */
#include "streamer/dhyana/camera.h"

#include <fmt/format.h>

#include "streamer/dhyana/texts.h"

namespace dhyana {

std::string_view String(TriggerMode mode) {
  switch (mode) {
    case TriggerMode::Software:
      return "SoftwareTrigger";
    case TriggerMode::External:
      return "ExternalTrigger";
    case TriggerMode::Internal:
      return "InternalTrigger";
  }
  return "SoftwareTrigger";
}

std::string_view Geometry::Dtype() const {
  switch (bytesPerPixel) {
    case 1: return "uint8";
    case 4: return "uint32";
    case 8: return "uint64";
    default: return "uint16";
  }
}

std::optional<TriggerMode> TriggerModeNamed(std::string_view word) {
  // Matches String's own words exactly, case included; a new mode must join this list too.
  for (TriggerMode mode : {TriggerMode::Software, TriggerMode::External, TriggerMode::Internal})
    if (String(mode) == word) return mode;
  return std::nullopt;
}

base::Result<void> CameraFound(uint32_t index, int64_t count) {
  // The index widens to int64_t, so a negative count refuses every index; index 2 of 2 cameras
  // fails.
  if (index < count) return {};
  return base::Fail(
      base::Error(fmt::format(text::kNoCameraAtIndex, index, count, count == 1 ? "camera" : "cameras")));
}

}  // namespace dhyana
