// The tasks of an acquisition: the acquisition task, the frame-wait task and
// the trigger-sequence tasks, and the hand-offs between them.
#include "base/log.h"
#include "streamer/dhyana/controller.h"

namespace dhyana {

void Controller::requestStop(StopHandoff& stop, std::stop_source* cancelSends) {
  // A send that waits for a receiver that went away would never see the
  // request. Requested before chanMu_ is taken: the sender's callbacks run here.
  if (cancelSends) cancelSends->request_stop();
  std::unique_lock guard(chanMu_);
  if (stop.answered) return;
  ++stop.requests;
  chanCv_.notify_all();
  chanCv_.wait(guard, [&] { return stop.answered; });
}

void Controller::cleanUp(Acquisition& acq) {
  std::call_once(acq.cleanUpOnce, [&] {
    LOGF("cleaning up");
    if (dhyanaHandle_) {
      (void)dhyanaHandle_->StopCapture();
      (void)dhyanaHandle_->ReleaseBuffer();
    }
    (void)sendCloseMessage(acq);
    statsFrameCount_ = 0;
    std::lock_guard guard(chanMu_);
    if (stopChan_.get() == &acq) stopChan_.reset();
    if (stopTrig_ && stopTrig_->acquisition.get() == &acq) stopTrig_.reset();
  });
}

void Controller::endAcquisition(Acquisition& acq) {
  {
    std::lock_guard guard(chanMu_);
    acq.ended = true;
    chanCv_.notify_all();
  }
  cleanUp(acq);
  std::lock_guard guard(chanMu_);
  acq.stop.answered = true;
  chanCv_.notify_all();
}

void Controller::acquireData(std::shared_ptr<Acquisition> acq) {
  int64_t frameNumber = 1;
  std::jthread grabber;  // at most one frame wait at a time
  std::unique_lock guard(chanMu_);
  acq->started = true;
  chanCv_.notify_all();
  for (;;) {
    chanCv_.wait(guard, [&] {
      return acq->stop.requests > 0 || acq->frame || acq->grabFailed || !acq->grabInFlight;
    });
    if (acq->stop.requests > 0) {
      guard.unlock();
      LOGF("stopped by stopChan");
      endAcquisition(*acq);
      guard.lock();
      break;
    }
    if (acq->grabFailed) break;  // the frame-wait task records the error and cleans up
    if (acq->frame) {
      base::Buffer frame = std::move(*acq->frame);
      acq->frame.reset();
      acq->grabInFlight = false;
      guard.unlock();
      const bool goOn = handleFrame(*acq, std::move(frame), frameNumber);
      guard.lock();
      if (!goOn) break;
      ++frameNumber;
      continue;
    }
    acq->grabInFlight = true;
    guard.unlock();
    if (grabber.joinable()) grabber.join();  // it has handed its frame over
    grabber = std::jthread([this, acq] { grabFrame(acq); });
    guard.lock();
  }
  guard.unlock();
  // A frame wait still pending has been ended by cleanUp stopping the capture.
  if (grabber.joinable()) grabber.join();
  guard.lock();
  --runningTasks_;
  chanCv_.notify_all();
}

bool Controller::handleFrame(Acquisition& acq, base::Buffer frame, int64_t frameNumber) {
  if (auto ready = sender_.IsReady(); !ready) {
    LOGF("receiver disconnected: {}", ready.error());
    failAcquisition(acq, ready.error());
    return false;
  }
  if (acq.streamerConfig.LZ4Compression) {
    auto compressed = compress(frame);
    if (!compressed) {
      LOGF("error when compressing data: {}", compressed.error());
      failAcquisition(acq, compressed.error());
      return false;
    }
    frame = std::move(*compressed);
  }
  if (auto sent = sendMessage(acq, std::move(frame), frameNumber); !sent) {
    if (acq.cancelSends.stop_requested()) {
      // A stop request broke a send that waited for a receiver; the frame is lost.
      LOGF("stopped by stopChan");
      endAcquisition(acq);
      return false;
    }
    LOGF("error when sending message: {}", sent.error());
    failAcquisition(acq, sent.error());
    return false;
  }
  if (frameNumber == acq.streamerConfig.FrameCount) {
    LOGF("frame count ({}) reached, stopping", acq.streamerConfig.FrameCount);
    // A Stop arriving meanwhile waits for this clean-up, which needs no lock.
    endAcquisition(acq);
    updateStateSafe(acq, StateKey::Idle, std::nullopt);
    std::lock_guard guard(chanMu_);
    if (acq.signals) acq.signals->closed = true;
    chanCv_.notify_all();
    return false;
  }
  return true;
}

void Controller::failAcquisition(Acquisition& acq, const base::Error& err) {
  {
    // Leaving before taking the state lock: a Stop holding it must not wait here.
    std::lock_guard guard(chanMu_);
    acq.ended = true;
    acq.stop.answered = true;
    chanCv_.notify_all();
  }
  updateStateSafe(acq, StateKey::Error, err);
  cleanUp(acq);
}

void Controller::grabFrame(std::shared_ptr<Acquisition> acq) {
  LOGF("waiting for frame");
  auto frame = dhyanaHandle_->WaitForFrame(framePool_.Allocator());
  if (!frame) {
    // How a wait ends when the capture is stopped.
    if (frame.error().Is(dhyanasdk::Err_TUCAMRET_ABORT)) return;
    {
      std::lock_guard guard(chanMu_);
      if (acq->ended) return;  // a late failure after the end changes nothing
      acq->grabFailed = true;
      acq->ended = true;
      acq->stop.answered = true;
      chanCv_.notify_all();
    }
    LOGF("unexpected error when waiting for data: {}", frame.error());
    updateStateSafe(*acq, StateKey::Error, frame.error());
    cleanUp(*acq);
    return;
  }
  std::unique_lock guard(chanMu_);
  if (acq->signals) {
    // Capacity 0: waits until a trigger sequence takes the signal.
    SignalChannel& signals = *acq->signals;
    if (!acq->ended) {
      signals.offered = true;
      chanCv_.notify_all();
      chanCv_.wait(guard, [&] { return !signals.offered || acq->ended; });
    }
    if (acq->ended) {
      signals.offered = false;
      return;  // nobody takes the frame any more
    }
  }
  guard.unlock();
  LOGF("recieved a frame next trigger can be sent now");
  guard.lock();
  if (acq->ended) return;
  acq->frame = std::move(frame->Image);
  chanCv_.notify_all();
}

void Controller::startTriggerSequence(const std::shared_ptr<Acquisition>& acq, int64_t count) {
  // An acquisition without a frame limit may run any number of sequences:
  // each finished thread is joined here, or it would keep its stack mapped.
  joinFinishedTasks();
  std::lock_guard tasks(tasksMu_);
  auto finished = std::make_shared<bool>(false);
  std::shared_ptr<TriggerSequence> seq;
  {
    std::lock_guard guard(chanMu_);
    seq = std::make_shared<TriggerSequence>(acq, triggers_);
    // Stop reaches only the latest sequence.
    stopTrig_ = seq;
    ++runningTasks_;
  }
  triggerTasks_.push_back(TriggerTask{finished, std::jthread([this, seq, count, finished] {
                                        triggerSequence(seq, count);
                                        std::lock_guard guard(chanMu_);
                                        *finished = true;
                                        --runningTasks_;
                                        chanCv_.notify_all();
                                      })});
}

void Controller::triggerSequence(std::shared_ptr<TriggerSequence> seq, int64_t count) {
  Acquisition& acq = *seq->acquisition;
  SignalChannel* signals = seq->signals.get();
  LOGF("doing sequence of {} software trigger(s)", count);
  // Leaves the loop: Stop no longer waits for this sequence.
  const auto leave = [&] {
    seq->stop.answered = true;
    chanCv_.notify_all();
  };
  int64_t answered = 0;
  std::unique_lock guard(chanMu_);
  while (answered < count) {
    if (acq.ended) {
      leave();  // can no longer be answered
      return;
    }
    guard.unlock();
    auto fired = dhyanaHandle_->DoSoftwareTrigger();
    guard.lock();
    if (!fired) {
      leave();
      if (acq.ended) return;  // the capture was stopped under it
      guard.unlock();
      // The acquisition task cleans up and ends first.
      requestStop(acq.stop, &acq.cancelSends);
      LOGF("unexpected error when triggering for data: {}", fired.error());
      updateStateSafe(acq, StateKey::Error, fired.error());
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + options_.retriggerAfter;
    const bool ready = chanCv_.wait_until(guard, deadline, [&] {
      return seq->stop.requests > 0 || acq.ended ||
             (signals && (signals->offered || signals->closed));
    });
    if (!ready) continue;  // unanswered: fire the same trigger again
    if (seq->stop.requests > 0) {
      guard.unlock();
      LOGF("stopped by stopTrigChan");
      guard.lock();
      leave();
      return;
    }
    if (signals && signals->offered) {
      signals->offered = false;
      chanCv_.notify_all();
      ++answered;
    } else if (signals && signals->closed) {
      ++answered;
    }
    // else the acquisition ended: checked at the top
  }
  if (stopTrig_ == seq) stopTrig_.reset();
  leave();
  guard.unlock();
  LOGF("finished sequence of triggers");
}

}  // namespace dhyana
