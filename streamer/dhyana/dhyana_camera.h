#pragma once
// DhyanaCamera: the Camera of a Dhyana sCMOS, over DhyanaSDK (the one door to
// the camera's library) and the feature mapping (dhyana_config). The trigger
// modes become the SDK's words here; "InternalTrigger" runs the camera in
// software trigger mode.
//
// Threads: as Camera; DhyanaSDK's own rules hold (it takes no lock).
#include <memory>

#include "streamer/dhyana/camera.h"
#include "streamer/dhyana/dhyanasdk/dhyana_sdk.h"

namespace dhyana {

class DhyanaCamera final : public Camera {
 public:
  // The SDK the camera calls; null: the linked library. Must outlive this object.
  explicit DhyanaCamera(dhyanasdk::SdkApi* sdk = nullptr);

  base::Result<Found> Open(uint32_t index) override;
  bool IsOpen() const override { return sdk_->IsOpen(); }
  base::Result<void> Reopen() override;
  base::Result<void> Close() override { return sdk_->Close(); }
  base::Result<void> Finalise() override { return sdk_->FinaliseLibrary(); }

  // The full sensor at 16 bits: binned and 8-bit frames are smaller.
  Geometry LargestFrame() const override { return Geometry{2048, 2048, 2}; }
  Geometry FrameGeometry() override;
  base::Result<void> Apply(types::DetectorConfig& config, TriggerMode& mode) override;
  std::pair<types::DetectorConfig, std::optional<base::Error>> Read(TriggerMode mode) override;
  base::Result<CameraStatus> ReadStatus() override;

  base::Result<void> AllocateBuffer() override { return sdk_->AllocateBuffer(); }
  base::Result<void> ReleaseBuffer() override { return sdk_->ReleaseBuffer(); }
  base::Result<void> StartCapture(TriggerMode mode) override;
  base::Result<void> StopCapture() override { return sdk_->StopCapture(); }
  base::Result<void> FireTrigger() override { return sdk_->DoSoftwareTrigger(); }
  base::Result<CameraFrame> WaitForFrame(const FrameAllocator& allocate) override;
  base::Result<CameraFrame> WaitForFrameInPlace() override;

 private:
  const std::unique_ptr<dhyanasdk::DhyanaSDK> sdk_;
  uint32_t index_ = 0;  // the camera Open opened
};

}  // namespace dhyana
