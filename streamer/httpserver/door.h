#pragma once
// Door: the connections accepted and not yet served. It accepts every
// pending connection at once and holds each, without a thread, until its
// first bytes arrive; then the connection is ready, and the server gives it
// a thread. So a new client is never queued behind clients that connect and
// send nothing (and connect again as soon as they are closed): the accept
// queue is drained as fast as they come, and only a connection that asks
// something takes a place.
//
// Threads: one thread (the server's accept loop) calls everything but Wake.
// Wake may be called from any thread.
#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <optional>

#include "base/error.h"
#include "streamer/httpserver/listener.h"

namespace httpserver {

class Door {
 public:
  using Clock = std::chrono::steady_clock;
  // At most this many wait at once; beyond, new connections wait in the
  // listen queue until the server takes some back.
  static constexpr size_t kMaxWaiting = 4096;

  // Watches the listener (which must outlive the door).
  static base::Result<std::unique_ptr<Door>> Open(Listener& listener);
  // Closes the connections still held.
  ~Door();
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  // Waits until a connection is pending or has sent bytes, Wake is called,
  // or until has come; then accepts every pending connection and moves those
  // that have sent bytes to the ready ones, in the order of their bytes.
  // Connections closed by their peer before they sent anything are closed.
  // Fails only when accepting fails for another reason than a lack of
  // descriptors or memory (then it pauses, 5 ms doubling to 1 s).
  base::Result<void> Wait(Clock::time_point until);
  // Ends a Wait in progress, or the next one. Any thread.
  void Wake();

  // Connections that have sent bytes, in order: the first one's socket,
  // handed over to the caller.
  bool HasReady() const { return !ready_.empty(); }
  int TakeReady();
  size_t Ready() const { return ready_.size(); }

  // Connections that have sent nothing, in the order they were accepted.
  size_t Waiting() const { return waiting_.size(); }
  // When the longest waiting one was accepted; nothing when none waits.
  std::optional<Clock::time_point> OldestWaiting() const;
  // The longest waiting one's socket, handed over to the caller.
  int TakeOldestWaiting();

 private:
  struct Waiter {
    int fd;
    Clock::time_point acceptedAt;
    std::list<Waiter>::iterator self;  // where it is in waiting_
  };
  Door(Listener& listener, int epoll, int wake) : listener_(listener), epoll_(epoll), wake_(wake) {}
  base::Result<void> AcceptAll(Clock::time_point now);
  void Listening(bool on);  // whether the listener is watched
  void Arrived(Waiter& w);
  int Remove(Waiter& w);  // from the watch and the list: its socket

  Listener& listener_;
  const int epoll_;
  const int wake_;  // eventfd written by Wake
  bool listening_ = true;
  std::optional<Clock::time_point> pausedUntil_;  // out of descriptors
  std::chrono::milliseconds pause_{0};
  std::list<Waiter> waiting_;  // accept order; epoll's data points at each
  std::deque<int> ready_;
};

}  // namespace httpserver
