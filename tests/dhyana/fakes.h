#pragma once
// A Sender that records what ZmqFrameOutput sends, for the tests of the
// controller over the Dhyana camera. The scripted SDK under that camera is
// tests/dhyanasdk/scripted_sdk.h; tests that need no SDK use fake_camera.h.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "streamer/streamer/frame_message.h"
#include "streamer/streamer/sender.h"

namespace dhyanatest {

struct Sent {
  std::string header;
  std::vector<std::byte> payload;
};

class FakeSender final : public streamer::Sender {
 public:
  base::Result<void> IsReady() override EXCLUDES(mu_);
  base::Result<void> Send(streamer::QuorvelMessage& message) override EXCLUDES(mu_);
  base::Result<void> SendCancellable(streamer::QuorvelMessage& message,
                                     std::stop_token cancel) override EXCLUDES(mu_);

  // Waits until n messages were sent; false at the deadline.
  bool WaitForSent(size_t n, std::chrono::seconds timeout = std::chrono::seconds(10)) EXCLUDES(mu_);
  bool WaitForBlocked(std::chrono::seconds timeout = std::chrono::seconds(10)) EXCLUDES(mu_);
  std::vector<Sent> Messages() EXCLUDES(mu_);
  int Attempts() EXCLUDES(mu_);
  int CloseAttempts() EXCLUDES(mu_);  // close messages handed to a send, delivered or not

  void SetNotReady(std::optional<base::Error> err) EXCLUDES(mu_);
  void FailSendsFrom(int attempt) EXCLUDES(mu_);  // from this attempt on (1-based), sends fail
  void BlockSends(bool block) EXCLUDES(mu_);      // sends wait until cancelled (receiver gone mid-send)
  // A counted receiver goes away: now, or while the next close message waits
  // (which is then not delivered).
  void LoseReceiver() EXCLUDES(mu_);
  void LoseReceiverAtClose() EXCLUDES(mu_);
  uint64_t ReceiverLosses() override EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<Sent> sent_ GUARDED_BY(mu_);
  int attempts_ GUARDED_BY(mu_) = 0;
  int closeAttempts_ GUARDED_BY(mu_) = 0;
  std::optional<base::Error> notReady_ GUARDED_BY(mu_);
  int failFrom_ GUARDED_BY(mu_) = 0;
  bool block_ GUARDED_BY(mu_) = false;
  bool blocked_ GUARDED_BY(mu_) = false;
  uint64_t losses_ GUARDED_BY(mu_) = 0;
  bool loseAtClose_ GUARDED_BY(mu_) = false;
};

}  // namespace dhyanatest
