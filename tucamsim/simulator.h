#pragma once
// Simulator: the library-wide state behind the 18 SDK functions: the knobs,
// the scripted faults, initialisation and the cameras. Thread-safe; it and
// its cameras live for the whole process (never destroyed, so no thread can
// be left waiting on a destroyed camera at exit).
#include <memory>
#include <mutex>
#include <vector>

#include "streamer/dhyana/dhyanasdk/tucam_api.h"
#include "tucamsim/camera.h"
#include "tucamsim/faults.h"
#include "tucamsim/knobs.h"

namespace tucamsim {

class Simulator {
 public:
  static Simulator& Get();

  // Reads the knobs, restarts the fault counts and reports the cameras.
  TUCAMRET Init(_tagTUCAM_INIT* init);
  // Closes every camera.
  TUCAMRET Uninit();
  TUCAMRET Open(_tagTUCAM_OPEN* open);
  TUCAMRET Close(HDTUCAM handle);

  // The open camera behind a handle, or null.
  Camera* Find(HDTUCAM handle);

  FaultPlan& Faults() { return faults_; }

 private:
  Simulator() = default;
  std::mutex mu_;
  bool initialised_ = false;
  Knobs knobs_;
  std::vector<std::unique_ptr<Camera>> cameras_;  // grows, never shrinks
  std::vector<bool> open_;
  FaultPlan faults_;
};

}  // namespace tucamsim
