#pragma once
// Receivers: which connections of the data socket count as receivers,
// worked out from the socket's monitor events. A connection counts once its
// own ZeroMQ handshake has succeeded and until it is gone; one that never
// completes the handshake (a port scan, a client of another protocol, a
// peer that stalls after its greeting) never counts, however long it
// stays, and never takes the count of a receiver that did shake hands.
//
// libzmq names the connection (its descriptor) in the accepted and
// disconnected events, but not in the handshake event. That one goes to the
// connection still shaking hands whose kernel has received a greeting and
// at least a whole READY command (a silent peer, or one that sent only its
// greeting, cannot have shaken hands), the one that received data last
// first, then the oldest. And a connection that leaves right after a failed
// handshake (libzmq reports the failure, then the disconnection) never shook
// hands: if it was counted, its count goes to another one still shaking.
//
// Threads: used by one thread, the streamer's monitor task.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace streamer {

class Receivers {
 public:
  // What the kernel tells of one connection of the data socket.
  struct Traffic {
    uint64_t bytesReceived = 0;
    uint32_t msSinceData = 0;  // since the last data came in
  };
  // The connection with this descriptor; none when it is already gone.
  using Probe = std::function<std::optional<Traffic>(int fd)>;
  explicit Receivers(Probe probe);

  // Applies one monitor event (number and value); returns how the count of
  // receivers changed: -1, 0 or +1.
  int OnEvent(uint16_t event, int32_t value);

 private:
  struct Connection {
    int fd;
    bool shaken;  // counted as a receiver
  };
  using Iterator = std::vector<Connection>::iterator;
  // The connection a handshake event belongs to; end() when none is shaking.
  Iterator shakingHands();

  Probe probe_;
  std::vector<Connection> connections_;  // accepted, not yet gone; oldest first
  bool handshakeFailed_ = false;         // the last event was a failed handshake
};

}  // namespace streamer
