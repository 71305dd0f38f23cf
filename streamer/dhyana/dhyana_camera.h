#pragma once
// DhyanaCamera: the Camera of a Dhyana sCMOS, over DhyanaSDK (the one door to
// the camera's library) and the feature mapping (dhyana_config). The trigger
// modes become the SDK's words here; "InternalTrigger" runs the camera in
// software trigger mode.
//
// Threads: as Camera. DhyanaSDK takes no lock; this camera orders its calls
// with a lock of its own: Open, Reopen, Close, Finalise and Apply hold it
// exclusively, every other call but a frame wait shared. So no feature read
// (GET /configuration, the metrics' readings) runs beside an open, a close
// or an apply, and Close may end a pending wait.
#include <memory>

#include "base/mutex.h"
#include "streamer/dhyana/camera.h"
#include "streamer/dhyana/dhyanasdk/dhyana_sdk.h"

namespace dhyana {

class DhyanaCamera final : public Camera {
 public:
  // The SDK the camera calls; null: the linked library. Must outlive this object.
  explicit DhyanaCamera(dhyanasdk::SdkApi* sdk = nullptr);

  base::Result<Found> Open(uint32_t index) override EXCLUDES(mu_);
  bool IsOpen() const override EXCLUDES(mu_);
  base::Result<void> Reopen(types::DetectorConfig& settings, TriggerMode& mode) override
      EXCLUDES(mu_);
  base::Result<void> Close() override EXCLUDES(mu_);
  base::Result<void> Finalise() override EXCLUDES(mu_);

  Geometry FrameGeometry() override EXCLUDES(mu_);
  base::Result<void> Apply(types::DetectorConfig& config, TriggerMode& mode) override EXCLUDES(mu_);
  std::pair<types::DetectorConfig, std::optional<base::Error>> Read(TriggerMode mode) override
      EXCLUDES(mu_);
  base::Result<CameraStatus> ReadStatus() override EXCLUDES(mu_);

  base::Result<void> AllocateBuffer() override EXCLUDES(mu_);
  base::Result<void> ReleaseBuffer() override EXCLUDES(mu_);
  base::Result<void> StartCapture(TriggerMode mode) override EXCLUDES(mu_);
  base::Result<void> StopCapture() override EXCLUDES(mu_);
  base::Result<void> FireTrigger() override EXCLUDES(mu_);
  // No lock: a wait lasts until a frame comes, and a stop or a close ends it.
  base::Result<CameraFrame> WaitForFrame(const FrameAllocator& allocate) override;
  base::Result<CameraFrame> WaitForFrameInPlace() override;

 private:
  base::Result<void> apply(types::DetectorConfig& config, TriggerMode& mode) REQUIRES(mu_);

  const std::unique_ptr<dhyanasdk::DhyanaSDK> sdk_;
  // The camera's calls, as the header says; a leaf, held for one call (or
  // one apply or read-back of every feature).
  mutable base::SharedMutex mu_;
  uint32_t index_ GUARDED_BY(mu_) = 0;  // the camera Open opened
};

}  // namespace dhyana
