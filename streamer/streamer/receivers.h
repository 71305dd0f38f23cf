#pragma once
// Receivers: which connections of the data socket count as receivers,
// worked out from the socket's monitor events. A connection counts once its
// ZeroMQ handshake has succeeded and until it is gone; one that never
// completes the handshake (a port scan, a client of another protocol) never
// counts, however long it stays.
//
// libzmq names the connection (its descriptor) in the accepted and
// disconnected events, but not in the handshake event. That one goes to a
// connection still shaking hands that has received at least a greeting (a
// silent or garbling peer cannot have shaken hands), the oldest first.
//
// Threads: used by one thread, the streamer's monitor task.
#include <cstdint>
#include <functional>
#include <vector>

namespace streamer {

class Receivers {
 public:
  // Bytes the connection with this descriptor has received so far.
  using BytesReceived = std::function<uint64_t(int fd)>;
  explicit Receivers(BytesReceived bytesReceived);

  // Applies one monitor event (number and value); returns how the count of
  // receivers changed: -1, 0 or +1.
  int OnEvent(uint16_t event, int32_t value);

 private:
  struct Connection {
    int fd;
    bool shaken;  // counted as a receiver
  };
  BytesReceived bytesReceived_;
  std::vector<Connection> connections_;  // accepted, not yet gone; oldest first
};

}  // namespace streamer
