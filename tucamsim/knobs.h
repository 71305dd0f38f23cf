#pragma once
// Knobs: the simulator's settings, read from the environment at each
// FLAT_TUCAM_Api_Init. A malformed value is reported on standard error and
// the default kept.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "tucamsim/faults.h"

namespace tucamsim {

struct Knobs {
  uint32_t cameras = 1;                                  // TUCAMSIM_CAMERAS
  std::string model = "Dhyana 400BSI V3 (simulated)";    // TUCAMSIM_MODEL
  double externalHz = 10;                                // TUCAMSIM_EXTERNAL_HZ; 0: on demand
  std::array<std::optional<Fault>, kFunctionCount> faults{};  // TUCAMSIM_FAIL
};

Knobs ReadKnobs();

}  // namespace tucamsim
