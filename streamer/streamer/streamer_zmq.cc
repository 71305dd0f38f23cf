#include "streamer/streamer/streamer_zmq.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/errorf.h"
#include "base/frame_thread.h"
#include "base/log.h"
#include "base/fatal.h"
#include "streamer/streamer/texts.h"

namespace streamer {

namespace {

// ZeroMQ's error for errno err, with the errno as its code.
base::Error ZmqError(int err) { return base::Error::WithCode(zmq_strerror(err), err); }

// Runs a ZeroMQ call that returns -1 on failure, repeating it while a signal
// interrupts it. Returns the call's result, or the error.
template <typename F>
base::Result<int> Retrying(F&& call) {
  for (;;) {
    const int rc = call();
    if (rc >= 0) return rc;
    if (zmq_errno() != EINTR) return base::Fail(ZmqError(zmq_errno()));
  }
}

base::Result<zmq::socket_t> NewSocket(zmq::context_t& ctx, zmq::socket_type type) {
  try {
    return zmq::socket_t(ctx, type);
  } catch (const zmq::error_t& e) {
    return base::Fail(ZmqError(e.num()));
  }
}

// A cancelled wait: the message was not delivered.
const base::Error& ErrSendCancelled() {
  static const base::Error err{std::string(text::kSendCancelled)};
  return err;
}

// A cancelled wait on a receiver that stayed connected but took nothing.
base::Error GraceOver(std::chrono::milliseconds grace) {
  return base::Wrapf(ErrSendCancelled(), text::kGraceOver, ErrSendCancelled().Message(),
                     grace.count());
}

// ZeroMQ would bind a port beyond 65535 modulo 65536, somewhere else than
// asked: refuse it as the bind's failure. (0 asks for any free port.)
base::Result<void> CheckPort(int64_t port) {
  if (port < 0 || port > 65535) return base::Fail(base::Errorf(text::kInvalidPort, port));
  return {};
}

// What the kernel tells of a connection of the data socket; none when it
// cannot tell (the connection is already gone).
std::optional<Receivers::Traffic> ConnectionTraffic(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return std::nullopt;
  }
  return Receivers::Traffic{info.tcpi_bytes_received, info.tcpi_last_data_recv};
}

base::Error ShortSend(size_t expected, size_t got) {
  return base::Errorf(text::kShortSend, expected, got);
}

// What a message's last frame needs once freed: the payload's own free (none
// for an empty one), and whom to tell.
struct PayloadRelease {
  void (*free)(void* data, void* hint);
  void* hint;
  StreamerZmq* owner;
};

}  // namespace

std::unique_ptr<StreamerZmq> NewStreamerZmq(int64_t port, int64_t metaPort) {
  return std::make_unique<StreamerZmq>(port, metaPort);
}

StreamerZmq::StreamerZmq(int64_t port, int64_t metaPort)
    : port_(port),
      metaPort_(metaPort),
      freedFd_{eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)},
      cancelFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      syncFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (cancelFd_ < 0 || syncFd_ < 0 || freedFd_.fd < 0) {
    base::Fatal(fmt::format(text::kNoEventfd, std::strerror(errno)));
  }
}

StreamerZmq::FreedFd::~FreedFd() {
  if (fd >= 0) close(fd);
}

void StreamerZmq::payloadFreed(void* data, void* hint) {
  auto* release = static_cast<PayloadRelease*>(hint);
  if (release->free != nullptr) release->free(data, release->hint);
  StreamerZmq* owner = release->owner;
  delete release;
  owner->payloadsQueued_.fetch_sub(1, std::memory_order_release);
  (void)eventfd_write(owner->freedFd_.fd, 1);
}

