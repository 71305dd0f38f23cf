#include "streamer/streamer/receivers.h"

#include <zmq.h>

#include <algorithm>
#include <utility>

namespace streamer {

namespace {
// A handshake of the current protocol starts with a 64-byte greeting.
constexpr uint64_t kGreetingBytes = 64;
}  // namespace

Receivers::Receivers(BytesReceived bytesReceived) : bytesReceived_(std::move(bytesReceived)) {}

int Receivers::OnEvent(uint16_t event, int32_t value) {
  switch (event) {
    case ZMQ_EVENT_ACCEPTED:
      connections_.push_back({value, false});
      return 0;
    case ZMQ_EVENT_HANDSHAKE_SUCCEEDED: {
      auto shaking = [](const Connection& c) { return !c.shaken; };
      auto it = std::find_if(connections_.begin(), connections_.end(), [&](const Connection& c) {
        return shaking(c) && bytesReceived_(c.fd) >= kGreetingBytes;
      });
      if (it == connections_.end()) {
        it = std::find_if(connections_.begin(), connections_.end(), shaking);
      }
      if (it == connections_.end()) {
        // A handshake of a connection whose acceptance was not seen: counted
        // all the same, and uncounted by the next unknown disconnection.
        connections_.push_back({-1, true});
      } else {
        it->shaken = true;
      }
      return +1;
    }
    case ZMQ_EVENT_DISCONNECTED: {
      auto it = std::find_if(connections_.begin(), connections_.end(),
                             [&](const Connection& c) { return c.fd == value; });
      if (it == connections_.end()) {
        it = std::find_if(connections_.begin(), connections_.end(),
                          [](const Connection& c) { return c.fd == -1; });
        if (it == connections_.end()) return 0;
      }
      const bool shaken = it->shaken;
      connections_.erase(it);
      return shaken ? -1 : 0;
    }
    default:
      return 0;
  }
}

}  // namespace streamer
