#pragma once
// Controller: the detector controller, behind Control. It owns the camera (a
// Camera: at run time the Dhyana's, in tests a scripted one), the settings,
// the detector state and the current acquisition, and hands frames to a
// FrameOutput it does not own.
//
// Threads: Open runs once, before any other operation. Afterwards every
// operation of Control may be called from any thread at any time. The only
// threads of the controller are those of the current Acquisition (two, for
// its whole life) and the compressor's workers (for the controller's life).
//
// Locks, always taken in this order:
//  - opLock_ (shared_mutex): the operations. Configure, Arm, Stop and Reset
//    hold it exclusively for their whole run, Trigger shared. It guards
//    current_ and captureMayRun_. Stop waits for the acquisition's tasks
//    while holding it; the tasks never take it. No wait under it is
//    unbounded: every send of the clean-up ends within the output's grace.
//  - stateMu_: the state and its observers. Taken by State (alone: a read
//    never waits behind an operation), by the operations under opLock_ and
//    by an acquisition's task that records the end it claimed. Held while
//    the observers hear of a state, never across a camera call, a send or
//    a join.
//  - settingsMu_: the settings; held only to copy or replace them.
//  - the telemetry's run history lock, under stateMu_ when Arm opens a
//    record and when an observer (StateTelemetry) hears of a state; held
//    only by the history itself.
// The camera orders its own calls (DhyanaCamera's lock: no read beside an
// open, a close or an apply); the controller calls it under opLock_ or with
// no lock held, never with stateMu_ or settingsMu_ held.
// The output's own locks (the sender's, under ZmqFrameOutput) are taken with
// none of these held, except under opLock_: Arm asks Ready, a failed Arm
// sends its close message, and a stop's callback starts the grace period of
// a send in flight (on the stopping thread). The members and functions below
// carry the rules within the controller; the order towards the history's
// lock is this comment's.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/buffer_pool.h"
#include "base/error.h"
#include "base/mutex.h"
#include "bitshuffle/parallel_compressor.h"
#include "streamer/dhyana/acquisition.h"
#include "streamer/dhyana/control.h"
#include "streamer/dhyana/camera.h"
#include "streamer/dhyana/state.h"
#include "streamer/monitor/telemetry.h"
#include "streamer/streamer/frame_output.h"
#include "streamer/types/detector_config.h"

namespace dhyana {

struct ControllerOptions {
  // A software trigger that no frame has answered after this long is fired
  // again.
  std::chrono::milliseconds retriggerAfter{50};
  // The lines logged for every frame (frame wait, hand-off, compression,
  // statistics); false leaves them out, every other line stays.
  bool logFrames = true;
  // Fed with the acquisition count and each acquisition's start (the run
  // history); may be null. Must outlive the controller. The states reach it
  // through an observer (StateTelemetry), what the frame tasks see through
  // its decorator of the output.
  monitor::Telemetry* telemetry = nullptr;
  // Frame blocks made ready (allocated and touched) by Arm before the
  // capture starts, so that the first frames of a run do not stall on page
  // faults while the pool grows; 0 for none. The blocks stay in the pool.
  size_t reservedFrameBlocks = 0;
  // The camera Open opens: its index among those the camera library finds (0: the first).
  uint32_t cameraIndex = 0;
  // How long a stop whose capture stop failed waits for a pending frame wait
  // before it closes the camera to end it (the stream's stop grace).
  std::chrono::milliseconds stopGrace{2'000};
};

class Controller final : public Control, private StateRecorder {
 public:
  // IDLE, trigger mode "SoftwareTrigger", the camera closed until Open. The
  // output must outlive the controller.
  Controller(std::unique_ptr<Camera> camera, streamer::FrameOutput& output,
             ControllerOptions options = {});
  // Stops a running acquisition and joins its tasks.
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Opens the camera at options.cameraIndex (the camera library starts)
  // and reads its features. An index the library did not find fails before
  // any camera is opened. Afterwards the operations use the camera even when
  // a step failed.
  base::Result<void> Open();

  // The camera Open opened: its index and model. Empty until Open succeeded;
  // never changes afterwards.
  const std::optional<monitor::Telemetry::CameraInfo>& OpenedCamera() const { return opened_; }

  // The end of the service: stops a running acquisition as Stop does (the
  // close message goes out), waits for a failed one's clean-up, then closes
  // the camera and ends its library. Failures are logged. Called once, by
  // the owner, when no other operation can come any more.
  void Close() EXCLUDES(opLock_, stateMu_);