StreamerZmq::~StreamerZmq() {
  // What the receiver is still owed (a close message, say) goes out while it
  // reads, but no longer than a stop would wait for it: what is left of the
  // latest stop's grace period, or a whole one when no stop is under way.
  if (dataSocket_) {
    auto linger = StopGrace;
    {
      base::MutexLock guard(graceMu_);
      if (graceToken_.stop_requested()) {
        linger = std::max(std::chrono::milliseconds(0),
                          std::chrono::ceil<std::chrono::milliseconds>(
                              graceEnd_ - std::chrono::steady_clock::now()));
      }
    }
    dataSocket_.set(zmq::sockopt::linger, static_cast<int>(linger.count()));
  }
  if (Heartbeater && heartbeatTask_.joinable()) Heartbeater->Stop();
  // Ends every blocking call on our sockets with ETERM: the monitor's
  // receive, and a heartbeat send waiting for a receiver.
  if (context_) context_->shutdown();
  if (heartbeatTask_.joinable()) heartbeatTask_.join();
  if (monitorTask_.joinable()) monitorTask_.join();
  close(cancelFd_);
  close(syncFd_);
}

base::Result<void> StreamerZmq::Bind() {
  const std::string dataEndpoint = fmt::format(text::kEndpoint, port_);
  const std::string metaEndpoint = fmt::format(text::kEndpoint, metaPort_);

  try {
    context_.emplace();
  } catch (const zmq::error_t& e) {
    return base::Fail(base::Wrap(text::kNoContext, ZmqError(e.num())));
  }
  // Only changes how closing ends (pending messages are dropped instead of
  // waited for), so an owner that destroys the streamer cannot hang on a
  // receiver that stopped reading; the destructor gives the data socket
  // alone a bounded linger.
  context_->set(zmq::ctxopt::blocky, 0);

  // The context's first socket starts ZeroMQ's I/O thread, which writes
  // every frame: it takes the frame path's priority from this thread.
  std::optional<base::FramePriorityScope> ioPriority(std::in_place);
  auto data = NewSocket(*context_, zmq::socket_type::push);
  ioPriority.reset();
  if (!data) return base::Fail(base::Wrap(text::kNoDataSocket, data.error()));
  dataSocket_ = std::move(*data);
  // Frames are large: a short queue bounds the memory a slow receiver can pin.
  // The bound is our own count of queued messages (see the header); the
  // socket's mark is twice it, so that its wake-ups, every half queue, never
  // hold a sender back first.
  dataSocket_.set(zmq::sockopt::sndhwm, 2 * kSendQueueFrames);
  // A ZAP domain makes libzmq refuse peers of the old protocol versions
  // (1.0, 2.0). Without it, any client whose first byte is not 0xFF (an HTTP
  // probe, say) is taken for a 1.0 peer: it never shakes hands, so it is not
  // counted, yet the socket hands it every other message. No ZAP handler is
  // bound, so peers of the current protocol are let in as before.
  dataSocket_.set(zmq::sockopt::zap_domain, "norvale");
  if (auto ok = CheckPort(port_); !ok) {
    return base::Fail(base::Wrap(text::kDataBindFailed, ok.error()));
  }
  if (auto rc = Retrying([&] { return zmq_bind(dataSocket_.handle(), dataEndpoint.c_str()); });
      !rc) {
    return base::Fail(base::Wrap(text::kDataBindFailed, rc.error()));
  }
  LOGF(text::kDataBound, dataEndpoint);

  auto meta = NewSocket(*context_, zmq::socket_type::pub);
  if (!meta) return base::Fail(base::Wrap(text::kNoMetaSocket, meta.error()));
  metaSocket_ = std::move(*meta);
  if (auto ok = CheckPort(metaPort_); !ok) {
    return base::Fail(base::Wrap(text::kMetaBindFailed, ok.error()));
  }
  if (auto rc = Retrying([&] { return zmq_bind(metaSocket_.handle(), metaEndpoint.c_str()); });
      !rc) {
    return base::Fail(base::Wrap(text::kMetaBindFailed, rc.error()));
  }
  LOGF(text::kMetaBound, metaEndpoint);

  if (auto rc = Retrying([&] {
        return zmq_socket_monitor(dataSocket_.handle(), text::kMonitorEndpoint.data(), ZMQ_EVENT_ALL);
      });
      !rc) {
    return base::Fail(base::Wrap(text::kNoMonitorCallback, rc.error()));
  }
  auto monitor = NewSocket(*context_, zmq::socket_type::pair);
  if (!monitor) return base::Fail(base::Wrap(text::kNoMonitorSocket, monitor.error()));
  monitor_ = std::move(*monitor);
  if (auto rc = Retrying([&] { return zmq_connect(monitor_.handle(), text::kMonitorEndpoint.data()); }); !rc) {
    base::Fatal(fmt::format(text::kMonitorConnectFailed, rc.error().Message()));
  }
  LOGF(text::kMonitorConnected, text::kMonitorEndpoint);

  std::latch monitorStarted(1);
  monitorTask_ = std::jthread([this, &monitorStarted] { monitorConnections(monitorStarted); });
  monitorStarted.wait();

  if (Heartbeater) {
    std::latch heartbeatStarted(1);
    heartbeatTask_ = std::jthread([this, &heartbeatStarted, beater = Heartbeater] {
      beater->Start(*this, &heartbeatStarted);
    });
    heartbeatStarted.wait();
  }
  return {};
}

