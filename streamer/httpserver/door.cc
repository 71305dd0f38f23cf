#include "streamer/httpserver/door.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "streamer/httpserver/texts.h"

namespace httpserver {

namespace {
constexpr int kEvents = 256;  // taken per epoll_wait
}

base::Result<std::unique_ptr<Door>> Door::Open(Listener& listener) {
  const auto fail = [&](const char* op) {
    return base::Fail(base::Error::WithCode(
        fmt::format(text::kListenFailed, listener.Port(), op, std::strerror(errno)), errno));
  };
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return fail("epoll_create1");
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(ep);
    errno = err;
    return fail("eventfd");
  }
  std::unique_ptr<Door> door(new Door(listener, ep, wake));
  epoll_event l{.events = EPOLLIN, .data = {.ptr = nullptr}};
  epoll_event w{.events = EPOLLIN, .data = {.ptr = door.get()}};
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, listener.Fd(), &l) != 0 ||
      ::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &w) != 0)
    return fail("epoll_ctl");
  return door;
}

Door::~Door() {
  for (const Waiter& w : waiting_) ::close(w.fd);
  for (int fd : ready_) ::close(fd);
  ::close(wake_);
  ::close(epoll_);
}

void Door::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

void Door::Listening(bool on) {
  if (on == listening_) return;
  listening_ = on;
  epoll_event l{.events = on ? static_cast<uint32_t>(EPOLLIN) : 0u, .data = {.ptr = nullptr}};
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_.Fd(), &l);
}

int Door::Remove(Waiter& w) {
  const int fd = w.fd;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  waiting_.erase(w.self);
  return fd;
}

void Door::Arrived(Waiter& w) {
  char c;
  const ssize_t n = ::recv(w.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;  // nothing after all
  const int fd = Remove(w);
  if (n > 0) {
    ready_.push_back(fd);
  } else {
    ::close(fd);  // closed or reset before it asked anything
  }
}

base::Result<void> Door::AcceptAll(Clock::time_point now) {
  while (waiting_.size() < kMaxWaiting) {
    auto accepted = listener_.TryAccept();
    if (!accepted) return base::Fail(accepted.error());
    switch (accepted->kind) {
      case Listener::Accepted::Kind::None:
        pause_ = std::chrono::milliseconds(0);
        return {};
      case Listener::Accepted::Kind::OutOfResources:
        pause_ = std::clamp(pause_ * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
        pausedUntil_ = now + pause_;
        return {};
      case Listener::Accepted::Kind::Socket: {
        Waiter& w = waiting_.emplace_back(Waiter{accepted->fd, now, {}});
        w.self = std::prev(waiting_.end());
        epoll_event e{.events = EPOLLIN | EPOLLRDHUP, .data = {.ptr = &w}};
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, w.fd, &e) != 0) ::close(Remove(w));
        break;
      }
    }
  }
  return {};
}

base::Result<void> Door::Wait(Clock::time_point until) {
  Clock::time_point now = Clock::now();
  if (pausedUntil_ && now >= *pausedUntil_) pausedUntil_.reset();
  Listening(!pausedUntil_ && waiting_.size() < kMaxWaiting);
  if (pausedUntil_) until = std::min(until, *pausedUntil_);
  int timeoutMs = -1;
  if (until != Clock::time_point::max()) {
    timeoutMs = static_cast<int>(std::clamp<int64_t>(
        std::chrono::ceil<std::chrono::milliseconds>(until - now).count(), 0, 60'000));
  }
  epoll_event events[kEvents];
  const int n = ::epoll_wait(epoll_, events, kEvents, timeoutMs);
  if (n < 0 && errno != EINTR) {
    return base::Fail(base::Error::WithCode(
        fmt::format(text::kAcceptFailed, listener_.Port(), std::strerror(errno)), errno));
  }
  now = Clock::now();
  bool pending = false;
  for (int i = 0; i < n; ++i) {
    void* p = events[i].data.ptr;
    if (p == nullptr) {
      pending = true;
    } else if (p == this) {
      uint64_t count;
      [[maybe_unused]] const ssize_t r = ::read(wake_, &count, sizeof count);
    } else {
      Arrived(*static_cast<Waiter*>(p));
    }
  }
  if (pending) return AcceptAll(now);
  return {};
}

int Door::TakeReady() {
  const int fd = ready_.front();
  ready_.pop_front();
  return fd;
}

std::optional<Door::Clock::time_point> Door::OldestWaiting() const {
  if (waiting_.empty()) return std::nullopt;
  return waiting_.front().acceptedAt;
}

int Door::TakeOldestWaiting() { return Remove(waiting_.front()); }

}  // namespace httpserver
