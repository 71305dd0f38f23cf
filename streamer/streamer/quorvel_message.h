#pragma once
// A stream message: two frames, a JSON header and a payload.
#include <string>

#include "base/buffer.h"
#include "base/error.h"

namespace streamer {

struct MultiPartFrames {
  std::string header;    // frame 1: the JSON header
  base::Buffer payload;  // frame 2: may be empty; handed to ZeroMQ without a copy
};

// Anything that renders itself as the two frames of a stream message.
// MultiPart may move the payload out of the message: call it once per send.
class QuorvelMessage {
 public:
  virtual ~QuorvelMessage() = default;
  virtual base::Result<MultiPartFrames> MultiPart() = 0;
};

}  // namespace streamer