void StreamerZmq::monitorConnections(std::latch& started) {
  Receivers receivers(ConnectionTraffic);
  started.count_down();
  for (;;) {
    zmq_pollitem_t items[2] = {{monitor_.handle(), 0, ZMQ_POLLIN, 0},
                               {nullptr, syncFd_, ZMQ_POLLIN, 0}};
    if (zmq_poll(items, 2, -1) < 0) {
      if (zmq_errno() == EINTR) continue;
      if (zmq_errno() == ETERM) return;  // the owner is shutting the context down
      base::Fatal(fmt::format(text::kMonitorReceiveFailed, ZmqError(zmq_errno()).Message()));
    }
    uint64_t asked = 0;
    const bool sync = (items[1].revents & ZMQ_POLLIN) != 0;
    if (sync) {
      eventfd_t drained = 0;
      (void)eventfd_read(syncFd_, &drained);
      base::MutexLock guard(socketMu_);
      asked = syncAsked_;
    }
    // Every event there is: after a request, all that came before it.
    for (;;) {
      // An event is two frames: 16-bit event number and 32-bit value (the
      // connection's descriptor, for the events counted here), then an address.
      zmq::message_t event;
      zmq::message_t address;
      auto rc = Retrying([&] { return zmq_msg_recv(event.handle(), monitor_.handle(), ZMQ_DONTWAIT); });
      if (rc && event.more()) {
        rc = Retrying([&] { return zmq_msg_recv(address.handle(), monitor_.handle(), 0); });
      }
      if (!rc) {
        if (rc.error().Code() == EAGAIN) break;
        if (rc.error().Code() == ETERM) return;  // the owner is shutting the context down
        base::Fatal(fmt::format(text::kMonitorReceiveFailed, rc.error().Message()));
      }
      countEvent(receivers, event);
    }
    if (sync) {
      {
        base::MutexLock guard(socketMu_);
        syncAnswered_ = std::max(syncAnswered_, asked);
      }
      socketFree_.NotifyAll();
    }
  }
}

void StreamerZmq::countEvent(Receivers& receivers, const zmq::message_t& event) {
  if (event.size() < sizeof(uint16_t) + sizeof(int32_t)) return;
  uint16_t number = 0;
  int32_t value = 0;
  std::memcpy(&number, event.data(), sizeof number);
  std::memcpy(&value, static_cast<const char*>(event.data()) + sizeof number, sizeof value);
  const int change = receivers.OnEvent(number, value);
  if (change == 0) return;
  {
    base::MutexLock guard(lock_);
    connectedReceivers_ += change;
    if (change < 0) ++receiverLosses_;
  }
  // Logged once counted: a client that sees the line may arm.
  if (change > 0) {
    LOGF(text::kReceiverConnected);
  } else {
    LOGF(text::kReceiverDisconnected);
  }
  // A cancelled send that waits for a receiver looks at the count again.
  {
    base::MutexLock guard(socketMu_);
    ++receiverEvents_;
  }
  socketFree_.NotifyAll();
  (void)eventfd_write(cancelFd_, 1);
}

