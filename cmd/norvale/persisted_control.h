#pragma once
// PersistedControl: a Control that saves the configuration to a StateFile
// after every Configure that succeeded, so that a restart applies it again.
// Everything else goes to the controller unchanged, and the answers are the
// controller's: a configuration that could not be saved is logged, not
// refused (the camera has it).
//
// What is saved is what the camera and the controller hold after the
// configurations applied so far: the last streamer and receiver
// configuration (each Configure replaces them whole), and every feature set,
// once, at the place of its last setting, with its last value (the camera
// keeps a feature that a later configuration leaves out).
//
// Threads: as Control. Configure and its save run under one mutex, so the
// file follows the order in which the configurations were applied.
#include "base/mutex.h"
#include "cmd/norvale/state_file.h"
#include "streamer/dhyana/control.h"

namespace norvale {

class PersistedControl final : public dhyana::Control {
 public:
  // inner and file must outlive this; saved is what the camera holds now
  // (the configuration restored at start, or the defaults: an empty one).
  PersistedControl(dhyana::Control& inner, const StateFile& file, types::Config saved);

  base::Result<void> Arm() override { return inner_.Arm(); }
  base::Result<types::Config> Configuration() override { return inner_.Configuration(); }
  base::Result<void> Configure(const types::Config& config) override EXCLUDES(mu_);
  base::Result<void> Reset() override { return inner_.Reset(); }
  dhyana::State State() override { return inner_.State(); }
  base::Result<void> Stop() override { return inner_.Stop(); }
  base::Result<void> Trigger() override { return inner_.Trigger(); }
  void Subscribe(dhyana::StateObserver& observer) override { inner_.Subscribe(observer); }

 private:
  dhyana::Control& inner_;
  const StateFile& file_;
  base::Mutex mu_;
  types::Config saved_ GUARDED_BY(mu_);
};

// saved with config applied over it (the rules above).
types::Config Merged(types::Config saved, const types::Config& config);

}  // namespace norvale
