#pragma once
// Controller: the detector controller. It owns the camera SDK object, the
// settings, the detector state and the current acquisition, and emits frame
// and close messages through a Sender it does not own.
//
// Threads: Open runs once, before any other operation. Afterwards every
// operation of Dhyana may be called from any thread at any time. The only
// threads of the controller are those of the current Acquisition (two, for
// its whole life) and the compressor's workers (for the controller's life).
//
// Locks, always taken in this order:
//  - opLock_ (shared_mutex): the operations. Configure, Arm, Stop and Reset
//    hold it exclusively for their whole run, Trigger shared. It guards
//    current_ and captureMayRun_. Stop waits for the acquisition's tasks
//    while holding it; the tasks never take it. No wait under it is
//    unbounded: every send of the clean-up ends within the sender's grace.
//  - stateMu_: the state. Taken by State (alone: a read never waits behind
//    an operation), by the operations under opLock_ and by an acquisition's
//    task that records the end it claimed. Never held across a camera
//    call, a send or a join.
//  - settingsMu_: the settings; held only to copy or replace them.
//  - the telemetry's run history lock, under stateMu_ when Arm opens a
//    record and when a state is recorded; held only by the history itself.
// The sender's own locks are taken with none of these held, except under
// opLock_: Arm asks IsReady, a failed Arm sends its close message, and a
// stop's callback starts the grace period of a send in flight (on the
// stopping thread). The members and functions below carry the
// rules within the controller; the order towards the history's lock is
// this comment's.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/buffer_pool.h"
#include "base/error.h"
#include "base/mutex.h"
#include "bitshuffle/parallel_compressor.h"
#include "streamer/dhyana/acquisition.h"
#include "streamer/dhyana/dhyana.h"
#include "streamer/dhyana/dhyanasdk/dhyana_sdk.h"
#include "streamer/dhyana/state.h"
#include "streamer/monitor/telemetry.h"
#include "streamer/streamer/sender.h"
#include "streamer/types/detector_config.h"

namespace dhyana {

// Whether the SDK, having found count cameras, has one at index; the error
// says "no camera at index 2: 2 cameras found".
base::Result<void> CameraFound(uint32_t index, int64_t count);

struct ControllerOptions {
  // The SDK the camera object calls; null: the linked library. Must
  // outlive the controller.
  dhyanasdk::SdkApi* sdk = nullptr;
  // A software trigger that no frame has answered after this long is fired
  // again.
  std::chrono::milliseconds retriggerAfter{50};
  // The lines logged for every frame (frame wait, hand-off, compression,
  // statistics); false leaves them out, every other line stays.
  bool logFrames = true;
  // Fed with the state, the acquisition count, each acquisition's start
  // (the run history) and what the frame tasks see; may be null. Must outlive the controller.
  monitor::Telemetry* telemetry = nullptr;
  // Frame blocks made ready (allocated and touched) by Arm before the
  // capture starts, so that the first frames of a run do not stall on page
  // faults while the pool grows; 0 for none. The blocks stay in the pool.
  size_t reservedFrameBlocks = 0;
  // The camera Open opens: its index among those the SDK finds (0: the first).
  uint32_t cameraIndex = 0;
};

class Controller final : public Dhyana, private StateRecorder {
 public:
  // IDLE, trigger mode "SoftwareTrigger", no camera object until Open. The
  // sender must outlive the controller.
  explicit Controller(streamer::Sender& sender, ControllerOptions options = {});
  static std::unique_ptr<Controller> New(streamer::Sender& sender) {
    return std::make_unique<Controller>(sender);
  }
  // Stops a running acquisition and joins its tasks.
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Creates the camera object, initialises the SDK, opens the camera at
  // options.cameraIndex and reads its features. An index the SDK did not
  // find fails before any camera is opened. The camera object is kept even
  // when a step fails.
  base::Result<void> Open();

  // The camera Open opened: its index and model. Empty until Open succeeded;
  // never changes afterwards.
  const std::optional<monitor::Telemetry::Camera>& OpenedCamera() const { return opened_; }

