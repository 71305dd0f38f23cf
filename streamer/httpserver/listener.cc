/*
 * Opens the server's TCP listening socket and takes connections from it without waiting. Listen
 * checks the port, has BindAny create and bind the socket, starts listening and passes the
 * descriptor to a Listener, whose destructor closes it. Before that handover, a failed bind or
 * listen closes the descriptor itself. TryAccept sorts the errors of accept into retry, nothing
 * pending, out of resources and real failure.
 */
#include "streamer/httpserver/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/errorf.h"
#include "streamer/httpserver/texts.h"

namespace httpserver {

const base::Error ErrServerClosed{std::string(text::kServerClosed)};

namespace {

base::Error SysError(int64_t port, const char* op, int err) {
  return base::Error::WithCode(fmt::format(text::kListenFailed, port, op, std::strerror(err)),
                               err);
}

// A dual-stack socket where IPv6 exists, else IPv4; bound to port on every address.
base::Result<int> BindAny(int64_t port) {
  // Non-blocking: an accept after a poll never waits (a client that reset
  // its connection meanwhile is gone from the queue).
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool v6 = fd >= 0;
  if (!v6) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return base::Fail(SysError(port, "socket", errno));
  }
  int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc;
  // With IPV6_V6ONLY off, IPv4 clients reach the IPv6 socket too, as mapped addresses.
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Fail(SysError(port, "bind", err));
  }
  return fd;
}

// Asks the kernel, because a requested port 0 gets its real number at bind; returns 0 when the
// query fails.
int BoundPort(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

}  // namespace

base::Result<std::unique_ptr<Listener>> Listener::Listen(int64_t port) {
  // Must precede the cast to uint16_t in BindAny, where 65536 would wrap to 0 and bind a free
  // port.
  if (port < 0 || port > 65535)
    return base::Fail(base::Errorf(text::kInvalidPort, port));
  auto fd = BindAny(port);
  if (!fd) return base::Fail(fd.error());
  if (::listen(*fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(*fd);
    return base::Fail(SysError(port, "listen", err));
  }
  return std::unique_ptr<Listener>(new Listener(*fd, BoundPort(*fd)));
}

Listener::~Listener() { ::close(fd_); }

base::Result<Listener::Accepted> Listener::TryAccept() {
  for (;;) {
    // On Linux an accepted socket does not inherit these flags from the listener.
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) return Accepted{Accepted::Kind::Socket, c};
    switch (errno) {
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        // Continues the for loop, so an aborted connection does not hide the next one in the
        // queue.
        continue;
      case EAGAIN:
        return Accepted{};
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // The connection stays queued and Fd readable, so polling again without a pause would
        // spin.
        return Accepted{Accepted::Kind::OutOfResources};
      default:
        return base::Fail(base::Error::WithCode(
            fmt::format(text::kAcceptFailed, port_, std::strerror(errno)), errno));
    }
  }
}

}  // namespace httpserver
