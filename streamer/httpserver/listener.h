#pragma once
// Listener: a TCP listening socket on all local addresses (IPv6 and IPv4
// where the host has both) whose blocking Accept can be ended from another
// thread with Close.
#include <cstdint>
#include <memory>

#include "base/error.h"

namespace httpserver {

// What Accept returns once Close has been called.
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

  // Waits for the next connection and returns its socket, owned by the
  // caller. Transient failures (out of descriptors, aborted connections) are
  // waited out with a growing pause; other failures are returned.
  // One thread at a time.
  base::Result<int> Accept();

  // Makes the pending and every later Accept return ErrServerClosed.
  // Safe from any thread.
  void Close();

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
  Listener(int fd, int wake, int port) : fd_(fd), wake_(wake), port_(port) {}
  // Waits until a connection is pending, Close is called, or timeoutMs has
  // passed (-1: no limit). False once closed.
  bool WaitReady(int timeoutMs);

  int fd_;
  int wake_;  // eventfd written by Close
  int port_;
};

}  // namespace httpserver
