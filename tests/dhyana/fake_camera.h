#pragma once
// Doubles for the controller's seams, with no SDK and no wire format:
//  - FakeCamera: frames of a chosen geometry, one per software trigger or
//    pushed by the test (Deliver), and a count of every call;
//  - FaultyCamera: forwards every call to another camera and fails the call
//    named, at the call named;
//  - RecordingOutput: a FrameOutput that records what reaches it, and can
//    fail frames or lose its receiver.
// Their state is reached through calls; each has its own lock, a leaf. The
// controller owns the cameras: a test keeps plain pointers to them.
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "streamer/dhyana/camera.h"
#include "streamer/streamer/frame_output.h"

namespace dhyanatest {

// The Camera calls, as tests name them.
enum class Call {
  Open, Reopen, Close, Finalise, Apply, Read, ReadStatus,
  AllocateBuffer, ReleaseBuffer, StartCapture, StopCapture, FireTrigger, WaitForFrame,
};

class FakeCamera final : public dhyana::Camera {
 public:
  explicit FakeCamera(dhyana::Geometry geometry) : geometry_(geometry) {}

  // The bytes of the frame with camera index n: a pattern that differs per frame.
  std::vector<std::byte> FrameBytes(uint32_t n) const;
  // The mode of each StartCapture so far.
  std::vector<dhyana::TriggerMode> Started() EXCLUDES(mu_);
  // How often the call was made (WaitForFrame: both kinds of wait).
  int Count(Call call) EXCLUDES(mu_);
  // Whether a software trigger makes a frame (it does unless told otherwise).
  void AnswerTriggers(bool answer) EXCLUDES(mu_);
  // Frames the camera makes on its own (the external trigger).
  void Deliver(int frames) EXCLUDES(mu_);

  base::Result<Found> Open(uint32_t) override;
  bool IsOpen() const override { return true; }
  base::Result<void> Reopen(types::DetectorConfig& settings, dhyana::TriggerMode& mode) override;
  base::Result<void> Close() override;
  base::Result<void> Finalise() override;
  dhyana::Geometry LargestFrame() const override { return geometry_; }
  dhyana::Geometry FrameGeometry() override { return geometry_; }
  base::Result<void> Apply(types::DetectorConfig& config, dhyana::TriggerMode& mode) override;
  std::pair<types::DetectorConfig, std::optional<base::Error>> Read(dhyana::TriggerMode mode) override;
  base::Result<dhyana::CameraStatus> ReadStatus() override;
  base::Result<void> AllocateBuffer() override;
  base::Result<void> ReleaseBuffer() override;
  base::Result<void> StartCapture(dhyana::TriggerMode mode) override;
  base::Result<void> StopCapture() override;
  base::Result<void> FireTrigger() override;
  base::Result<dhyana::CameraFrame> WaitForFrame(const dhyana::FrameAllocator& allocate) override;
  base::Result<dhyana::CameraFrame> WaitForFrameInPlace() override;

 private:
  void count(Call call) EXCLUDES(mu_);
  // The trigger mode a TriggerMode entry names; the other entries are taken as they are.
  static base::Result<void> applied(types::DetectorConfig& config, dhyana::TriggerMode& mode);
  // Waits for the next frame the camera made; its index, or an error once
  // the capture stopped.
  base::Result<uint32_t> nextReady() EXCLUDES(mu_);

  const dhyana::Geometry geometry_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::map<Call, int> counts_ GUARDED_BY(mu_);
  std::vector<dhyana::TriggerMode> started_ GUARDED_BY(mu_);
  bool answerTriggers_ GUARDED_BY(mu_) = true;
  bool capturing_ GUARDED_BY(mu_) = false;
  uint32_t made_ GUARDED_BY(mu_) = 0;            // frames the camera made
  std::deque<uint32_t> ready_ GUARDED_BY(mu_);  // their indices, waiting to be taken
  std::vector<std::byte> inPlace_;  // the buffer a frame seen in place lives in; the frame task's
};

// Forwards to the camera it owns, but for the faults it was told of.
class FaultyCamera final : public dhyana::Camera {
 public:
  explicit FaultyCamera(std::unique_ptr<dhyana::Camera> next) : next_(std::move(next)) {}

