#pragma once
// StreamerZmq: the stream output. A ZMQ_PUSH data socket carries every
// message to the one receiver; a ZMQ_PUB meta socket republishes each
// delivered header (with an empty second frame) to any number of listeners;
// a monitor task counts the receivers connected to the data socket: peers
// whose ZeroMQ handshake succeeded (see Receivers), not bare TCP connections.
//
// Threads: Bind runs once, before anything else. Afterwards IsReady, Send
// and TimeSinceLastSend may be called from any thread. The object owns the
// monitor task and, when a HeartBeater is attached, the heartbeat task; the
// destructor ends and joins both (callers of Send must be gone by then).
//
// Locks: lock_ guards the receiver count; the sockets belong to one sender
// at a time (socketBusy_, taken through socketMu_), so IsReady and the
// monitor never wait behind a send that waits for its receiver; timeLock_
// guards the time of the last send; blockedMu_ the back-pressure figures;
// graceMu_ the grace period of the latest stop. No thread holds two of these
// mutexes (the members say which guards what; that none is taken under
// another is this comment's rule). The socket owner is a role, not a mutex:
// while it holds the sockets it takes lock_, blockedMu_, graceMu_ and, after
// a cancel, socketMu_ (waiting on socketFree_ for the monitor task to answer
// its request to count every pending event), one at a time.
//
// Memory: at most kSendQueueFrames messages are queued on the data socket
// (made for sending and not yet freed by ZeroMQ: those on the socket, and a
// sender's own while it waits for the sockets); beyond that Send
// waits for the receiver (back-pressure) instead of holding an unbounded
// number of frames. The count is ours, kept as ZeroMQ frees each message's
// last frame, so that a send goes on as soon as one message has left:
// ZeroMQ's own high-water mark tells a waiting sender of room only half a
// queue at a time, which let the queue run dry while a camera faster than
// the link waited for its next frame. The socket's own mark is twice the
// count, so that it never holds a sender back first.
#include <atomic>
#include <chrono>
#include <stop_token>
#include <cstdint>
#include <latch>
#include <memory>
#include <optional>
#include <thread>

#include <zmq.hpp>

#include "base/mutex.h"
#include "streamer/streamer/heartbeater.h"
#include "streamer/streamer/output_pipe.h"
#include "streamer/streamer/receivers.h"

namespace streamer {

class StreamerZmq final : public OutputPipe {
 public:
  StreamerZmq(int64_t port, int64_t metaPort);
  ~StreamerZmq() override;
  StreamerZmq(const StreamerZmq&) = delete;
  StreamerZmq& operator=(const StreamerZmq&) = delete;

  // Heartbeat emitter whose task Bind starts; set before Bind, or leave empty.
  std::shared_ptr<HeartBeater> Heartbeater;

