#pragma once
// Sender: how stream messages are emitted (by ZmqFrameOutput for an
// acquisition, by the heartbeat). Implemented by StreamerZmq; tests use fakes.
#include <cstdint>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "streamer/streamer/quorvel_message.h"
#include "streamer/streamer/texts.h"

namespace streamer {

// Attached (as the cause) to every IsReady error, and so to the Send error
// it becomes: the receiver count was not 1. Compare with Error::Is.
inline const base::Error& ErrNotReady() {
  static const base::Error err{std::string(text::kNotReady)};
  return err;
}

class Sender {
 public:
  virtual ~Sender() = default;
  // No error when exactly one receiver is connected; otherwise an error
  // that wraps ErrNotReady().
  virtual base::Result<void> IsReady() = 0;
  // Delivers the message as two frames; consumes its payload.
  virtual base::Result<void> Send(QuorvelMessage& message) = 0;
  // Send for a caller that may have to abandon the message: while the send
  // has to wait for a receiver that is gone (not exactly one connected), a
  // stop requested on cancel ends the wait with an error and the message is
  // not delivered. A send that needs no wait, or waits on a receiver that is
  // still connected (back-pressure), is unaffected. This default
  // cannot be interrupted; implementations that can block override it.
  virtual base::Result<void> SendCancellable(QuorvelMessage& message, std::stop_token cancel) {
    (void)cancel;
    return Send(message);
  }
  // How many times a counted receiver has gone away so far; never goes down.
  // A change between two frames means that what was queued for the receiver
  // that left may be lost, even when another one is there again. This
  // default sees no receivers come and go.
  virtual uint64_t ReceiverLosses() { return 0; }
};

}  // namespace streamer
