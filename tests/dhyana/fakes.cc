/*
 * Scripts a receiver in memory instead of sending anything. A send passes its checks in a fixed
 * order: loss at close, not ready, scripted failure, blocking; only a message that gets through
 * them is encoded and recorded. Tests change the script and read the counters while a send may be
 * waiting, so mu_ guards this state and cv_ signals both progress and release.
 */
#include "fakes.h"

#include <utility>

#include "streamer/streamer/frame_message.h"

namespace dhyanatest {

base::Result<void> FakeSender::IsReady() {
  base::MutexLock g(mu_);
  if (notReady_) return base::Fail(*notReady_);
  return {};
}

base::Result<void> FakeSender::Send(streamer::QuorvelMessage& message) {
  return SendCancellable(message, {});
}

base::Result<void> FakeSender::SendCancellable(streamer::QuorvelMessage& message,
                                               std::stop_token cancel) {
  // Registered before mu_ is taken: it runs at once when stop was already requested.
  std::stop_callback wake(cancel, [this] {
    // Taking mu_ keeps the notify from falling between the waiter's test of the stop state and its
    // sleep, which would leave the send blocked.
    base::MutexLock w(mu_);
    cv_.NotifyAll();
  });
  const auto* msg = dynamic_cast<const streamer::FrameMessage*>(&message);
  // Declared after wake, so mu_ is released before wake's destructor waits for a callback that may
  // itself want it.
  base::MutexLock g(mu_);
  ++attempts_;
  if (msg != nullptr && msg->Meta.FrameNumber == 0) {
    ++closeAttempts_;
    // Works once: the exchange clears the flag, so a later close message goes through.
    if (std::exchange(loseAtClose_, false)) {
      ++losses_;
      return base::Fail(base::Error("send cancelled"));
    }
  }
  cv_.NotifyAll();
  if (notReady_) {
    return base::Fail(base::Wrap("zmq socket cannot deliver message", *notReady_));
  }
  // Refused sends count too: with failFrom_ 3, attempts 1 and 2 pass this check and 3 onwards
  // fail; 0 turns it off.
  if (failFrom_ > 0 && attempts_ >= failFrom_) {
    return base::Fail(base::Error("Resource temporarily unavailable"));
  }
  if (block_) {
    blocked_ = true;
    cv_.NotifyAll();
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return cancel.stop_requested() || !block_; });
    blocked_ = false;
    if (cancel.stop_requested()) return base::Fail(base::Error("send cancelled"));
  }
  // The message is encoded and its payload copied without mu_, so other threads are not held up
  // meanwhile.
  g.Unlock();
  auto frames = message.MultiPart();
  if (!frames) return base::Fail(frames.error());
  Sent s{frames->header, {frames->payload.span().begin(), frames->payload.span().end()}};
  g.Lock();
  sent_.push_back(std::move(s));
  cv_.NotifyAll();
  return {};
}

bool FakeSender::WaitForSent(size_t n, std::chrono::seconds timeout) {
  base::MutexLock g(mu_);
  return cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return sent_.size() >= n; });
}

bool FakeSender::WaitForBlocked(std::chrono::seconds timeout) {
  base::MutexLock g(mu_);
  return cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return blocked_; });
}

std::vector<Sent> FakeSender::Messages() {
  base::MutexLock g(mu_);
  return sent_;
}

int FakeSender::Attempts() {
  base::MutexLock g(mu_);
  return attempts_;
}

int FakeSender::CloseAttempts() {
  base::MutexLock g(mu_);
  return closeAttempts_;
}

void FakeSender::SetNotReady(std::optional<base::Error> err) {
  base::MutexLock g(mu_);
  notReady_ = std::move(err);
}

void FakeSender::FailSendsFrom(int attempt) {
  base::MutexLock g(mu_);
  failFrom_ = attempt;
}

void FakeSender::LoseReceiver() {
  base::MutexLock g(mu_);
  ++losses_;
}

void FakeSender::LoseReceiverAtClose() {
  base::MutexLock g(mu_);
  loseAtClose_ = true;
}

uint64_t FakeSender::ReceiverLosses() {
  base::MutexLock g(mu_);
  return losses_;
}

void FakeSender::BlockSends(bool block) {
  base::MutexLock g(mu_);
  block_ = block;
  cv_.NotifyAll();
}

}  // namespace dhyanatest
