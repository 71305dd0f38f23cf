#pragma once
// Sender: how the detector controller emits messages. Implemented by
// StreamerZmq; tests use fakes.
#include "base/error.h"
#include "streamer/streamer/quorvel_message.h"

namespace streamer {

class Sender {
 public:
  virtual ~Sender() = default;
  // No error when exactly one receiver is connected.
  virtual base::Result<void> IsReady() = 0;
  // Delivers the message as two frames; consumes its payload.
  virtual base::Result<void> Send(QuorvelMessage& message) = 0;
};

}  // namespace streamer
