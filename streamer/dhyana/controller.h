#pragma once
// Controller: the detector controller. It owns the camera SDK object, the
// settings, the detector state and the tasks of the running acquisition, and
// emits frame and close messages through a Sender it does not own.
//
// Threads: Open runs once, before any other operation. Afterwards every
// operation of Dhyana may be called from any thread at any time.
//
// Tasks, each with one owner:
//  - the acquisition task (acquireData), owned by the controller; it owns
//    its one frame-wait task at a time (grabFrame) and joins it before ending;
//  - the trigger-sequence tasks (triggerSequence), owned by the controller.
// Every task of an acquisition ends soon after the acquisition ends; Arm
// waits for them before it touches the camera again, and the destructor
// stops a running acquisition and joins them all.
//
// Locks, always taken in this order:
//  - stateLock_ (shared_mutex): the state. State and Trigger hold it shared,
//    Configure, Arm, Stop and Reset exclusively for their whole run; tasks
//    take it only in updateStateSafe. Nobody waits on a task while holding it
//    unless that task answers without it.
//  - settingsMu_: the settings; held only to copy or replace them.
//  - chanMu_: the hand-offs of acquisition.h and the task bookkeeping; never
//    held across an SDK call, a send or a log line of a task.
// The sender's own locks are only taken with none of these held, except
// that Arm asks IsReady under the state lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/buffer.h"
#include "base/buffer_pool.h"
#include "base/error.h"
#include "bitshuffle/parallel_compressor.h"
#include "streamer/dhyana/acquisition.h"
#include "streamer/dhyana/dhyana.h"
#include "streamer/dhyana/dhyanasdk/dhyana_sdk.h"
#include "streamer/dhyana/report.h"
#include "streamer/dhyana/state.h"
#include "streamer/streamer/sender.h"
#include "streamer/types/detector_config.h"

namespace dhyana {

struct ControllerOptions {
  // The SDK functions the camera object calls; null: the linked library.
  // Must outlive the controller.
  const dhyanasdk::SdkFunctions* sdk = nullptr;
  // A software trigger that no frame has answered after this long is fired
  // again.
  std::chrono::milliseconds retriggerAfter{50};
};

class Controller final : public Dhyana {
 public:
  // IDLE, trigger mode "SoftwareTrigger", no camera object until Open. The
  // sender must outlive the controller.
  explicit Controller(streamer::Sender& sender, ControllerOptions options = {});
  static std::unique_ptr<Controller> New(streamer::Sender& sender) {
    return std::make_unique<Controller>(sender);
  }
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Creates the camera object, initialises the SDK, opens the first camera
  // and reads its features. The camera object is kept even when a step fails.
  base::Result<void> Open();

  base::Result<void> Arm() override;
  base::Result<types::Config> Configuration() override;
  base::Result<void> Configure(const types::Config& config) override;
  base::Result<void> Reset() override;
  std::pair<std::string, std::string> State() override;
  base::Result<void> Stop() override;
  base::Result<void> Trigger() override;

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
  Settings settings() const;
  dhyanasdk::TriggerModes triggerMode() const;
  void setTriggerMode(const dhyanasdk::TriggerModes& mode);
  // Replaces detectorConfig whole: a frame header carries the old or the new list.
  void storeDetectorConfig(types::DetectorConfig config);

  // State (caller holds stateLock_ exclusively).
  void updateState(StateKey key, std::optional<base::Error> err);
  // updateState under the lock, for a task of acq; ignored once acq's end
  // has been recorded.
  void updateStateSafe(Acquisition& acq, StateKey key, std::optional<base::Error> err);

  // Feature mapping (dhyana_config.cc).
  base::Result<void> updateConfiguration(types::DetectorConfig& config);
  std::pair<types::DetectorConfig, std::optional<base::Error>> readConfiguration();
  std::pair<types::DetectorConfig, std::optional<base::Error>> readMultipleFeatures(
      const std::vector<dhyanasdk::Feature>& features);

