#include "streamer/dhyana/controller.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "streamer/dhyana/frame_stream.h"
#include "streamer/dhyana/texts.h"

namespace dhyana {

namespace {
// The largest raw frame is 2048 x 2048 pixels of 16 bits (binned and 8-bit
// ones are smaller and take a block each all the same); a block also holds the
// compression's output area (1.1 times the input), so raw and compressed
// payloads share one pool. Enough blocks stay for the frames ZeroMQ queues
// for a slow receiver while the next ones arrive, so steady streaming
// neither allocates nor page-faults.
constexpr size_t kSensorPixels = 2048 * 2048;
constexpr size_t kFrameBytes = kSensorPixels * 2;
constexpr size_t kBlockBytes = kFrameBytes + kFrameBytes / 10 + 4096;
constexpr size_t kIdleFrameBlocks = 24;
}  // namespace

Controller::Controller(std::unique_ptr<Camera> camera, streamer::FrameOutput& output,
                       ControllerOptions options)
    : output_(output),
      options_(options),
      camera_(std::move(camera)),
      framePool_(kBlockBytes, kIdleFrameBlocks),
      frameAllocator_(framePool_.Allocator()),
      triggerMode_(TriggerMode::Software),
      detectorConfig_(std::make_shared<const types::DetectorConfig>()),
      receiverConfig_(std::make_shared<const types::ReceiverConfig>()) {}

Controller::~Controller() {
  // A running acquisition is stopped; one that ended on its own is joined.
  (void)Stop();
  base::ExclusiveLock op(opLock_);
  current_.reset();
}

Controller::Settings Controller::settings() const {
  base::MutexLock guard(settingsMu_);
  return Settings{triggerMode_, streamerConfig_, detectorConfig_, receiverConfig_};
}

std::pair<types::DetectorConfig, std::optional<base::Error>> Controller::readBack(TriggerMode mode) {
  uint64_t ticket;
  {
    base::MutexLock guard(settingsMu_);
    ticket = ++readsBegun_;
  }
  auto [features, err] = camera_->Read(mode);
  storeDetectorConfig(features, ticket, !err);
  return {std::move(features), std::move(err)};
}

void Controller::storeDetectorConfig(const types::DetectorConfig& read, uint64_t ticket,
                                     bool complete) {
  base::MutexLock guard(settingsMu_);
  // A read that began before the stored one (a Configure's, say) saw an
  // older camera.
  if (ticket < readStored_) return;
  types::DetectorConfig list = complete ? read : *detectorConfig_;
  if (!complete) {
    for (const auto& entry : read.Features) {
      auto same = std::find_if(list.Features.begin(), list.Features.end(),
                               [&](const auto& f) { return f.FeatureName == entry.FeatureName; });
      if (same != list.Features.end()) {
        same->Value = entry.Value;
      } else {
        list.Features.push_back(entry);
      }
    }
  }
  detectorConfig_ = std::make_shared<const types::DetectorConfig>(std::move(list));
  readStored_ = ticket;
}

base::Result<void> Controller::Open() {
  openCalled_ = true;
  const uint32_t index = options_.cameraIndex;
  auto opened = camera_->Open(index);
  if (!opened) return base::Fail(opened.error());
  auto [features, err] = readBack(settings().triggerMode);
  if (err) return base::Fail(base::Wrap(text::kNoMetadata, *err));
  LOGF(text::kOpened, opened->model);
  LOGF(text::kUsingCamera, index, opened->count, opened->model);
  opened_ = monitor::Telemetry::CameraInfo{index, opened->model};
  return {};
}

void Controller::Close() {
  (void)Stop();
  base::ExclusiveLock op(opLock_);
  current_.reset();  // joins a failed acquisition's tasks after its clean-up
  if (!openCalled_) return;
  LOGF(text::kClosingCamera);
  if (auto r = camera_->Close(); !r) LOGF(text::kCameraCloseFailed, r.error());
  if (auto r = camera_->Finalise(); !r) {
    LOGF(text::kFinaliseFailed, r.error());
  }
}

dhyana::State Controller::State() {
  // Not behind opLock_: a read answers at once, whatever an operation (a
  // stop waiting on a frozen receiver, say) is doing.
  base::MutexLock state(stateMu_);
  return state_;
}

void Controller::Subscribe(StateObserver& observer) {
  base::MutexLock state(stateMu_);
  observers_.push_back(&observer);
  observer.StateRecorded(state_);
}

base::Result<types::Config> Controller::Configuration() {
  if (!openCalled_) return base::Fail(base::Error(std::string(text::kNotOpened)));
  auto [features, err] = readBack(settings().triggerMode);
  if (err) return base::Fail(base::Wrap(text::kNoMetadata, *err));
  const Settings s = settings();
  return types::Config{s.streamerConfig, std::move(features), *s.receiverConfig};
}

base::Result<void> Controller::Configure(const types::Config& config) {
  if (!openCalled_) return base::Fail(base::Error(std::string(text::kNotOpened)));
  base::ExclusiveLock op(opLock_);
  {
    base::MutexLock state(stateMu_);
    if (state_.Value == StateKey::Running) {
      return base::Fail(base::Error(std::string(text::kConfigureRunning)));
    }
    if (state_.Value == StateKey::Error) {
      return base::Fail(base::Error(std::string(text::kConfigureInError)));
    }
  }
  TriggerMode mode;
  {
    auto receiver = std::make_shared<const types::ReceiverConfig>(config.ReceiverConfig);
    base::MutexLock guard(settingsMu_);
    streamerConfig_ = config.StreamerConfig;
    receiverConfig_ = std::move(receiver);
    mode = triggerMode_;
  }
  types::DetectorConfig wanted = config.DetectorConfig;  // entries may be rewritten
  auto applied = camera_->Apply(wanted, mode);
  {
    // Also after a failure: a trigger mode word is taken before the camera is told.
    base::MutexLock guard(settingsMu_);
    triggerMode_ = mode;
    if (applied) {
      // The values as set, for a reopened camera; the trigger mode is kept apart.
      for (const auto& entry : wanted.Features) {
        if (entry.FeatureName == "TriggerMode") continue;
        std::erase_if(configured_.Features,
                      [&](const auto& f) { return f.FeatureName == entry.FeatureName; });
        configured_.Features.push_back(entry);
      }
    }
  }
  if (!applied) return base::Fail(base::Wrap(text::kNotApplied, applied.error()));
  if (options_.telemetry) options_.telemetry->FeaturesApplied(wanted);
  auto [features, err] = readBack(mode);
  if (err) return base::Fail(base::Wrap(text::kNoMetadata, *err));
  return {};
}

base::Result<void> Controller::Trigger() {
  base::SharedLock op(opLock_);
  {
    base::MutexLock state(stateMu_);
    if (state_.Value != StateKey::Running) {
      return base::Fail(base::Error(std::string(text::kTriggerBadState)));
    }
  }
  LOGF(text::kExecutingTriggers);
  const Settings s = settings();  // unchanged while running: Configure refuses
  current_->Trigger(s.triggerMode == TriggerMode::Internal ? s.streamerConfig.FrameCount : 1);
  return {};
}

base::Result<void> Controller::Arm() {
  if (!openCalled_) return base::Fail(base::Error(std::string(text::kNotInitialised)));
  base::ExclusiveLock op(opLock_);
  {
    base::MutexLock state(stateMu_);
    if (state_.Value == StateKey::Running) return base::Fail(base::Error(std::string(text::kAlreadyRunning)));
    if (state_.Value == StateKey::Error) return base::Fail(base::Error(std::string(text::kArmInError)));
  }
  if (auto ready = output_.Ready(); !ready) {
    return base::Fail(base::Wrap(text::kCouldNotArm, ready.error()));
  }
  // The previous acquisition has ended; its tasks are joined here.
  current_.reset();

  const Settings s = settings();
  output_.Begin();
  FrameStream stream(output_, compressor_, framePool_, s.streamerConfig.LZ4Compression,
                     s.receiverConfig, [this] { return settings().detectorConfig; },
                     options_.logFrames);
  const auto armFailed = [&](const base::Error& err) REQUIRES(opLock_) {
    {
      base::MutexLock state(stateMu_);
      updateState(StateKey::Error, err);
    }
    if (CleanUpWithoutTasks(*camera_, output_)) captureMayRun_ = true;
    return base::Fail(err);
  };
  framePool_.Reserve(options_.reservedFrameBlocks);
  if (auto r = camera_->AllocateBuffer(); !r) {
    LOGF(text::kAllocateFailed, r.error());
    return armFailed(r.error());
  }
  if (options_.telemetry) {
    // The preview's memory for the frames this allocation makes (binned ones
    // are smaller); the whole sensor's where the camera did not say.
    const size_t pixels = camera_->FrameGeometry().Pixels();
    options_.telemetry->preview.Reserve(pixels > 0 ? pixels : kSensorPixels);
  }
  LOGF(text::kStarting, s.streamerConfig.FrameCount, String(s.triggerMode));
  if (auto r = camera_->StartCapture(s.triggerMode); !r) {
    LOGF(text::kStartFailed, r.error());
    return armFailed(r.error());
  }
  {
    // RUNNING is recorded before a task of the new acquisition can record its end.
    base::MutexLock state(stateMu_);
    if (options_.telemetry)
      options_.telemetry->history.Started({std::string(String(s.triggerMode)), s.streamerConfig.LZ4Compression,
                                           s.streamerConfig.FrameCount});
    current_ = std::make_unique<Acquisition>(
        *camera_, std::move(stream),
        AcquisitionSettings{s.triggerMode, s.streamerConfig.FrameCount, options_.retriggerAfter,
                            options_.logFrames, options_.stopGrace},
        static_cast<StateRecorder&>(*this), frameAllocator_);
    updateState(StateKey::Running, std::nullopt);
  }
  if (options_.telemetry) options_.telemetry->counters.acquisitions.fetch_add(1, std::memory_order_relaxed);
  if (s.triggerMode == TriggerMode::Internal) {
    LOGF(text::kExecutingTriggers);
    current_->Trigger(s.streamerConfig.FrameCount);
  }
  return {};
}

base::Result<void> Controller::Stop() {
  base::ExclusiveLock op(opLock_);
  StateKey was;
  {
    base::MutexLock state(stateMu_);
    was = state_.Value;
  }
  if (was == StateKey::Idle) return {};
  if (was == StateKey::Error) {
    // A failing task records ERROR before it cleans up: the answer waits
    // for the clean-up, as it does after a stop.
    if (current_) (void)current_->Stop();
    return base::Fail(base::Error(std::string(text::kStopInError)));
  }
  // RUNNING: there is an acquisition. Its tasks are joined, without stateMu_
  // held, before the state is recorded.
  switch (current_->Stop()) {
    case End::Failed:
      return base::Fail(base::Error(std::string(text::kStopInError)));
    case End::Stopped: {
      base::MutexLock state(stateMu_);
      updateState(StateKey::Idle, std::nullopt);
      return {};
    }
    case End::Completed:  // IDLE recorded by the task that streamed the last frame
    case End::None:
      break;
  }
  return {};
}

base::Result<void> Controller::Reset() {
  base::ExclusiveLock op(opLock_);
  StateKey was;
  {
    base::MutexLock state(stateMu_);
    was = state_.Value;
  }
  switch (was) {
    case StateKey::Idle:
      return {};
    case StateKey::Error: {
      // A failing task records ERROR before it cleans up: IDLE comes after
      // the clean-up, so the next Configure or Arm finds the camera stopped.
      if (current_) {
        (void)current_->Stop();
        if (current_->CaptureNotStopped()) captureMayRun_ = true;
        current_.reset();
      }
      if (captureMayRun_ || settingsLost_) {
        if (auto r = restoreCamera(); !r) {
          base::MutexLock state(stateMu_);
          updateState(StateKey::Error, r.error());
          return base::Fail(r.error());
        }
      }
      base::MutexLock state(stateMu_);
      updateState(StateKey::Idle, std::nullopt);
      return {};
    }
    case StateKey::Running:
      break;
  }
  return base::Fail(base::Error(std::string(text::kResetRunning)));
}

base::Result<void> Controller::restoreCamera() {
  // The configured settings, then the controller's trigger mode: what a
  // reopened camera has forgotten.
  TriggerMode mode;
  types::DetectorConfig wanted;
  {
    base::MutexLock guard(settingsMu_);
    mode = triggerMode_;
    wanted = configured_;
  }
  wanted.Features.push_back({"TriggerMode", std::string(String(mode))});
  bool reapplied = false;
  if (captureMayRun_) {
    bool reopen = true;
    if (!camera_->IsOpen()) {
      // A stop closed it to end a frame wait.
      LOGF(text::kReopeningClosed);
    } else {
      LOGF(text::kStoppingAgain);
      auto stopped = camera_->StopCapture();
      if (stopped) {
        if (auto r = camera_->ReleaseBuffer(); !r) LOGF(text::kReleaseFailed, r.error());
        reopen = false;
      } else {
        // The camera refuses to stop: closing it ends its capture.
        LOGF(text::kReopening, stopped.error());
      }
    }
    if (reopen) {
      // It comes back as Open leaves it (the same camera), and is given the
      // settings before any read can see it.
      settingsLost_ = true;
      if (auto r = camera_->Reopen(wanted, mode); !r) {
        // Still closed, or open without its settings: the next Reset goes on from there.
        if (camera_->IsOpen()) {
          captureMayRun_ = false;
          (void)readBack(mode);
        }
        return base::Fail(base::Wrap(text::kNotReopened, r.error()));
      }
      reapplied = true;
    }
    captureMayRun_ = false;
  }
  if (!settingsLost_) return {};
  if (!reapplied) {
    // An earlier Reset reopened the camera but could not apply them.
    if (auto r = camera_->Apply(wanted, mode); !r) {
      (void)readBack(mode);
      return base::Fail(base::Wrap(text::kNotReopened, r.error()));
    }
  }
  std::string names;
  for (const auto& entry : wanted.Features) {
    names += (names.empty() ? "" : ", ") + entry.FeatureName;
  }
  LOGF(text::kReapplied, names);
  settingsLost_ = false;
  auto [features, err] = readBack(mode);
  if (err) return base::Fail(base::Wrap(text::kNotReopened, *err));
  return {};
}

void Controller::updateState(StateKey key, std::optional<base::Error> err) {
  if (key != state_.Value) {
    if (err) {
      LOGF(text::kTransitionWithError, String(state_.Value), String(key), *err);
    } else {
      LOGF(text::kTransition, String(state_.Value), String(key));
    }
  }
  state_ = dhyana::State{key, std::move(err)};
  for (StateObserver* observer : observers_) observer->StateRecorded(state_);
}

base::Result<monitor::CameraReading> Controller::ReadCamera() {
  if (!openCalled_) return base::Fail(base::Error(std::string(text::kNotOpened)));
  auto status = camera_->ReadStatus();
  if (!status) return base::Fail(status.error());
  return monitor::CameraReading{status->temperature, status->bitDepth};
}

void Controller::RecordState(StateKey key, std::optional<base::Error> err) {
  base::MutexLock state(stateMu_);
  updateState(key, std::move(err));
}

}  // namespace dhyana
