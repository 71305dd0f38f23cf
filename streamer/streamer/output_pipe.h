#pragma once
// OutputPipe: the streamer as the heartbeat task sees it.
#include <chrono>

#include "streamer/streamer/sender.h"

namespace streamer {

class OutputPipe : public Sender {
 public:
  // Time since the last completed Send; the largest duration before the first.
  virtual std::chrono::nanoseconds TimeSinceLastSend() = 0;
};

}  // namespace streamer
