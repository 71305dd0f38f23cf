#pragma once
// Control: the detector controller as its users see it, the seam between
// the control operations and whoever asks for them (the HTTP endpoints; a
// control-system adapter). Controller implements it; HTTP tests give a mock.
// The operations take and return typed values; the HTTP layer turns them
// into words and JSON at its edge.
//
// The state is published: an observer subscribed once is told of every state
// the controller records, in order, so that no view (the metrics' state
// gauge, the run history) has to poll the controller.
//
// Threads: every operation may be called from any request thread at any time.
#include "base/error.h"
#include "streamer/dhyana/state.h"
#include "streamer/types/config_fwd.h"

namespace dhyana {

// Told of each state the controller records: a transition, or the same state
// recorded again (an Arm that fails in ERROR, a Reset that fails). A RUNNING
// is recorded once per Arm and carries the run's settings. Called with
// the controller's state lock held, one call at a time, in the order of the
// records: an observer copies what it needs and returns, and never calls
// back into the controller.
class StateObserver {
 public:
  virtual void StateRecorded(const State& now) = 0;
  // A configuration's features were all applied to the camera: the entries
  // as set (the camera's values where it rewrote one), under the same lock
  // and rules. Nothing by default.
  virtual void FeaturesApplied(const types::DetectorConfig& applied) { (void)applied; }

 protected:
  ~StateObserver() = default;
};

class Control {
 public:
  virtual ~Control() = default;
  // Returns once an acquisition has been started or has failed to start.
  virtual base::Result<void> Arm() = 0;
  // The current configuration, the detector features freshly read from the camera.
  virtual base::Result<types::Config> Configuration() = 0;
  // Applies a complete configuration; an error means the request is refused.
  virtual base::Result<void> Configure(const types::Config& config) = 0;
  // Leaves ERROR for IDLE.
  virtual base::Result<void> Reset() = 0;
  // The state and, in ERROR, the error that caused it. Never fails, and
  // answers at once: it never waits behind another operation.
  virtual dhyana::State State() = 0;
  // Returns after the running acquisition has ended.
  virtual base::Result<void> Stop() = 0;
  // Starts the trigger sequence without waiting for it.
  virtual base::Result<void> Trigger() = 0;
  // From now on the observer hears of every state recorded, starting with the
  // present one (told at once). It must outlive the controller.
  virtual void Subscribe(StateObserver& observer) = 0;
};

}  // namespace dhyana