  // How long, from the cancel on, the sends that carry one cancel (a stop:
  // the frame in flight, then the close message) still wait for a receiver
  // that stays connected but takes nothing. One period for them all, so a
  // frozen receiver holds a stop no longer than this. Set before Bind.
  std::chrono::milliseconds StopGrace{2'000};

  // Creates the context and sockets, binds "tcp://*:<port>" and
  // "tcp://*:<metaPort>", starts the monitor task and the heartbeat task and
  // returns once they run. On an error nothing is undone and no task runs.
  // A failed monitor connection ends the process.
  base::Result<void> Bind();

  // No error when exactly one receiver is connected.
  base::Result<void> IsReady() override EXCLUDES(lock_);

  // Sends header and payload on the data socket (blocking until ZeroMQ takes
  // them), then publishes the header on the meta socket. The payload buffer
  // is handed to ZeroMQ, which frees it when sent. Not ready: an error
  // wrapping IsReady's; nothing is sent.
  base::Result<void> Send(QuorvelMessage& message) override;

  // Send whose wait for the receiver ends with an error once cancel is
  // requested and the receiver is gone (the count is not 1); the message is
  // then not delivered. While the one receiver stays connected (a full queue
  // it is slowly draining), the send waits for it even after the cancel, but
  // only until StopGrace after the cancel: a receiver that is connected but
  // frozen cannot hold a stop for long. A message given up is logged with
  // its size and the reason.
  base::Result<void> SendCancellable(QuorvelMessage& message, std::stop_token cancel) override;

  static constexpr int kSendQueueFrames = 16;

  uint64_t ReceiverLosses() override EXCLUDES(lock_);

  // Since the last completed Send; the largest duration before the first.
  std::chrono::nanoseconds TimeSinceLastSend() override EXCLUDES(timeLock_);

  // Receivers connected to the data socket now (the count IsReady checks).
  int64_t ReceiversConnected() EXCLUDES(lock_);
  // Time sends have waited for the data socket to take a message (a full
  // queue or no receiver) over the life of the streamer, the wait in
  // progress included. Never decreases.
  std::chrono::nanoseconds SendBlocked() EXCLUDES(blockedMu_);

 private:
  void monitorConnections(std::latch& started);
  // The monitor task's count of one connection event.
  void countEvent(Receivers& receivers, const zmq::message_t& event);
  // After a cancel, with the sockets held: whether the receiver is still
  // there once the monitor task has counted every connection event ZeroMQ
  // emitted before now (waiting for it until giveUpAt at the latest). Room
  // that a receiver's leaving made (ZeroMQ frees what was queued for it)
  // comes after its disconnection event, which the count may not yet show.
  bool receiverStillThere(std::chrono::steady_clock::time_point giveUpAt) EXCLUDES(socketMu_, lock_);
  base::Result<void> send(QuorvelMessage& message, std::stop_token cancel);
  base::Result<void> takeSockets(std::stop_token cancel) EXCLUDES(socketMu_);
  // When the grace period of the stop behind cancel ends; the first call
  // for a cancel starts it.
  std::chrono::steady_clock::time_point graceEnd(const std::stop_token& cancel) EXCLUDES(graceMu_);
  void releaseSockets() EXCLUDES(socketMu_);
  base::Result<void> waitWritable(std::stop_token cancel);
  // Called by ZeroMQ (its I/O thread, or whoever closes the message) once a
  // message's last frame is written or dropped.
  static void payloadFreed(void* data, void* hint);
  base::Result<int> sendHeader(const std::string& header, std::stop_token cancel);
  base::Result<size_t> sendData(const std::string& header, zmq::message_t& payload,
                                std::stop_token cancel);
  base::Result<size_t> publishMeta(const std::string& header);

  const int64_t port_;
  const int64_t metaPort_;

  // Messages handed to ZeroMQ and not yet freed, and the eventfd that each
  // free signals (a waiting sender polls it). Declared before the context:
  // the messages still queued are freed while it ends.
  struct FreedFd {
    int fd;
    ~FreedFd();
  };
  FreedFd freedFd_;
  std::atomic<int> payloadsQueued_{0};

  // Declared before the sockets: closed after them.
  std::optional<zmq::context_t> context_;
  zmq::socket_t dataSocket_;
  zmq::socket_t metaSocket_;
  zmq::socket_t monitor_;  // used by the monitor task only

  base::Mutex lock_;
  int64_t connectedReceivers_ GUARDED_BY(lock_) = 0;  // handshakes minus their disconnections
  uint64_t receiverLosses_ GUARDED_BY(lock_) = 0;     // disconnections of counted receivers

  base::Mutex socketMu_;
  base::CondVar socketFree_;
  bool socketBusy_ GUARDED_BY(socketMu_) = false;      // a sender owns both sockets
  uint64_t receiverEvents_ GUARDED_BY(socketMu_) = 0;  // receiver count changes
  int cancelFd_ = -1;        // eventfd: wakes the socket owner's wait on a cancel
                             // or a receiver count change
  int syncFd_ = -1;          // eventfd: asks the monitor task to count every event there is
  uint64_t syncAsked_ GUARDED_BY(socketMu_) = 0;     // such requests made
  uint64_t syncAnswered_ GUARDED_BY(socketMu_) = 0;  // the latest one the monitor task answered

  // Taken only around a wait for the data socket and by SendBlocked.
  base::Mutex blockedMu_;
  std::chrono::steady_clock::duration blockedTotal_ GUARDED_BY(blockedMu_){};
  std::optional<std::chrono::steady_clock::time_point> blockedSince_ GUARDED_BY(blockedMu_);

  base::Mutex graceMu_;  // a leaf: taken with no other lock held
  std::stop_token graceToken_ GUARDED_BY(graceMu_);                    // the latest cancel seen
  std::chrono::steady_clock::time_point graceEnd_ GUARDED_BY(graceMu_);  // its grace's end

  base::Mutex timeLock_;
  std::optional<std::chrono::steady_clock::time_point> lastSend_ GUARDED_BY(timeLock_);

  std::jthread monitorTask_;
  std::jthread heartbeatTask_;
};

std::unique_ptr<StreamerZmq> NewStreamerZmq(int64_t port, int64_t metaPort);

}  // namespace streamer