bool StreamerZmq::receiverStillThere(std::chrono::steady_clock::time_point giveUpAt) {
  uint64_t ticket = 0;
  {
    base::MutexLock guard(socketMu_);
    ticket = ++syncAsked_;
  }
  (void)eventfd_write(syncFd_, 1);
  {
    // Bounded: a monitor task that has ended (the context shutting down)
    // never answers, and the count then stands as it is.
    base::MutexLock guard(socketMu_);
    (void)socketFree_.WaitUntil(socketMu_, giveUpAt,
                                [&]() REQUIRES(socketMu_) { return syncAnswered_ >= ticket; });
  }
  return IsReady().has_value();
}

base::Result<void> StreamerZmq::IsReady() {
  base::MutexLock guard(lock_);
  if (connectedReceivers_ == 1) return {};
  return base::Fail(base::Error(
      fmt::format(text::kReceiverCount, connectedReceivers_),
      ErrNotReady()));
}

uint64_t StreamerZmq::ReceiverLosses() {
  base::MutexLock guard(lock_);
  return receiverLosses_;
}

base::Result<void> StreamerZmq::Send(QuorvelMessage& message) {
  return send(message, std::stop_token{});
}

base::Result<void> StreamerZmq::SendCancellable(QuorvelMessage& message, std::stop_token cancel) {
  return send(message, std::move(cancel));
}

base::Result<void> StreamerZmq::send(QuorvelMessage& message, std::stop_token cancel) {
  if (auto ready = IsReady(); !ready) {
    return base::Fail(base::Wrap(text::kCannotDeliver, ready.error()));
  }
  // Rendered before the sockets are taken: they are held only for the sends.
  auto frames = message.MultiPart();
  if (!frames) return base::Fail(frames.error());
  const std::string& header = frames->header;

  // The payload goes to ZeroMQ as it is; ZeroMQ frees it once sent. Every
  // message's last frame, an empty one too, tells us when it has left: the
  // count of queued messages is ours. The message frees the payload on
  // every way out unless ZeroMQ took it.
  zmq::message_t payload;
  const size_t payloadSize = frames->payload.size();
  static char noPayload;
  PayloadRelease* release = new PayloadRelease{nullptr, nullptr, this};
  void* data = &noPayload;
  if (payloadSize > 0) {
    const auto released = frames->payload.Release();
    *release = {released.free, released.hint, this};
    data = released.data;
  }
  payloadsQueued_.fetch_add(1, std::memory_order_relaxed);
  try {
    payload = zmq::message_t(data, payloadSize, &payloadFreed, release);
  } catch (const zmq::error_t& e) {
    payloadFreed(data, release);
    return base::Fail(ZmqError(e.num()));
  }

  // A stop callback starts the stop's grace period and wakes a wait below;
  // registered before any lock is taken because it runs at once when the
  // stop was already requested.
  std::stop_callback wake(cancel, [this, cancel] {
    (void)graceEnd(cancel);
    (void)eventfd_write(cancelFd_, 1);
  });
  if (auto taken = takeSockets(cancel); !taken) {
    LOGF(text::kNotDelivered, header.size(), payloadSize, taken.error());
    return base::Fail(taken.error());
  }
  // Both sockets by one sender: no socket is used by two threads at once,
  // and listeners of the meta socket see headers in delivery order.
  auto sent = sendData(header, payload, cancel);
  base::Result<void> result;
  if (!sent) {
    if (sent.error().Is(ErrSendCancelled())) {
      LOGF(text::kNotDelivered, header.size(), payloadSize, sent.error());
    }
    result = base::Fail(sent.error());
  } else if (*sent != header.size() + payloadSize) {
    result = base::Fail(ShortSend(header.size() + payloadSize, *sent));
  } else if (auto published = publishMeta(header); !published) {
    result = base::Fail(published.error());
  } else if (*published != header.size()) {
    result = base::Fail(ShortSend(header.size(), *published));
  }
  releaseSockets();
  if (!result) return result;

  base::MutexLock guard(timeLock_);
  lastSend_ = std::chrono::steady_clock::now();
  return {};
}

