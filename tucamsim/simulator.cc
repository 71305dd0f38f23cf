#include "tucamsim/simulator.h"

#include <string>

#include "streamer/dhyana/dhyanasdk/result_codes.h"

namespace tucamsim {

using namespace dhyanasdk::code;

namespace {
// With more than one camera, each model text ends in its index, so that
// logs and listings tell the cameras apart; a lone camera's is the knob's.
std::string ModelText(const Knobs& knobs, uint32_t index) {
  if (knobs.cameras <= 1) return knobs.model;
  return knobs.model + " #" + std::to_string(index);
}
}  // namespace

Simulator& Simulator::Get() {
  static Simulator* simulator = new Simulator();  // lives for the process
  return *simulator;
}

TUCAMRET Simulator::Init(_tagTUCAM_INIT* init) {
  Knobs knobs = ReadKnobs();
  faults_.Reset(knobs.faults);
  if (auto code = faults_.Check(Function::Api_Init)) return *code;
  if (init == nullptr) return TUCAMRET_INVALID_PARAM;
  base::MutexLock lock(mu_);
  knobs_ = std::move(knobs);
  initialised_ = true;
  init->uiCamCount = knobs_.cameras;
  return TUCAMRET_SUCCESS;
}

TUCAMRET Simulator::Uninit() {
  base::MutexLock lock(mu_);
  for (size_t i = 0; i < cameras_.size(); ++i) {
    if (open_[i]) cameras_[i]->Close();
    open_[i] = false;
  }
  initialised_ = false;
  return TUCAMRET_SUCCESS;
}

TUCAMRET Simulator::Open(_tagTUCAM_OPEN* open) {
  if (open == nullptr) return TUCAMRET_INVALID_PARAM;
  base::MutexLock lock(mu_);
  if (!initialised_) return TUCAMRET_NOT_INIT;
  if (knobs_.cameras == 0) return TUCAMRET_NO_CAMERA;
  const uint32_t i = open->uiIdxOpen;
  if (i >= knobs_.cameras) return TUCAMRET_INVALID_CAMERA;
  while (cameras_.size() <= i) {
    cameras_.push_back(std::make_unique<Camera>(static_cast<uint32_t>(cameras_.size())));
    open_.push_back(false);
  }
  if (!open_[i]) {
    cameras_[i]->Open(ModelText(knobs_, i), knobs_.externalHz);
    open_[i] = true;
  }
  open->hIdxTUCam = cameras_[i].get();
  return TUCAMRET_SUCCESS;
}

TUCAMRET Simulator::Close(HDTUCAM handle) {
  base::MutexLock lock(mu_);
  for (size_t i = 0; i < cameras_.size(); ++i) {
    if (cameras_[i].get() == handle && open_[i]) {
      cameras_[i]->Close();
      open_[i] = false;
      return TUCAMRET_SUCCESS;
    }
  }
  return TUCAMRET_INVALID_HANDLE;
}

Camera* Simulator::Find(HDTUCAM handle) {
  base::MutexLock lock(mu_);
  for (size_t i = 0; i < cameras_.size(); ++i) {
    if (cameras_[i].get() == handle && open_[i]) return cameras_[i].get();
  }
  return nullptr;
}

}  // namespace tucamsim
