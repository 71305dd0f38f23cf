/*
 * Gives a non-blocking socket the behaviour of a blocking one with a time limit. Reads and writes
 * try the system call first and poll only when it would block, then try again; the limit therefore
 * applies to each wait, not to a whole request. The wait for a request polls the eventfd beside
 * the socket, which is why Interrupt ends that wait alone while Shutdown, acting on the socket,
 * reaches reads and writes too.
 */
#include "streamer/httpserver/fd_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/error.hpp>

namespace httpserver {

namespace {
// Call it right after the failed call, before anything else can change errno.
boost::system::error_code Errno() {
  return boost::system::error_code(errno, boost::system::system_category());
}
}  // namespace

FdStream::FdStream(int fd, std::chrono::milliseconds timeout)
    : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), timeout_(timeout) {
  // Without O_NONBLOCK a read would block in the kernel, where timeout_ has no effect.
  int flags = ::fcntl(fd_, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

FdStream::~FdStream() {
  ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

void FdStream::Interrupt() {
  if (wake_ < 0) return Shutdown();  // no eventfd: end everything instead
  const uint64_t one = 1;
  // The result can be ignored: a full counter refuses the write, but is then readable already.
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

// The end of the stream has no bytes to count, so it gives false, as does a failed ioctl.
bool FdStream::Pending() const {
  int n = 0;
  return ::ioctl(fd_, FIONREAD, &n) == 0 && n > 0;
}

// Leaves the descriptor open, so its number cannot be reused while another thread is still using
// it.
void FdStream::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

void FdStream::Linger() {
  ::shutdown(fd_, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  char sink[4096];
  // Bounded by time and by amount (256 KiB, or 64 full reads), so a peer that keeps sending cannot
  // hold the thread.
  for (size_t total = 0; total < 256 * 1024;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    boost::system::error_code ec;
    if (left.count() <= 0 || !Wait(POLLIN, left, ec)) return;
    ssize_t n = ::read(fd_, sink, sizeof sink);
    if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN))) return;
    if (n > 0) total += static_cast<size_t>(n);
  }
}

bool FdStream::Wait(short events, std::chrono::milliseconds timeout,
                    boost::system::error_code& ec) {
  // Fixed before the loop, so that signals interrupting poll do not prolong the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounded up: 0.4 ms left polls for 1 ms, where rounding down would report the timeout early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                             std::chrono::steady_clock::now());
    // A negative timeout would make poll wait forever.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;  // ready, or an error/hangup the next call reports
    if (n == 0) {
      ec = boost::asio::error::timed_out;
      return false;
    }
    if (errno != EINTR) {
      ec = Errno();
      return false;
    }
  }
}

FdStream::Arrival FdStream::WaitRequest(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                             std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // Without an eventfd only the socket is polled, and p[1].revents keeps its 0.
    const int n = ::poll(p, wake_ >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[0].revents != 0) return Arrival::Bytes;  // the read reports what it is
    if (p[1].revents != 0) return Arrival::Interrupted;
    return Arrival::Quiet;
  }
}

size_t FdStream::ReadSome(IoVecs& v, boost::system::error_code& ec) {
  ec = {};
  // Reading into no space would also return 0 and be taken for the end of the stream.
  if (v.count == 0) return 0;
  for (;;) {
    ssize_t n = ::readv(fd_, v.iov, v.count);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = Errno();
      return 0;
    }
    if (!Wait(POLLIN, timeout_, ec)) return 0;
  }
}

// May send less than was given; the caller continues from the returned count.
size_t FdStream::WriteSome(IoVecs& v, boost::system::error_code& ec) {
  ec = {};
  if (v.count == 0) return 0;
  msghdr msg{};
  msg.msg_iov = v.iov;
  msg.msg_iovlen = static_cast<size_t>(v.count);
  for (;;) {
    // MSG_NOSIGNAL: a peer that went away is an error here, not a SIGPIPE.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = Errno();
      return 0;
    }
    if (!Wait(POLLOUT, timeout_, ec)) return 0;
  }
}

}  // namespace httpserver
