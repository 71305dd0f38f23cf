#include "streamer/streamer/receivers.h"

#include <zmq.h>

#include <algorithm>
#include <utility>

namespace streamer {

namespace {
// A handshake of the current protocol starts with a 64-byte greeting; the
// smallest READY command that may follow is 8 bytes (a short command of
// its name alone).
constexpr uint64_t kGreetingBytes = 64;
constexpr uint64_t kSmallestReadyBytes = 8;

bool handshakeFailure(uint16_t event) {
  return event == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL ||
         event == ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL || event == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;
}
}  // namespace

Receivers::Receivers(Probe probe) : probe_(std::move(probe)) {}

Receivers::Iterator Receivers::shakingHands() {
  auto best = connections_.end();
  std::optional<uint32_t> bestQuiet;
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->shaken) continue;
    const auto traffic = probe_(it->fd);
    if (!traffic || traffic->bytesReceived < kGreetingBytes + kSmallestReadyBytes) continue;
    if (!bestQuiet || traffic->msSinceData < *bestQuiet) {
      best = it;
      bestQuiet = traffic->msSinceData;
    }
  }
  if (best != connections_.end()) return best;
  // No kernel figures (the connections are gone already): the oldest.
  return std::find_if(connections_.begin(), connections_.end(), [&](const Connection& c) {
    return !c.shaken && !probe_(c.fd);
  });
}

int Receivers::OnEvent(uint16_t event, int32_t value) {
  const bool afterFailedHandshake = std::exchange(handshakeFailed_, handshakeFailure(event));
  switch (event) {
    case ZMQ_EVENT_ACCEPTED:
      connections_.push_back({value, false});
      return 0;
    case ZMQ_EVENT_HANDSHAKE_SUCCEEDED: {
      auto it = shakingHands();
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
      if (!shaken) return 0;
      if (afterFailedHandshake) {
        // Counted for a handshake that was another connection's.
        if (auto other = shakingHands(); other != connections_.end()) {
          other->shaken = true;
          return 0;
        }
      }
      return -1;
    }
    default:
      return 0;
  }
}

}  // namespace streamer