  // The end of the service: stops a running acquisition as Stop does (the
  // close message goes out), waits for a failed one's clean-up, then closes
  // the camera and finalises the SDK. Failures are logged. Called once, by
  // the owner, when no other operation can come any more.
  void Close() EXCLUDES(opLock_, stateMu_);

  base::Result<void> Arm() override EXCLUDES(opLock_, stateMu_);
  base::Result<types::Config> Configuration() override EXCLUDES(settingsMu_);
  base::Result<void> Configure(const types::Config& config) override EXCLUDES(opLock_, stateMu_);
  base::Result<void> Reset() override EXCLUDES(opLock_, stateMu_);
  std::pair<std::string, std::string> State() override EXCLUDES(stateMu_);
  base::Result<void> Stop() override EXCLUDES(opLock_, stateMu_);
  base::Result<void> Trigger() override EXCLUDES(opLock_, stateMu_);

  // The camera's temperature and bit depth, read now; for the operator's
  // view, which reads it at most every few seconds. Takes no lock: the
  // camera object allows feature reads beside a frame wait.
  base::Result<monitor::CameraReading> ReadCamera();

  // A time-out setting kept with the controller; nothing reads it.
  std::chrono::nanoseconds Timeout{std::chrono::milliseconds(50)};

 private:
  // The settings as the tasks and Configuration see them.
  struct Settings {
    dhyanasdk::TriggerModes triggerMode;
    types::StreamerConfig streamerConfig;
    std::shared_ptr<const types::DetectorConfig> detectorConfig;
    std::shared_ptr<const types::ReceiverConfig> receiverConfig;
  };
  Settings settings() const EXCLUDES(settingsMu_);
  // Replaces detectorConfig whole: a frame header carries the old or the new list.
  void storeDetectorConfig(types::DetectorConfig config) EXCLUDES(settingsMu_);

  // Reset's repair of a camera whose capture could not be stopped: stops it
  // again (and releases the buffer), or else closes and reopens the camera,
  // sets the trigger mode again and reads the features back. The caller
  // holds opLock_ exclusively and no acquisition runs.
  base::Result<void> restoreCamera() REQUIRES(opLock_);

  // Records a state and logs the transition.
  void updateState(StateKey key, std::optional<base::Error> err) REQUIRES(stateMu_);
  // StateRecorder, for the acquisition's tasks: updateState under stateMu_.
  void RecordState(StateKey key, std::optional<base::Error> err) override EXCLUDES(stateMu_);

  streamer::Sender& sender_;
  const ControllerOptions options_;
  // Created by Open, before anything runs concurrently; never replaced.
  std::unique_ptr<dhyanasdk::DhyanaSDK> dhyanaHandle_;
  std::optional<monitor::Telemetry::Camera> opened_;  // set by Open, then read only
  // Frame memory, recycled once ZeroMQ has sent a frame.
  base::BufferPool framePool_;
  const dhyanasdk::FrameAllocator frameAllocator_;
  // Compresses one frame on every core; used by one frame task at a time.
  bitshuffle::ParallelCompressor compressor_;

  mutable base::Mutex settingsMu_ ACQUIRED_AFTER(stateMu_);
  dhyanasdk::TriggerModes triggerMode_ GUARDED_BY(settingsMu_);
  types::StreamerConfig streamerConfig_ GUARDED_BY(settingsMu_);
  std::shared_ptr<const types::DetectorConfig> detectorConfig_ GUARDED_BY(settingsMu_);
  std::shared_ptr<const types::ReceiverConfig> receiverConfig_ GUARDED_BY(settingsMu_);

  base::SharedMutex opLock_;
  base::Mutex stateMu_ ACQUIRED_AFTER(opLock_);
  dhyana::State state_ GUARDED_BY(stateMu_);

  // The latest acquisition, kept after its end until the next Arm. Declared
  // last: ended before the members it borrows go.
  std::unique_ptr<Acquisition> current_ GUARDED_BY(opLock_);
  // A capture stop failed (an ended acquisition's, or a failed Arm's):
  // Reset stops the capture again.
  bool captureMayRun_ GUARDED_BY(opLock_) = false;
};

}  // namespace dhyana
