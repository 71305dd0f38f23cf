#pragma once
// Settings of the service beyond its command-line flags, whose list is fixed:
// NORVALE_* environment variables, read once when serve starts. This is
// their one list; docs/deployment.md describes them for operators, and the
// packaged /etc/default/norvale sets them.
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace norvale {

struct Environment {
  // NORVALE_QUIET_FRAMES=1: leave out the lines logged for every frame.
  bool quietFrames = false;
  // NORVALE_CAMERA=N: the index of the camera serve (and devices) opens,
  // among those the camera library finds; 0 is the first.
  uint32_t camera = 0;
  // NORVALE_STATE_DIR=DIR: the folder where the service keeps the
  // configuration it last applied (one file per camera index) and from
  // which it applies it again at start; unset or empty: nothing is kept.
  std::string stateDir;
};

// Reads the variables through lookup, which returns null for an unset
// variable. An unset or empty variable keeps its default; a value out of its
// kind (0 or 1 for a switch, a decimal index for the camera) is an error
// that names the variable and the value.
base::Result<Environment> ReadEnvironment(const std::function<const char*(const char*)>& lookup);
// The same from the process's environment.
base::Result<Environment> ReadEnvironment();

}  // namespace norvale
