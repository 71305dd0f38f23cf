#pragma once
// Camera: one simulated Dhyana. Its handle (HDTUCAM) is its own address; a
// Camera lives for the whole process, so a stale handle never dangles.
//
// Every image begins with the frame index, then the camera's index (each a
// little-endian 64-bit integer), so a receiver can tell cameras apart.
//
// Capture mode 4: each software trigger starts an exposure of nFrames frames,
// each ready ExposureTime ms after the one before; a trigger while frames of
// an earlier one are still exposing or not yet collected is accepted and
// makes none. Mode 1: frames at TUCAMSIM_EXTERNAL_HZ from capture start
// (0: one whenever a wait asks); uncollected frames beyond kHeldFrames are
// dropped, oldest first, leaving a gap in the frame index.
//
// Threads: every method may be called from any thread; one mutex (a leaf)
// guards the state, a condition variable wakes waiters. A wait holds no lock while it
// copies a frame, and the frame buffer is never freed, so a Buf_Release or
// Cap_Stop racing a wait cannot pull memory from under it.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "streamer/dhyana/dhyanasdk/tucam_api.h"

struct _tagTUCAM {};

namespace tucamsim {

class Camera : public _tagTUCAM {
 public:
  static constexpr uint16_t kHeaderBytes = 64;  // before the image in the buffer
  static constexpr size_t kHeldFrames = 4;

  // Where a camera's index sits in each image: after the frame index.
  static constexpr size_t kCameraIndexOffset = 8;

  // index: the camera's place among those the library reports, stamped
  // into every image.
  explicit Camera(uint32_t index) : index_(index) {}

  // Back to power-on defaults; the model text and external rate for this session.
  void Open(const std::string& model, double externalHz);
  // Stops capture: a pending wait ends with TUCAMRET_ABORT, as on a closed
  // device (also when Cap_Stop is scripted to fail, which never reaches it).
  void Close();

  TUCAMRET GetInfo(_tagTUCAM_VALUE_INFO* info);
  TUCAMRET GetCapability(int32_t id, int32_t* value);
  TUCAMRET SetCapability(int32_t id, int32_t value);
  TUCAMRET GetProperty(int32_t id, double* value, int32_t channel);
  TUCAMRET SetProperty(int32_t id, double value, int32_t channel);
  TUCAMRET AllocateBuffer(_tagTUCAM_FRAME* frame);
  TUCAMRET ReleaseBuffer();
  TUCAMRET WaitForFrame(_tagTUCAM_FRAME* frame);
  TUCAMRET GetRoi(_tagTUCAM_ROI_ATTR* roi);
  TUCAMRET GetTrigger(_tagTUCAM_TRIGGER_ATTR* attr);
  TUCAMRET SetTrigger(const _tagTUCAM_TRIGGER_ATTR& attr);
  TUCAMRET StartCapture(uint32_t mode);
  TUCAMRET StopCapture();
  TUCAMRET SoftwareTrigger();

 private:
  using Clock = std::chrono::steady_clock;
  struct Exposure {
    uint64_t index;
    Clock::time_point readyAt;
  };

  double temperatureLocked(Clock::time_point now) const REQUIRES(mu_);
  // Decides which frame a waiter gets, waiting for it with mu_ released;
  // false when the wait must abort.
  bool nextFrameLocked(uint64_t& index) REQUIRES(mu_);

  base::Mutex mu_;
  base::CondVar cv_;

  const uint32_t index_;
  std::string model_ GUARDED_BY(mu_);
  double externalHz_ GUARDED_BY(mu_) = 10;

  // Capabilities and properties.
  int32_t resolution_ GUARDED_BY(mu_) = 0;
  int32_t bitOfDepth_ GUARDED_BY(mu_) = 16;
  int32_t fanGear_ GUARDED_BY(mu_) = 0;
  double globalGain_ GUARDED_BY(mu_) = 1;
  double exposureMs_ GUARDED_BY(mu_) = 10;
  double temperatureSet_ GUARDED_BY(mu_) = -10;
  double temperatureFrom_ GUARDED_BY(mu_) = 25;  // reading when the set point last changed
  Clock::time_point temperatureSince_ GUARDED_BY(mu_){};
  _tagTUCAM_TRIGGER_ATTR trigger_ GUARDED_BY(mu_){4, 0, 1, 0, 1};

  // The frames' shape, fixed by an allocation from Resolution and BitOfDepth
  // as they are then (as a camera sizes its buffer): the binning (1, or 2
  // for Resolution 2) and the bytes per pixel (1 for 8 bits and fewer).
  struct Geometry {
    uint32_t binning = 1;
    uint32_t pixelBytes = 2;
    friend bool operator==(const Geometry&, const Geometry&) = default;
  };
  static void describe(_tagTUCAM_FRAME* frame, uint8_t* buffer, uint64_t index, Geometry g);

  // Frame buffers, each a header then an image, made once at the first
  // allocation, large enough for a full 16-bit frame, and kept for the
  // process. Like a driver's DMA ring, a frame is delivered in place: only
  // its header and frame index are written, so the simulator costs the
  // waiting thread no copy. Frame k lies in slot k % kRingFrames, which its
  // reader has copied out long before reuse. An allocation for another
  // geometry refills the slots (no capture runs then).
  static constexpr size_t kRingFrames = 4;
  std::array<std::unique_ptr<uint8_t[]>, kRingFrames> ring_ GUARDED_BY(mu_);
  Geometry ringGeometry_ GUARDED_BY(mu_){};  // what the slots hold once filled
  bool allocated_ GUARDED_BY(mu_) = false;

  // Capture.
  bool capturing_ GUARDED_BY(mu_) = false;
  uint32_t mode_ GUARDED_BY(mu_) = 0;
  uint64_t session_ GUARDED_BY(mu_) = 0;  // counts capture starts; a stop ends waits of the session
  uint64_t nextIndex_ GUARDED_BY(mu_) = 0;
  std::deque<Exposure> exposures_ GUARDED_BY(mu_);  // mode 4
  Clock::time_point started_ GUARDED_BY(mu_){};     // mode 1
};

}  // namespace tucamsim