  // How a faulted call fails: without reaching the camera it wraps, or
  // after it (the camera did it, and said it could not).
  enum class When { Instead, After };
  // The nth call of `call` from now on (1: the next) fails with err; with
  // every: that one and all after it, until Clear.
  void Fail(Call call, int nth, base::Error err, When when = When::Instead, bool every = false)
      EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);

  base::Result<Found> Open(uint32_t index) override;
  bool IsOpen() const override { return next_->IsOpen(); }
  base::Result<void> Reopen(types::DetectorConfig& settings, dhyana::TriggerMode& mode) override;
  base::Result<void> Close() override;
  base::Result<void> Finalise() override;
  dhyana::Geometry LargestFrame() const override { return next_->LargestFrame(); }
  dhyana::Geometry FrameGeometry() override { return next_->FrameGeometry(); }
  base::Result<void> Apply(types::DetectorConfig& config, dhyana::TriggerMode& mode) override;
  std::pair<types::DetectorConfig, std::optional<base::Error>> Read(dhyana::TriggerMode mode) override;
  base::Result<dhyana::CameraStatus> ReadStatus() override;
  base::Result<void> AllocateBuffer() override;
  base::Result<void> ReleaseBuffer() override;
  base::Result<void> StartCapture(dhyana::TriggerMode mode) override;
  base::Result<void> StopCapture() override;
  base::Result<void> FireTrigger() override;
  base::Result<dhyana::CameraFrame> WaitForFrame(const dhyana::FrameAllocator& allocate) override;
  base::Result<dhyana::CameraFrame> WaitForFrameInPlace() override;

 private:
  struct Fault {
    int nth = 0;  // calls left before the faulted one, counting it
    base::Error err;
    When when;
    bool every;
  };
  // The fault for this call of `call`, if any; counts the call.
  std::optional<Fault> due(Call call) EXCLUDES(mu_);
  // Runs f unless a fault is due, then applies it.
  template <typename T, typename F>
  base::Result<T> forward(Call call, F&& f);

  const std::unique_ptr<dhyana::Camera> next_;
  base::Mutex mu_;
  std::map<Call, Fault> faults_ GUARDED_BY(mu_);
};

struct Recorded {
  std::vector<streamer::ArrivedFrame> arrived;  // pixels copied into arrivedPixels
  std::vector<std::vector<std::byte>> arrivedPixels;
  std::vector<streamer::FrameRecord> frames;
  std::vector<std::vector<std::byte>> payloads;
  std::vector<streamer::FrameShape> begins;
  int closes = 0;
};

class RecordingOutput final : public streamer::FrameOutput {
 public:
  void Begin(const streamer::FrameShape& frames) override EXCLUDES(mu_);
  base::Result<void> Ready() override { return {}; }
  std::optional<base::Error> ReceiverLost() override EXCLUDES(mu_);
  void Arrived(const streamer::ArrivedFrame& frame) override EXCLUDES(mu_);
  base::Result<void> Frame(const streamer::FrameRecord& record, base::Buffer payload,
                           std::stop_token cancel) override EXCLUDES(mu_);
  base::Result<void> Close(std::stop_token cancel) override EXCLUDES(mu_);

  // Frame n of the next acquisition (1: its first), and every one after it,
  // fails with err.
  void FailFramesFrom(int n, base::Error err) EXCLUDES(mu_);
  // The receiver goes away: ReceiverLost says so until the next Begin.
  void LoseReceiver(base::Error err) EXCLUDES(mu_);

  Recorded Get() EXCLUDES(mu_);
  // Waits until the output has closed n streams; false after 10 s.
  bool WaitForCloses(int n) EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  Recorded recorded_ GUARDED_BY(mu_);
  int framesSinceBegin_ GUARDED_BY(mu_) = 0;
  std::optional<std::pair<int, base::Error>> failFrames_ GUARDED_BY(mu_);
  std::optional<base::Error> lost_ GUARDED_BY(mu_);
};

}  // namespace dhyanatest
