#pragma once
// A Camera for controller tests that need no SDK: frames of a chosen geometry
// (one per software trigger, or pushed by the test), scripted failures, and
// a record of what the controller asked. And a FrameOutput that records what
// reaches it, so that a test sees the acquisition's side of both seams.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "streamer/dhyana/camera.h"
#include "streamer/streamer/frame_output.h"

namespace dhyanatest {

class FakeCamera final : public dhyana::Camera {
 public:
  explicit FakeCamera(dhyana::Geometry geometry) : geometry_(geometry) {}

  // AllocateBuffer's next result; set while no acquisition runs.
  std::optional<base::Error> allocateFailure;
  // The mode of each StartCapture; read while no acquisition runs.
  std::vector<dhyana::TriggerMode> started;

  // The bytes of the frame with camera index n: a pattern that differs per frame.
  std::vector<std::byte> FrameBytes(uint32_t n) const;

  base::Result<Found> Open(uint32_t) override { return Found{1, "Fake"}; }
  bool IsOpen() const override { return true; }
  base::Result<void> Reopen(types::DetectorConfig& settings, dhyana::TriggerMode& mode) override {
    return Apply(settings, mode);
  }
  base::Result<void> Close() override { return {}; }
  base::Result<void> Finalise() override { return {}; }
  dhyana::Geometry FrameGeometry() override { return geometry_; }
  base::Result<void> Apply(types::DetectorConfig& config, dhyana::TriggerMode& mode) override;
  std::pair<types::DetectorConfig, std::optional<base::Error>> Read(dhyana::TriggerMode mode) override;
  base::Result<dhyana::CameraStatus> ReadStatus() override { return dhyana::CameraStatus{-10, 16}; }
  base::Result<void> AllocateBuffer() override;
  base::Result<void> ReleaseBuffer() override { return {}; }
  base::Result<void> StartCapture(dhyana::TriggerMode mode) override;
  base::Result<void> StopCapture() override;
  base::Result<void> FireTrigger() override;
  base::Result<dhyana::CameraFrame> WaitForFrame(const dhyana::FrameAllocator& allocate) override;
  base::Result<dhyana::CameraFrame> WaitForFrameInPlace() override;

 private:
  // Waits for the next frame the camera made; its index, or an error once
  // the capture stopped.
  base::Result<uint32_t> nextReady() EXCLUDES(mu_);

  const dhyana::Geometry geometry_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool capturing_ GUARDED_BY(mu_) = false;
  uint32_t made_ GUARDED_BY(mu_) = 0;            // frames the camera made
  std::deque<uint32_t> ready_ GUARDED_BY(mu_);  // their indices, waiting to be taken
  std::vector<std::byte> inPlace_;  // the buffer a frame seen in place lives in; the frame task's
};

struct Recorded {
  std::vector<streamer::ArrivedFrame> arrived;       // pixels copied into arrivedPixels
  std::vector<std::vector<std::byte>> arrivedPixels;
  std::vector<streamer::FrameRecord> frames;
  std::vector<std::vector<std::byte>> payloads;
  int begins = 0;
  int closes = 0;
};

class RecordingOutput final : public streamer::FrameOutput {
 public:
  void Begin() override;
  base::Result<void> Ready() override { return {}; }
  std::optional<base::Error> ReceiverLost() override { return std::nullopt; }
  void Arrived(const streamer::ArrivedFrame& frame) override;
  base::Result<void> Frame(const streamer::FrameRecord& record, base::Buffer payload,
                           std::stop_token cancel) override;
  base::Result<void> Close(std::stop_token cancel) override;

  Recorded Get();
  // Waits until the output has closed n streams; false after 10 s.
  bool WaitForCloses(int n);

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  Recorded recorded_ GUARDED_BY(mu_);
};

}  // namespace dhyanatest
