#pragma once
// Heartbeat: the message that keeps a quiet stream alive.
#include "streamer/streamer/quorvel_message.h"

namespace streamer {

// Header {"time":<ns since the Unix epoch>,"type":"heartbeat","version":1}
// (compact, keys in this order) and a zero-length payload. Stateless.
class Heartbeat final : public QuorvelMessage {
 public:
  base::Result<MultiPartFrames> MultiPart() override;
};

}  // namespace streamer
