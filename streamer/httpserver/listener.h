#pragma once
// Listener: a non-blocking TCP listening socket on all local addresses
// (IPv6 and IPv4 where the host has both), for a caller that polls Fd and
// takes its connections with TryAccept.
#include <cstdint>
#include <memory>

#include "base/error.h"

namespace httpserver {

// What the server's Serve returns once it has been shut down.
extern const base::Error ErrServerClosed;

class Listener {
 public:
  // Binds and listens on the port; port 0 picks a free one.
  // Errors read like "listen tcp :22003: bind: Address already in use".
  static base::Result<std::unique_ptr<Listener>> Listen(int64_t port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The port actually listened on.
  int Port() const { return port_; }

  // Without waiting: a pending connection's socket (non-blocking, owned by
  // the caller), None when none is pending, or OutOfResources (out of
  // descriptors or memory: the caller pauses before it tries again). Other
  // failures are returned. For a caller that polls Fd itself; one thread at
  // a time.
  struct Accepted {
    enum class Kind { Socket, None, OutOfResources };
    Kind kind = Kind::None;
    int fd = -1;
  };
  base::Result<Accepted> TryAccept();
  // The listening socket, readable while a connection is pending.
  int Fd() const { return fd_; }

 private:
  Listener(int fd, int port) : fd_(fd), port_(port) {}

  int fd_;
  int port_;
};

}  // namespace httpserver
