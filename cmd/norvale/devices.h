#pragma once
#include "base/error.h"

namespace norvale {

// The `devices` action: prints what the camera SDK sees of the attached camera.
base::Result<void> Devices();

}  // namespace norvale
