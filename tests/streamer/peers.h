#pragma once
// Test helpers: free ports, waiting for a condition, log capture, real
// ZeroMQ peers on loopback, and messages made of given bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include <gtest/gtest.h>

#include "base/log.h"
#include "streamer/streamer/streamer_zmq.h"
#include "streamer/streamer/quorvel_message.h"
#include "tests/support/log_capture.h"

namespace streamer::testing {

using namespace std::chrono_literals;

// A TCP port nobody listens on right now, never handed out twice in this
// process: a fixture picks its data and meta port before binding either.
inline int FreePort() {
  static std::mutex mu;
  static std::set<int> handedOut;
  std::lock_guard lock(mu);
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    const int err = errno;
    ::close(fd);
    if (!bound) ADD_FAILURE() << "no free port: " << std::strerror(err);
    if (!bound || handedOut.insert(ntohs(addr.sin_port)).second) return ntohs(addr.sin_port);
  }
}

// Polls cond until it holds or the deadline passes; returns its last value.
template <typename F>
bool WaitFor(F&& cond, std::chrono::milliseconds deadline = 5s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

using testsupport::LogCapture;

// A message of fixed bytes. The payload's free function counts its calls.
class BytesMessage final : public QuorvelMessage {
 public:
  BytesMessage(std::string header, std::string payload, std::atomic<int>* frees = nullptr)
      : header_(std::move(header)), payload_(std::move(payload)), frees_(frees) {}
  base::Result<MultiPartFrames> MultiPart() override {
    auto buffer = base::Buffer::CopyOf(std::as_bytes(std::span(payload_)));
    if (frees_ != nullptr) {
      const auto released = buffer.Release();
      buffer = base::Buffer(released.data, payload_.size(), &CountingFree, frees_);
    }
    return MultiPartFrames{header_, std::move(buffer)};
  }

 private:
  static void CountingFree(void* data, void* hint) {
    std::free(data);
    static_cast<std::atomic<int>*>(hint)->fetch_add(1);
  }
  std::string header_;
  std::string payload_;
  std::atomic<int>* frees_;
};

using Frames = std::vector<std::string>;

// A PULL or SUB peer connected to 127.0.0.1:port.
class Peer {
 public:
  Peer(zmq::context_t& ctx, zmq::socket_type type, int port) : socket_(ctx, type) {
    socket_.set(zmq::sockopt::linger, 0);
    socket_.set(zmq::sockopt::rcvtimeo, 5000);
    if (type == zmq::socket_type::sub) socket_.set(zmq::sockopt::subscribe, "");
    socket_.connect("tcp://127.0.0.1:" + std::to_string(port));
  }
  // The next whole message, or nothing within timeout.
  std::optional<Frames> Receive(std::chrono::milliseconds timeout = 5s) {
    socket_.set(zmq::sockopt::rcvtimeo, static_cast<int>(timeout.count()));
    Frames frames;
    do {
      zmq::message_t part;
      if (!socket_.recv(part)) return std::nullopt;
      frames.push_back(part.to_string());
    } while (socket_.get(zmq::sockopt::rcvmore));
    return frames;
  }
  void Close() { socket_.close(); }

 private:
  zmq::socket_t socket_;
};

inline const std::string kSyncHeader = R"({"sync":1})";

// A bound streamer on free ports, peers' context and a log capture.
class StreamerFixture : public ::testing::Test {
 protected:
  void Start(std::shared_ptr<HeartBeater> beater = nullptr) {
    streamer = NewStreamerZmq(port, metaPort);
    streamer->Heartbeater = std::move(beater);
    auto bound = streamer->Bind();
    ASSERT_TRUE(bound.has_value()) << bound.error().Message();
  }
  void TearDown() override { streamer.reset(); }

  // Waits until the streamer counts n receivers.
  bool WaitForReceivers(int64_t n) {
    const std::string want = fmt::format("{} receiver connected, must be 1 and only 1", n);
    return WaitFor([&] {
      auto ready = streamer->IsReady();
      return n == 1 ? ready.has_value() : !ready && ready.error().Message() == want;
    });
  }

  // Sends sync messages until sub sees one, so it misses nothing after.
  void SyncMeta(Peer& pull, Peer& sub) {
    for (;;) {
      BytesMessage sync(kSyncHeader, "");
      ASSERT_TRUE(streamer->Send(sync).has_value());
      ASSERT_TRUE(pull.Receive().has_value());
      if (sub.Receive(50ms)) return;
    }
  }

  // The next message on sub that is not a sync message.
  static std::optional<Frames> NextMeta(Peer& sub, std::chrono::milliseconds timeout = 5s) {
    for (;;) {
      auto frames = sub.Receive(timeout);
      if (!frames || frames->front() != kSyncHeader) return frames;
    }
  }

  LogCapture logs;  // outlives the streamer
  const int port = FreePort();
  const int metaPort = FreePort();
  zmq::context_t peers;
  std::unique_ptr<StreamerZmq> streamer;
};

}  // namespace streamer::testing
