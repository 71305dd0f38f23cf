#include "streamer/dhyana/controller.h"

#include "base/log.h"

namespace dhyana {

namespace {
// One raw frame is 2048 x 2048 pixels of 16 bits; a block also holds the
// compression's output area (1.1 times the input), so raw and compressed
// payloads share one pool. Enough blocks stay for the frames ZeroMQ queues
// for a slow receiver while the next ones arrive, so steady streaming
// neither allocates nor page-faults.
constexpr size_t kFrameBytes = 2048 * 2048 * 2;
constexpr size_t kBlockBytes = kFrameBytes + kFrameBytes / 10 + 4096;
constexpr size_t kIdleFrameBlocks = 24;
}  // namespace

Controller::Controller(streamer::Sender& sender, ControllerOptions options)
    : sender_(sender),
      options_(options),
      framePool_(kBlockBytes, kIdleFrameBlocks),
      triggerMode_(dhyanasdk::SoftwareTrigger),
      detectorConfig_(std::make_shared<const types::DetectorConfig>()),
      receiverConfig_(std::make_shared<const types::ReceiverConfig>()) {}

Controller::~Controller() {
  // A running acquisition is stopped; one that failed is ending on its own.
  (void)Stop();
  std::unique_lock lock(stateLock_);
  waitForQuietTasks(lock);
  if (acquisitionTask_.joinable()) acquisitionTask_.join();
  joinFinishedTasks();
}

Controller::Settings Controller::settings() const {
  std::lock_guard guard(settingsMu_);
  return Settings{triggerMode_, streamerConfig_, detectorConfig_, receiverConfig_};
}

dhyanasdk::TriggerModes Controller::triggerMode() const {
  std::lock_guard guard(settingsMu_);
  return triggerMode_;
}

void Controller::setTriggerMode(const dhyanasdk::TriggerModes& mode) {
  std::lock_guard guard(settingsMu_);
  triggerMode_ = mode;
}

void Controller::storeDetectorConfig(types::DetectorConfig config) {
  auto whole = std::make_shared<const types::DetectorConfig>(std::move(config));
  std::lock_guard guard(settingsMu_);
  detectorConfig_ = std::move(whole);
}

base::Result<void> Controller::Open() {
  dhyanaHandle_ = options_.sdk ? std::make_unique<dhyanasdk::DhyanaSDK>(*options_.sdk)
                               : std::make_unique<dhyanasdk::DhyanaSDK>();
  if (!dhyanaHandle_->InitialiseLibrary()) {
    return base::Fail(base::Error("could not initialize dhyana library"));
  }
  if (auto count = dhyanaHandle_->DeviceCount(); !count) {
    return base::Fail(base::Wrap("could not get device count", count.error()));
  }
  if (auto r = dhyanaHandle_->Open(); !r) {
    return base::Fail(base::Wrap("could not open handle to Dhyana Camera", r.error()));
  }
  auto model = dhyanaHandle_->DeviceInfo();
  if (!model) return base::Fail(base::Wrap("could not get model of camera", model.error()));
  auto [features, err] = readConfiguration();
  storeDetectorConfig(std::move(features));
  if (err) return base::Fail(base::Wrap("could not read metadata", *err));
  LOGF("handle opened to device: {}", *model);
  return {};
}

std::pair<std::string, std::string> Controller::State() {
  std::shared_lock lock(stateLock_);
  return {std::string(String(state_.Value)), state_.Error ? state_.Error->Message() : ""};
}

base::Result<types::Config> Controller::Configuration() {
  if (!dhyanaHandle_) return base::Fail(base::Error("dhyana not opened"));
  auto [features, err] = readConfiguration();
  storeDetectorConfig(features);
  if (err) return base::Fail(base::Wrap("could not read metadata", *err));
  const Settings s = settings();
  return types::Config{s.streamerConfig, std::move(features), *s.receiverConfig};
}

base::Result<void> Controller::Configure(const types::Config& config) {
  if (!dhyanaHandle_) return base::Fail(base::Error("dhyana not opened"));
  std::unique_lock lock(stateLock_);
  if (state_.Value == StateKey::Running) {
    return base::Fail(base::Error("cannot configure while running"));
  }
  if (state_.Value == StateKey::Error) {
    return base::Fail(base::Error("cannot configure while in error"));
  }
  {
    auto receiver = std::make_shared<const types::ReceiverConfig>(config.ReceiverConfig);
    std::lock_guard guard(settingsMu_);
    streamerConfig_ = config.StreamerConfig;
    receiverConfig_ = std::move(receiver);
  }
  types::DetectorConfig wanted = config.DetectorConfig;  // entries may be rewritten
  if (auto r = updateConfiguration(wanted); !r) {
    return base::Fail(base::Wrap("could not apply configuration", r.error()));
  }
  auto [features, err] = readConfiguration();
  storeDetectorConfig(std::move(features));
  if (err) return base::Fail(base::Wrap("could not read metadata", *err));
  return {};
}

base::Result<void> Controller::Trigger() {
  std::shared_lock lock(stateLock_);
  if (state_.Value != StateKey::Running) {
    return base::Fail(base::Error("could not send trigger(s) because of bad state"));
  }
  LOGF("executing triggers");
  const auto& acq = current_;
  startTriggerSequence(acq, acq->triggerMode == dhyanasdk::InternalTrigger
                                ? acq->streamerConfig.FrameCount
                                : 1);
  return {};
}

base::Result<void> Controller::Arm() {
  if (!dhyanaHandle_) return base::Fail(base::Error("dhyana not initialised"));
  std::unique_lock lock(stateLock_);
  for (;;) {
    if (state_.Value == StateKey::Running) return base::Fail(base::Error("already running"));
    if (state_.Value == StateKey::Error) return base::Fail(base::Error("state is in error"));
    {
      std::lock_guard guard(chanMu_);
      if (runningTasks_ == 0) break;
    }
    // Tasks of the previous acquisition are still ending (one may need the
    // state lock for that): let them finish before the camera is touched.
    waitForQuietTasks(lock);
  }
  if (auto ready = sender_.IsReady(); !ready) {
    return base::Fail(base::Wrap("could not arm", ready.error()));
  }
  if (acquisitionTask_.joinable()) acquisitionTask_.join();
  joinFinishedTasks();

  statsFrameNumberReport_.emplace(Report::NewReport("frame"));
  statsTimestampReport_.emplace(Report::NewReport("times"));

  const Settings s = settings();
  auto acq = std::make_shared<Acquisition>();
  acq->triggerMode = s.triggerMode;
  acq->streamerConfig = s.streamerConfig;
  acq->receiverConfig = s.receiverConfig;
  {
    std::lock_guard guard(chanMu_);
    stopChan_ = acq;
    // In the external mode the frame-wait task sends no signals: the earlier
    // channel, if any, stays where it is.
    if (s.triggerMode != dhyanasdk::ExternalTrigger) {
      triggers_ = std::make_shared<SignalChannel>();
      acq->signals = triggers_;
    }
  }
  current_ = acq;

  if (auto r = dhyanaHandle_->AllocateBuffer(); !r) {
    LOGF("unexpected error when allocating buffer: {}", r.error());
    updateState(StateKey::Error, r.error());
    cleanUp(*acq);
    return base::Fail(r.error());
  }
  LOGF("starting acquisition of {} frames with trigger mode: {}", s.streamerConfig.FrameCount,
       s.triggerMode);
  if (auto r = dhyanaHandle_->StartCapture(s.triggerMode); !r) {
    LOGF("unexpected error when starting to capture: {}", r.error());
    updateState(StateKey::Error, r.error());
    cleanUp(*acq);
    return base::Fail(r.error());
  }

  {
    std::unique_lock guard(chanMu_);
    ++runningTasks_;
    acquisitionTask_ = std::jthread([this, acq] { acquireData(acq); });
    chanCv_.wait(guard, [&] { return acq->started; });
  }
  acq->live = true;
  updateState(StateKey::Running, std::nullopt);

  if (s.triggerMode == dhyanasdk::InternalTrigger) {
    LOGF("executing triggers");
    startTriggerSequence(acq, s.streamerConfig.FrameCount);
  }
  return {};
}

base::Result<void> Controller::Stop() {
  std::unique_lock lock(stateLock_);
  if (state_.Value == StateKey::Idle) return {};
  if (state_.Value == StateKey::Error) {
    return base::Fail(base::Error("in error state, must call Reset"));
  }
  std::shared_ptr<TriggerSequence> seq;
  std::shared_ptr<Acquisition> acq;
  {
    std::lock_guard guard(chanMu_);
    seq = stopTrig_;
  }
  if (seq) requestStop(seq->stop, nullptr);
  {
    std::lock_guard guard(chanMu_);
    acq = stopChan_;
  }
  if (acq) requestStop(acq->stop, &acq->cancelSends);
  if (current_) current_->live = false;
  updateState(StateKey::Idle, std::nullopt);
  return {};
}

base::Result<void> Controller::Reset() {
  std::unique_lock lock(stateLock_);
  switch (state_.Value) {
    case StateKey::Idle:
      return {};
    case StateKey::Error:
      updateState(StateKey::Idle, std::nullopt);
      return {};
    case StateKey::Running:
      break;
  }
  return base::Fail(base::Error("cannot Reset a non-existing error"));
}

void Controller::updateState(StateKey key, std::optional<base::Error> err) {
  if (key != state_.Value) {
    if (err) {
      LOGF("state transition: {} -> {} ({})", String(state_.Value), String(key), *err);
    } else {
      LOGF("state transition: {} -> {}", String(state_.Value), String(key));
    }
  }
  state_ = dhyana::State{key, std::move(err)};
}

void Controller::updateStateSafe(Acquisition& acq, StateKey key, std::optional<base::Error> err) {
  std::unique_lock lock(stateLock_);
  if (!acq.live) return;
  acq.live = key == StateKey::Running;
  updateState(key, std::move(err));
}

void Controller::waitForQuietTasks(std::unique_lock<std::shared_mutex>& lock) {
  lock.unlock();
  {
    std::unique_lock guard(chanMu_);
    chanCv_.wait(guard, [&] { return runningTasks_ == 0; });
  }
  lock.lock();
}

void Controller::joinFinishedTasks() {
  std::lock_guard tasks(tasksMu_);
  std::vector<TriggerTask> finished;
  {
    std::lock_guard guard(chanMu_);
    for (auto it = triggerTasks_.begin(); it != triggerTasks_.end();) {
      if (*it->finished) {
        finished.push_back(std::move(*it));
        it = triggerTasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Each has only its last statement left; joined outside chanMu_.
  finished.clear();
}

}  // namespace dhyana
