#pragma once
// Dhyana: the detector controller as the control API sees it. The concrete
// controller (Controller) implements it; HTTP tests use fakes. Every
// operation may be called from any request thread at any time.
#include <string>
#include <utility>

#include "base/error.h"
#include "streamer/types/detector_config.h"

namespace dhyana {

class Dhyana {
 public:
  virtual ~Dhyana() = default;
  // Returns once an acquisition has been started or has failed to start.
  virtual base::Result<void> Arm() = 0;
  // The current configuration, the detector features freshly read from the camera.
  virtual base::Result<types::Config> Configuration() = 0;
  // Applies a complete configuration; an error means the request is refused.
  virtual base::Result<void> Configure(const types::Config& config) = 0;
  // Leaves ERROR for IDLE.
  virtual base::Result<void> Reset() = 0;
  // The state word ("IDLE", "RUNNING", "ERROR") and the held error's text
  // (empty when none). Never fails, and answers at once: it never waits
  // behind another operation.
  virtual std::pair<std::string, std::string> State() = 0;
  // Returns after the running acquisition has ended.
  virtual base::Result<void> Stop() = 0;
  // Starts the trigger sequence without waiting for it.
  virtual base::Result<void> Trigger() = 0;
};

}  // namespace dhyana