  base::Result<void> Arm() override EXCLUDES(opLock_, stateMu_);
  base::Result<types::Config> Configuration() override EXCLUDES(settingsMu_);
  base::Result<void> Configure(const types::Config& config) override EXCLUDES(opLock_, stateMu_);
  base::Result<void> Reset() override EXCLUDES(opLock_, stateMu_);
  dhyana::State State() override EXCLUDES(stateMu_);
  base::Result<void> Stop() override EXCLUDES(opLock_, stateMu_);
  base::Result<void> Trigger() override EXCLUDES(opLock_, stateMu_);
  void Subscribe(StateObserver& observer) override EXCLUDES(stateMu_);

  // The camera's temperature and bit depth, read now; for the operator's
  // view, which reads it at most every few seconds. Takes no controller
  // lock: the camera allows feature reads beside a frame wait, and orders
  // them after an open, close or apply itself.
  base::Result<monitor::CameraReading> ReadCamera();

 private:
  // The settings as the tasks and Configuration see them.
  struct Settings {
    TriggerMode triggerMode;
    types::StreamerConfig streamerConfig;
    std::shared_ptr<const types::DetectorConfig> detectorConfig;
    std::shared_ptr<const types::ReceiverConfig> receiverConfig;
  };
  Settings settings() const EXCLUDES(settingsMu_);
  // Reads every feature back and stores the list for the frame headers,
  // unless a read that began later was stored first. A failed read keeps
  // the features it did not reach as the last complete read had them.
  std::pair<types::DetectorConfig, std::optional<base::Error>> readBack(TriggerMode mode)
      EXCLUDES(settingsMu_);
  // Replaces detectorConfig whole: a frame header carries the old or the new list.
  void storeDetectorConfig(const types::DetectorConfig& read, uint64_t ticket, bool complete)
      EXCLUDES(settingsMu_);

  // Reset's repair of a camera whose capture could not be stopped: stops it
  // again (and releases the buffer), or else closes and reopens the camera
  // (reopens it where a stop closed it), applies the configured settings and
  // the trigger mode again and reads the features back. The caller holds
  // opLock_ exclusively and no acquisition runs.
  base::Result<void> restoreCamera() REQUIRES(opLock_);

  // Records a state, logs the transition and tells the observers.
  void updateState(StateKey key, std::optional<base::Error> err) REQUIRES(stateMu_);
  // StateRecorder, for the acquisition's tasks: updateState under stateMu_.
  void RecordState(StateKey key, std::optional<base::Error> err) override EXCLUDES(stateMu_);

  streamer::FrameOutput& output_;
  const ControllerOptions options_;
  const std::unique_ptr<Camera> camera_;
  // Open was called (before anything runs concurrently): the operations may
  // use the camera.
  bool openCalled_ = false;
  std::optional<monitor::Telemetry::CameraInfo> opened_;  // set by Open, then read only
  // Frame memory, recycled once ZeroMQ has sent a frame.
  base::BufferPool framePool_;
  const FrameAllocator frameAllocator_;
  // Compresses one frame on every core; used by one frame task at a time.
  bitshuffle::ParallelCompressor compressor_;

  mutable base::Mutex settingsMu_ ACQUIRED_AFTER(stateMu_);
  TriggerMode triggerMode_ GUARDED_BY(settingsMu_);
  types::StreamerConfig streamerConfig_ GUARDED_BY(settingsMu_);
  std::shared_ptr<const types::DetectorConfig> detectorConfig_ GUARDED_BY(settingsMu_);
  std::shared_ptr<const types::ReceiverConfig> receiverConfig_ GUARDED_BY(settingsMu_);
  // The camera settings Configure applied (every feature but TriggerMode,
  // the latest value of each), for a reopened camera, which forgets them.
  types::DetectorConfig configured_ GUARDED_BY(settingsMu_);
  // Read-backs in the order they began, and the latest one stored.
  uint64_t readsBegun_ GUARDED_BY(settingsMu_) = 0;
  uint64_t readStored_ GUARDED_BY(settingsMu_) = 0;

  base::SharedMutex opLock_;
  base::Mutex stateMu_ ACQUIRED_AFTER(opLock_);
  dhyana::State state_ GUARDED_BY(stateMu_);
  std::vector<StateObserver*> observers_ GUARDED_BY(stateMu_);

  // The latest acquisition, kept after its end until the next Arm. Declared
  // last: ended before the members it borrows go.
  std::unique_ptr<Acquisition> current_ GUARDED_BY(opLock_);
  // A capture stop failed (an ended acquisition's, or a failed Arm's):
  // Reset stops the capture again.
  bool captureMayRun_ GUARDED_BY(opLock_) = false;
  // The camera was reopened and has not had its configured settings again.
  bool settingsLost_ GUARDED_BY(opLock_) = false;
};

}  // namespace dhyana