base::Result<void> StreamerZmq::takeSockets(std::stop_token cancel) {
  base::MutexLock guard(socketMu_);
  for (;;) {
    if (!socketBusy_) {
      socketBusy_ = true;
      return {};
    }
    if (!cancel.stop_requested()) {
      socketFree_.Wait(socketMu_, cancel, [this]() REQUIRES(socketMu_) { return !socketBusy_; });
      continue;
    }
    // Cancelled: give up once the receiver is gone or the stop's grace
    // period is over (the owner may be a send that never gives up).
    const uint64_t seen = receiverEvents_;
    guard.Unlock();
    const bool gone = !IsReady();
    const auto giveUpAt = graceEnd(cancel);
    guard.Lock();
    if (gone) return base::Fail(ErrSendCancelled());
    if (std::chrono::steady_clock::now() >= giveUpAt) return base::Fail(GraceOver(StopGrace));
    socketFree_.WaitUntil(socketMu_, giveUpAt, [&]() REQUIRES(socketMu_) {
      return !socketBusy_ || receiverEvents_ != seen;
    });
  }
}

std::chrono::steady_clock::time_point StreamerZmq::graceEnd(const std::stop_token& cancel) {
  base::MutexLock guard(graceMu_);
  if (!(graceToken_ == cancel)) {
    graceToken_ = cancel;
    graceEnd_ = std::chrono::steady_clock::now() + StopGrace;
  }
  return graceEnd_;
}

void StreamerZmq::releaseSockets() {
  {
    base::MutexLock guard(socketMu_);
    socketBusy_ = false;
  }
  socketFree_.NotifyOne();
}

// With the sockets held: blocks until the data socket can take a message, or
// the cancel is requested while the receiver is gone. A receiver that is
// still connected is waited for after a cancel, so that what it is owed (the
// close message above all) still reaches it once it reads again, but only
// until the stop's grace period is over.
base::Result<void> StreamerZmq::waitWritable(std::stop_token cancel) {
  {
    base::MutexLock guard(blockedMu_);
    blockedSince_ = std::chrono::steady_clock::now();
  }
  struct Blocked {  // the wait counts as back-pressure however it ends
    StreamerZmq& s;
    ~Blocked() {
      base::MutexLock guard(s.blockedMu_);
      s.blockedTotal_ += std::chrono::steady_clock::now() - *s.blockedSince_;
      s.blockedSince_.reset();
    }
  } blocked{*this};
  for (;;) {
    long timeoutMs = -1;
    if (cancel.stop_requested()) {
      if (!IsReady()) return base::Fail(ErrSendCancelled());
      const auto now = std::chrono::steady_clock::now();
      const auto giveUpAt = graceEnd(cancel);
      if (now >= giveUpAt) return base::Fail(GraceOver(StopGrace));
      timeoutMs = std::chrono::ceil<std::chrono::milliseconds>(giveUpAt - now).count();
    }
    // Room in our count first (this message counted), then the socket; the
    // socket is not polled while there is no room, or a writable socket
    // would end every poll at once.
    const bool room = payloadsQueued_.load(std::memory_order_acquire) <= kSendQueueFrames;
    zmq_pollitem_t items[3] = {{dataSocket_.handle(), 0, static_cast<short>(room ? ZMQ_POLLOUT : 0), 0},
                               {nullptr, cancelFd_, ZMQ_POLLIN, 0},
                               {nullptr, freedFd_.fd, ZMQ_POLLIN, 0}};
    const int rc = zmq_poll(items, 3, timeoutMs);
    if (rc < 0 && zmq_errno() != EINTR) return base::Fail(ZmqError(zmq_errno()));
    eventfd_t drained = 0;
    if (items[1].revents & ZMQ_POLLIN) {
      (void)eventfd_read(cancelFd_, &drained);  // a stale wake-up of an earlier cancel is harmless
    }
    if (items[2].revents & ZMQ_POLLIN) (void)eventfd_read(freedFd_.fd, &drained);
    if (room && (items[0].revents & ZMQ_POLLOUT)) {
      // Room may come from a receiver that left (ZeroMQ frees what was queued
      // for it) before the socket has let its pipe go, and before the monitor
      // task has counted its disconnection: after a cancel, a writable socket
      // is sent to only while the receiver is there by the full count.
      if (cancel.stop_requested() && !receiverStillThere(graceEnd(cancel))) {
        return base::Fail(ErrSendCancelled());
      }
      return {};
    }
  }
}

