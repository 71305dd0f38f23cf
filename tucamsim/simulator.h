#pragma once
// Simulator: the library-wide state behind the 18 SDK functions: the knobs,
// the scripted faults, initialisation and the cameras. Thread-safe; it and
// its cameras live for the whole process (never destroyed, so no thread can
// be left waiting on a destroyed camera at exit).
//
// Locks: mu_ guards initialisation and the cameras' list; Uninit, Open and
// Close take a camera's own lock under it, never the other way round. The
// fault plan's lock is a leaf.
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "streamer/dhyana/dhyanasdk/tucam_api.h"
#include "tucamsim/camera.h"
#include "tucamsim/faults.h"
#include "tucamsim/knobs.h"

namespace tucamsim {

class Simulator {
 public:
  static Simulator& Get();

  // Reads the knobs, restarts the fault counts and reports the cameras.
  TUCAMRET Init(_tagTUCAM_INIT* init) EXCLUDES(mu_);
  // Closes every camera.
  TUCAMRET Uninit() EXCLUDES(mu_);
  TUCAMRET Open(_tagTUCAM_OPEN* open) EXCLUDES(mu_);
  TUCAMRET Close(HDTUCAM handle) EXCLUDES(mu_);

  // The open camera behind a handle, or null.
  Camera* Find(HDTUCAM handle) EXCLUDES(mu_);

  FaultPlan& Faults() { return faults_; }

 private:
  Simulator() = default;
  base::Mutex mu_;
  bool initialised_ GUARDED_BY(mu_) = false;
  Knobs knobs_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Camera>> cameras_ GUARDED_BY(mu_);  // grows, never shrinks
  std::vector<bool> open_ GUARDED_BY(mu_);
  FaultPlan faults_;
};

}  // namespace tucamsim