  // Acquisition (acquisition.cc).
  void acquireData(std::shared_ptr<Acquisition> acq);
  void grabFrame(std::shared_ptr<Acquisition> acq);
  void triggerSequence(std::shared_ptr<TriggerSequence> seq, int64_t count);
  void startTriggerSequence(const std::shared_ptr<Acquisition>& acq, int64_t count);
  // Handles one frame; false when the acquisition has ended.
  bool handleFrame(Acquisition& acq, base::Buffer frame, int64_t frameNumber);
  // The acquisition task ends acq on a stop or at its frame count, without
  // chanMu_ held: nobody takes frames or signals any more, cleanUp runs and
  // every stop request is answered.
  void endAcquisition(Acquisition& acq);
  // The acquisition task leaves its loop on a failure: ERROR, then cleanUp.
  void failAcquisition(Acquisition& acq, const base::Error& err);
  // Posts a stop request to the task behind stop and waits for the answer.
  void requestStop(StopHandoff& stop, std::stop_source* cancelSends);
  // Ends an acquisition on the camera and the stream; once per acquisition.
  void cleanUp(Acquisition& acq);
  // Waits until no task of an earlier acquisition runs; called with
  // stateLock_ held by lock, which it releases while waiting.
  void waitForQuietTasks(std::unique_lock<std::shared_mutex>& lock);
  void joinFinishedTasks();

  // Messages (messages.cc).
  base::Result<void> sendMessage(Acquisition& acq, base::Buffer payload, int64_t frameNumber);
  base::Result<void> sendCloseMessage(Acquisition& acq);
  base::Result<base::Buffer> compress(const base::Buffer& frame);

  streamer::Sender& sender_;
  const ControllerOptions options_;
  // Created by Open, before anything runs concurrently; never replaced.
  std::unique_ptr<dhyanasdk::DhyanaSDK> dhyanaHandle_;
  // Frame memory, recycled once ZeroMQ has sent a frame.
  base::BufferPool framePool_;
  // Compresses one frame on every core; used by the acquisition task alone.
  bitshuffle::ParallelCompressor compressor_;

  mutable std::mutex settingsMu_;
  dhyanasdk::TriggerModes triggerMode_;                            // guarded by settingsMu_
  types::StreamerConfig streamerConfig_;                           // guarded by settingsMu_
  std::shared_ptr<const types::DetectorConfig> detectorConfig_;    // guarded by settingsMu_
  std::shared_ptr<const types::ReceiverConfig> receiverConfig_;    // guarded by settingsMu_

  std::shared_mutex stateLock_;
  dhyana::State state_;                      // guarded by stateLock_
  std::shared_ptr<Acquisition> current_;     // the latest acquisition; guarded by stateLock_

  // Frame statistics: used by the acquisition task alone, created by Arm
  // before it starts; cleanUp resets the count.
  std::optional<Report> statsFrameNumberReport_;
  std::optional<Report> statsTimestampReport_;
  int64_t statsLastFrameNumber_ = -1;
  std::atomic<int64_t> statsFrameCount_{0};

  std::mutex chanMu_;
  std::condition_variable chanCv_;
  std::shared_ptr<Acquisition> stopChan_;       // guarded by chanMu_
  std::shared_ptr<TriggerSequence> stopTrig_;   // guarded by chanMu_
  std::shared_ptr<SignalChannel> triggers_;     // guarded by chanMu_
  int64_t runningTasks_ = 0;                    // acquisition and trigger tasks; guarded by chanMu_

  // Declared last: joined first on destruction.
  std::mutex tasksMu_;
  std::jthread acquisitionTask_;  // guarded by stateLock_ (exclusive)
  struct TriggerTask {
    std::shared_ptr<bool> finished;  // guarded by chanMu_
    std::jthread thread;
  };
  std::vector<TriggerTask> triggerTasks_;  // guarded by tasksMu_
};

}  // namespace dhyana
