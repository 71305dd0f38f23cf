#include "streamer/dhyana/acquisition.h"

#include <pthread.h>

#include <utility>

#include "base/frame_thread.h"
#include "base/log.h"
#include "streamer/dhyana/texts.h"

namespace dhyana {

namespace {

std::optional<base::Error> stopCaptureLogged(Camera& camera) {
  auto r = camera.StopCapture();
  if (r) return std::nullopt;
  LOGF(text::kStopCaptureFailed, r.error());
  return r.error();
}

// A cancel for the close message: the stop's own when a stop ended the
// acquisition (one grace period for the frame in flight and the close
// message), else one requested now. Either way the send waits for a
// receiver that is connected but takes nothing no longer than the
// output's grace period, and not at all for one that is gone: no end of an
// acquisition, and no failed Arm under the operations' lock, can hang on a
// frozen receiver.
std::stop_token closeCancel(std::stop_token stop) {
  if (stop.stop_requested()) return stop;
  std::stop_source now;
  now.request_stop();
  return now.get_token();  // keeps the stop state alive without its source
}

// The clean-up after the capture was stopped. Failures are logged; clean-up
// always completes. False when the close message was not delivered.
// A camera closed to end a frame wait has no buffer left to release.
bool releaseAndClose(Camera& camera, streamer::FrameOutput& output,
                     std::stop_token stop, bool release = true) {
  if (release) {
    if (auto r = camera.ReleaseBuffer(); !r) LOGF(text::kReleaseFailed, r.error());
  }
  if (auto r = output.Close(closeCancel(std::move(stop))); !r) {
    LOGF(text::kCloseFailed, r.error());
    return false;
  }
  return true;
}

}  // namespace

std::optional<base::Error> CleanUpWithoutTasks(Camera& camera,
                                               streamer::FrameOutput& output) {
  LOGF(text::kCleaningUp);
  auto notStopped = stopCaptureLogged(camera);
  (void)releaseAndClose(camera, output, {});
  return notStopped;
}

Acquisition::Acquisition(Camera& camera, FrameStream stream,
                         AcquisitionSettings settings, StateRecorder& recorder,
                         FrameAllocator allocate)
    : camera_(camera),
      stream_(std::move(stream)),
      settings_(std::move(settings)),
      signals_(settings_.triggerMode != TriggerMode::External),
      recorder_(recorder),
      allocate_(std::move(allocate)),
      frames_([this] {
        (void)base::BecomeFrameThread("frames");
        frameLoop(frameStop_.get_token());
      }),
      triggers_([this] {
        (void)pthread_setname_np(pthread_self(), "triggers");
        triggerLoop(triggerStop_.get_token());
      }) {}

Acquisition::~Acquisition() { (void)Stop(); }

bool Acquisition::claim(End end) {
  End none = End::None;
  return end_.compare_exchange_strong(none, end);
}

End Acquisition::Stop() {
  claim(End::Stopped);
  // The trigger sequence first, then the frame task, which cleans up.
  triggerStop_.request_stop();
  if (triggers_.joinable()) triggers_.join();
  frameStop_.request_stop();
  if (frames_.joinable()) frames_.join();
  return end_.load();
}

void Acquisition::Trigger(int64_t count) {
  LOGF(text::kSequence, count);
  base::MutexLock lock(mu_);
  queued_.push_back(count);
  cv_.NotifyAll();
}

// ---- the frame task ------------------------------------------------------------------

void Acquisition::frameLoop(std::stop_token stop) {
  // A stop reaches a pending frame wait by stopping the capture, which ends
  // the wait with the abort result.
  std::stop_callback endWait(stop, [this] { stopCapture(); });
  for (int64_t number = 1;; ++number) {
    if (settings_.logFrames) LOGF(text::kWaitingForFrame);
    // A compressed frame is read once, straight out of the camera's buffer,
    // which stays valid until the next wait; a raw one is copied out once
    // and handed to ZeroMQ as it is.
    {
      // A stop that comes now finds inWait_ set, or this task sees the stop
      // first and waits no more: no wait begins after a stop's last look.
      base::MutexLock lock(mu_);
      if (stop.stop_requested()) {
        lock.Unlock();
        return stopped(stop);
      }
      inWait_ = true;
    }
    auto frame =
        stream_.Compresses() ? camera_.WaitForFrameInPlace() : camera_.WaitForFrame(allocate_);
    {
      base::MutexLock lock(mu_);
      inWait_ = false;
      if (stop.stop_requested()) cv_.NotifyAll();  // a stop may wait for the wait's end
    }
    if (stop.stop_requested()) return stopped(stop);  // whatever the wait returned
    if (!frame) {
      // The abort result ends a wait that a stop asked for, and that case
      // has been taken above (a stop is requested before its callback stops
      // the capture). Without a stop it is a failure like any other: the
      // camera ended the capture on its own.
      LOGF(text::kWaitFailed, frame.error());
      return failed(frame.error(), stop);
    }
    if (signals_ && !handOverSignal(stop)) return stopped(stop);
    if (settings_.logFrames) LOGF(text::kReceivedFrame);

    arrived(*frame, number);
    if (auto ready = stream_.Ready(); !ready) {
      LOGF(text::kReceiverDisconnected, ready.error());
      return failed(ready.error(), stop);
    }
    base::Buffer payload = std::move(frame->image);
    if (stream_.Compresses()) {
      auto compressed = stream_.Compress(frame->Bytes(), frame->geometry.bytesPerPixel);
      if (!compressed) {
        LOGF(text::kCompressFailed, compressed.error());
        return failed(compressed.error(), stop);
      }
      payload = std::move(*compressed);
    }
    if (auto sent = stream_.SendFrame(std::move(payload), frame->geometry, number, stop); !sent) {
      // A stop broke a send that waited for a receiver that went away.
      if (stop.stop_requested()) return stopped(stop);
      LOGF(text::kSendFailed, sent.error());
      return failed(sent.error(), stop);
    }
    ++framesSent_;
    if (number == settings_.frameCount) {
      LOGF(text::kFrameCountReached, settings_.frameCount);
      return completed(stop);
    }
  }
}

void Acquisition::stopped(std::stop_token stop) {
  LOGF(text::kStoppedByStopChan);
  (void)cleanUp(stop);
}

void Acquisition::failed(const base::Error& err, std::stop_token stop) {
  if (claim(End::Failed)) {
    recorder_.RecordState(StateKey::Error, err);
    (void)cleanUp(stop);
    return;
  }
  // The acquisition was ended first by a stop or by the trigger task, which
  // asks this task to stop next.
  {
    base::MutexLock lock(mu_);
    cv_.Wait(mu_, stop, [] { return false; });
  }
  stopped(stop);
}

void Acquisition::completed(std::stop_token stop) {
  const bool claimed = claim(End::Completed);
  const bool failedAtEnd = cleanUp(stop);
  if (claimed && !failedAtEnd) recorder_.RecordState(StateKey::Idle, std::nullopt);
}

bool Acquisition::handOverSignal(std::stop_token stop) {
  base::MutexLock lock(mu_);
  offered_ = true;
  cv_.NotifyAll();
  const bool taken = cv_.Wait(mu_, stop, [&]() REQUIRES(mu_) { return !offered_; });
  offered_ = false;
  return taken;
}

void Acquisition::stopCapture() {
  std::call_once(captureStopped_, [this] {
    if (auto err = stopCaptureLogged(camera_)) {
      {
        base::MutexLock lock(mu_);
        captureNotStopped_ = std::move(err);
      }
      endWaitByClosing();
    }
  });
}

void Acquisition::endWaitByClosing() {
  {
    // The frame task itself (its clean-up) is never in a wait here; a stop's
    // callback may find it in one, which a camera that goes on capturing
    // ends with its next frame.
    base::MutexLock lock(mu_);
    if (cv_.WaitFor(mu_, settings_.stopGrace, [&]() REQUIRES(mu_) { return !inWait_; })) return;
  }
  LOGF(text::kClosingToEndWait, settings_.stopGrace.count());
  if (auto r = camera_.Close(); !r) {
    LOGF(text::kCameraCloseFailed, r.error());
    return;
  }
  base::MutexLock lock(mu_);
  cameraClosed_ = true;
}

std::optional<base::Error> Acquisition::CaptureNotStopped() {
  base::MutexLock lock(mu_);
  return captureNotStopped_;
}

bool Acquisition::failAtEnd() {
  return end_.exchange(End::Failed) != End::Failed;  // else the first failure's error stands
}

void Acquisition::arrived(const CameraFrame& frame, int64_t number) {
  stream_.Output().Arrived({
      .number = number,
      .cameraIndex = frame.index,
      .cameraFramesLost = lost_.Next(frame.index),
      .edge = number == 1 || number == settings_.frameCount,
      .width = frame.geometry.width,
      .height = frame.geometry.height,
      .bytesPerPixel = frame.geometry.bytesPerPixel,
      .pixels = frame.Bytes(),
  });
}

bool Acquisition::cleanUp(std::stop_token stop) {
  LOGF(text::kCleaningUp);
  stopCapture();
  // A receiver that went away since Arm, also after the last frame, may
  // have lost what was queued for it. One that leaves once the close
  // message is on its way most likely has it: only a close message that
  // could not be delivered makes its leaving count.
  auto lost = stream_.Output().ReceiverLost();
  bool closed;
  {
    base::MutexLock lock(mu_);
    closed = cameraClosed_;
  }
  if (!releaseAndClose(camera_, stream_.Output(), std::move(stop), !closed) && !lost)
    lost = stream_.Output().ReceiverLost();
  LOGF(text::kAcquisitionEnded, framesSent_, lost_.Lost());
  // What only the end can tell makes any end a failure: a camera that goes
  // on capturing (Reset stops it), or a lost receiver.
  auto notStopped = CaptureNotStopped();
  const bool failedAtEnd = (notStopped || lost) && failAtEnd();
  if (failedAtEnd) {
    if (!notStopped) LOGF(text::kReceiverDisconnected, *lost);
    recorder_.RecordState(StateKey::Error, notStopped ? *notStopped : *lost);
  }
  base::MutexLock lock(mu_);
  cleanedUp_ = true;
  closed_ = true;  // the frame task leaves next: no signal will come
  cv_.NotifyAll();
  return failedAtEnd;
}

// ---- the trigger task ----------------------------------------------------------------

void Acquisition::triggerLoop(std::stop_token stop) {
  base::MutexLock lock(mu_);
  for (;;) {
    cv_.Wait(mu_, stop, [&]() REQUIRES(mu_) { return !queued_.empty() || closed_; });
    if (stop.stop_requested() || closed_) return;
    const int64_t count = queued_.front();
    queued_.pop_front();
    if (!runSequence(stop, count)) return;
    lock.Unlock();
    LOGF(text::kSequenceFinished);
    lock.Lock();
  }
}

bool Acquisition::runSequence(std::stop_token stop, int64_t count) {
  for (int64_t answered = 0; answered < count;) {
    mu_.Unlock();
    auto fired = camera_.FireTrigger();
    if (!fired) {
      triggerFailed(fired.error());
      mu_.Lock();
      return false;
    }
    mu_.Lock();
    if (!signals_) {
      // No frame-received signals in the external mode: a fired trigger
      // counts as answered.
      ++answered;
      continue;
    }
    // Unanswered after retriggerAfter: the same trigger is fired again.
    cv_.WaitUntil(mu_, stop, std::chrono::steady_clock::now() + settings_.retriggerAfter,
                  [&]() REQUIRES(mu_) { return offered_ || closed_; });
    if (stop.stop_requested()) {
      if (end_.load() == End::Stopped) {
        mu_.Unlock();
        LOGF(text::kStoppedByStopTrigChan);
        mu_.Lock();
      }
      return false;
    }
    if (closed_) return false;  // the acquisition has ended: nothing can answer
    if (offered_) {
      offered_ = false;
      cv_.NotifyAll();
      ++answered;
    }
  }
  return true;
}

void Acquisition::triggerFailed(const base::Error& err) {
  // Losing the claim: the acquisition is ending already, and a trigger into
  // a stopped capture is expected to fail.
  if (!claim(End::Failed)) return;
  // The frame task cleans up and ends first; then the error is recorded.
  frameStop_.request_stop();
  {
    base::MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return cleanedUp_; });
  }
  LOGF(text::kTriggerFailed, err);
  recorder_.RecordState(StateKey::Error, err);
}

}  // namespace dhyana