// With the sockets held. Sends the header as soon as the socket can take a
// message, waiting (cancellably) while it has no receiver or a full queue.
base::Result<int> StreamerZmq::sendHeader(const std::string& header, std::stop_token cancel) {
  for (;;) {
    if (payloadsQueued_.load(std::memory_order_acquire) > kSendQueueFrames) {
      if (auto w = waitWritable(cancel); !w) return base::Fail(w.error());
    }
    const int rc = zmq_send(dataSocket_.handle(), header.data(), header.size(),
                            ZMQ_SNDMORE | ZMQ_DONTWAIT);
    if (rc >= 0) return rc;
    if (zmq_errno() != EAGAIN) return base::Fail(ZmqError(zmq_errno()));
    if (auto w = waitWritable(cancel); !w) return base::Fail(w.error());
  }
}

// With the sockets held. A signal interrupting the header is answered with
// one more try. Once the header went out the message must be finished: the
// payload is sent without a cancel (a socket that took the header takes the
// rest of the message at once) and retried for as long as signals interrupt
// it, since giving up would glue the next message's frames onto this one.
base::Result<size_t> StreamerZmq::sendData(const std::string& header, zmq::message_t& payload,
                                           std::stop_token cancel) {
  auto head = sendHeader(header, cancel);
  if (!head && head.error().Code() == EINTR) {
    LOGF(text::kEintrRetry);
    head = sendHeader(header, cancel);
  }
  if (!head) return base::Fail(head.error());
  int rc;
  while ((rc = zmq_msg_send(payload.handle(), dataSocket_.handle(), 0)) < 0 && zmq_errno() == EINTR) {
    LOGF(text::kEintrRetry);
  }
  if (rc < 0) return base::Fail(ZmqError(zmq_errno()));
  return static_cast<size_t>(*head) + static_cast<size_t>(rc);
}

// With the sockets held. A PUB socket never blocks: it drops for slow listeners.
base::Result<size_t> StreamerZmq::publishMeta(const std::string& header) {
  auto head = Retrying(
      [&] { return zmq_send(metaSocket_.handle(), header.data(), header.size(), ZMQ_SNDMORE); });
  if (!head) return base::Fail(head.error());
  auto empty = Retrying([&] { return zmq_send(metaSocket_.handle(), nullptr, 0, 0); });
  if (!empty) return base::Fail(empty.error());
  return static_cast<size_t>(*head + *empty);
}

int64_t StreamerZmq::ReceiversConnected() {
  base::MutexLock guard(lock_);
  return connectedReceivers_;
}

std::chrono::nanoseconds StreamerZmq::SendBlocked() {
  // The clock is read under the lock, so that a reading never exceeds the
  // total the wait in progress will leave behind: the figure only grows.
  base::MutexLock guard(blockedMu_);
  auto total = blockedTotal_;
  if (blockedSince_) total += std::chrono::steady_clock::now() - *blockedSince_;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(total);
}

std::chrono::nanoseconds StreamerZmq::TimeSinceLastSend() {
  base::MutexLock guard(timeLock_);
  if (!lastSend_) return std::chrono::nanoseconds::max();
  return std::chrono::steady_clock::now() - *lastSend_;
}

}  // namespace streamer
