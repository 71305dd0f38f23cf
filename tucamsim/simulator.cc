#include "tucamsim/simulator.h"

namespace tucamsim {

namespace {
constexpr TUCAMRET kSuccess = 1;
constexpr TUCAMRET kNoCamera = 0x80000105;
constexpr TUCAMRET kNotInit = 0x80000203;
constexpr TUCAMRET kInvalidCamera = 0x80000301;
constexpr TUCAMRET kInvalidHandle = 0x80000302;
constexpr TUCAMRET kInvalidParam = 0x80000307;
}  // namespace

Simulator& Simulator::Get() {
  static Simulator* simulator = new Simulator();  // lives for the process
  return *simulator;
}

TUCAMRET Simulator::Init(_tagTUCAM_INIT* init) {
  Knobs knobs = ReadKnobs();
  faults_.Reset(knobs.faults);
  if (auto code = faults_.Check(Function::Api_Init)) return *code;
  if (init == nullptr) return kInvalidParam;
  std::lock_guard lock(mu_);
  knobs_ = std::move(knobs);
  initialised_ = true;
  init->uiCamCount = knobs_.cameras;
  return kSuccess;
}

TUCAMRET Simulator::Uninit() {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < cameras_.size(); ++i) {
    if (open_[i]) cameras_[i]->Close();
    open_[i] = false;
  }
  initialised_ = false;
  return kSuccess;
}

TUCAMRET Simulator::Open(_tagTUCAM_OPEN* open) {
  if (open == nullptr) return kInvalidParam;
  std::lock_guard lock(mu_);
  if (!initialised_) return kNotInit;
  if (knobs_.cameras == 0) return kNoCamera;
  const uint32_t i = open->uiIdxOpen;
  if (i >= knobs_.cameras) return kInvalidCamera;
  while (cameras_.size() <= i) {
    cameras_.push_back(std::make_unique<Camera>());
    open_.push_back(false);
  }
  if (!open_[i]) {
    cameras_[i]->Open(knobs_.model, knobs_.externalHz);
    open_[i] = true;
  }
  open->hIdxTUCam = cameras_[i].get();
  return kSuccess;
}

TUCAMRET Simulator::Close(HDTUCAM handle) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < cameras_.size(); ++i) {
    if (cameras_[i].get() == handle && open_[i]) {
      cameras_[i]->Close();
      open_[i] = false;
      return kSuccess;
    }
  }
  return kInvalidHandle;
}

Camera* Simulator::Find(HDTUCAM handle) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < cameras_.size(); ++i) {
    if (cameras_[i].get() == handle && open_[i]) return cameras_[i].get();
  }
  return nullptr;
}

}  // namespace tucamsim
