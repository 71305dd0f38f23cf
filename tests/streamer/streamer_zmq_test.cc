#include "streamer/streamer/streamer_zmq.h"

#include <future>
#include <list>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peers.h"

namespace streamer::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

using StreamerZmqTest = StreamerFixture;

TEST_F(StreamerZmqTest, NoReceiverRefusesAndSendsNothing) {
  Start();
  BytesMessage refused(R"({"refused":1})", "payload");
  auto sent = streamer->Send(refused);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Message(),
            "zmq socket cannot deliver message: 0 receiver connected, must be 1 and only 1");
  ASSERT_NE(sent.error().Cause(), nullptr);
  EXPECT_EQ(sent.error().Cause()->Message(), "0 receiver connected, must be 1 and only 1");
  EXPECT_TRUE(sent.error().Is(ErrNotReady()));
  EXPECT_EQ(streamer->TimeSinceLastSend(), std::chrono::nanoseconds::max());

  // Peers that join afterwards get the next message first: the refused one
  // was never queued.
  Peer sub(peers, zmq::socket_type::sub, metaPort);
  Peer pull(peers, zmq::socket_type::pull, port);
  ASSERT_TRUE(WaitForReceivers(1));
  SyncMeta(pull, sub);
  BytesMessage next(R"({"next":1})", "");
  ASSERT_TRUE(streamer->Send(next).has_value());
  EXPECT_THAT(pull.Receive(), ::testing::Optional(ElementsAre(R"({"next":1})", "")));
  EXPECT_THAT(NextMeta(sub), ::testing::Optional(ElementsAre(R"({"next":1})", "")));
}

TEST_F(StreamerZmqTest, OneReceiverGetsTwoFramesAndMetaGetsHeader) {
  Start();
  Peer sub(peers, zmq::socket_type::sub, metaPort);
  Peer pull(peers, zmq::socket_type::pull, port);
  ASSERT_TRUE(WaitForReceivers(1));
  SyncMeta(pull, sub);
  EXPECT_TRUE(streamer->IsReady().has_value()) << "a subscriber must not count";

  std::string pixels(4 << 20, '\0');
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i * 7);
  std::atomic<int> frees = 0;
  const struct {
    std::string header, payload;
  } messages[] = {{R"({"frame":1})", pixels}, {R"({"frame":2})", ""}, {R"({"close":1})", "x"}};
  for (const auto& m : messages) {
    BytesMessage message(m.header, m.payload, &frees);
    auto sent = streamer->Send(message);
    ASSERT_TRUE(sent.has_value()) << sent.error().Message();
    EXPECT_LT(streamer->TimeSinceLastSend(), std::chrono::seconds(5));
  }
  for (const auto& m : messages) {
    EXPECT_THAT(pull.Receive(), ::testing::Optional(ElementsAre(m.header, m.payload)));
    EXPECT_THAT(NextMeta(sub), ::testing::Optional(ElementsAre(m.header, "")));
  }
  // Every payload buffer is freed exactly once (by ZeroMQ when handed over).
  EXPECT_TRUE(WaitFor([&] { return frees >= 3; }));
  streamer.reset();
  EXPECT_EQ(frees, 3);
}

// A receiver that stops reading fills the bounded queue; the next send waits
// for it without blocking IsReady. A cancel alone does not end the wait while
// the receiver is connected (it is owed the message, e.g. a close message):
// the message goes out once it reads again, and is dropped once it leaves.
TEST_F(StreamerZmqTest, CancelledSendWaitsForAConnectedReceiverOnly) {
  enum class Receiver { ReadsAgain, Leaves, Freezes };
  for (const Receiver receiver : {Receiver::ReadsAgain, Receiver::Leaves, Receiver::Freezes}) {
    SCOPED_TRACE(static_cast<int>(receiver));
    // One free counter per message, alive until ZeroMQ has freed every payload.
    std::list<std::atomic<int>> frees;
    streamer = NewStreamerZmq(port, metaPort);
    streamer->StopGrace = 1500ms;
    ASSERT_TRUE(streamer->Bind().has_value());
    zmq::socket_t stalled(peers, zmq::socket_type::pull);
    stalled.set(zmq::sockopt::linger, 0);
    stalled.set(zmq::sockopt::rcvhwm, 1);
    stalled.set(zmq::sockopt::rcvbuf, 64 << 10);
    stalled.connect("tcp://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(WaitForReceivers(1));

    const std::string payload(1 << 20, 'p');
    for (int sent = 0;; ++sent) {
      ASSERT_LT(sent, 1000) << "the queue never filled";
      std::stop_source cancel;
      BytesMessage message(R"({"last":1})", payload, &frees.emplace_back(0));
      std::promise<base::Result<void>> result;
      std::jthread sender(
          [&] { result.set_value(streamer->SendCancellable(message, cancel.get_token())); });
      auto done = result.get_future();
      // Blocked on the stalled receiver once the send has waited a whole
      // second for the socket by the streamer's own count, with no end: a
      // busy machine only slows a send that goes through.
      const auto blockedBefore = streamer->SendBlocked();
      bool blocked = false;
      ASSERT_TRUE(WaitFor(
          [&] {
            if (done.wait_for(0s) == std::future_status::ready) return true;
            return blocked = streamer->SendBlocked() - blockedBefore >= 1s;
          },
          60s));
      if (!blocked) {
        ASSERT_TRUE(done.get().has_value());
        continue;
      }
      // Blocked on the stalled receiver: the count is still readable.
      EXPECT_TRUE(streamer->IsReady().has_value());
      cancel.request_stop();
      EXPECT_EQ(done.wait_for(500ms), std::future_status::timeout)
          << "a cancel must not drop a message owed to a connected receiver";
      if (receiver != Receiver::ReadsAgain) {
        // Gone, or connected but never reading again: the stop is not held.
        if (receiver == Receiver::Leaves) stalled.close();
        ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
        auto r = done.get();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().Message(),
                  receiver == Receiver::Leaves
                      ? "send cancelled while waiting for the receiver"
                      : "send cancelled while waiting for the receiver: the receiver took "
                        "nothing within 1500 ms of the stop");
        EXPECT_EQ(frees.back(), 1) << "the cancelled payload is freed at once";
        if (receiver == Receiver::Freezes) {
          // The next message of the same stop (the close message) gets no
          // grace period of its own.
          BytesMessage close(R"({"close":1})", "");
          const auto start = std::chrono::steady_clock::now();
          EXPECT_FALSE(streamer->SendCancellable(close, cancel.get_token()).has_value());
          EXPECT_LT(std::chrono::steady_clock::now() - start, streamer->StopGrace)
              << "a grace period of its own";
          EXPECT_THAT(logs.Lines(),
                      ::testing::Contains(::testing::StartsWith("message not delivered (")));
        }
      } else {
        // Reads everything queued: the waiting message arrives last.
        zmq::message_t header, body;
        for (int read = 0; read <= sent; ++read) {
          ASSERT_TRUE(stalled.recv(header, zmq::recv_flags::none));
          ASSERT_TRUE(stalled.recv(body, zmq::recv_flags::none));
        }
        ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(done.get().has_value());
        EXPECT_EQ(header.to_string(), R"({"last":1})");
      }
      break;
    }
    streamer.reset();
  }
}

TEST_F(StreamerZmqTest, TwoReceiversAreRefused) {
  Start();
  Peer first(peers, zmq::socket_type::pull, port);
  Peer second(peers, zmq::socket_type::pull, port);
  ASSERT_TRUE(WaitForReceivers(2));
  EXPECT_EQ(streamer->IsReady().error().Message(), "2 receiver connected, must be 1 and only 1");
  BytesMessage message(R"({"frame":1})", "");
  EXPECT_EQ(streamer->Send(message).error().Message(),
            "zmq socket cannot deliver message: 2 receiver connected, must be 1 and only 1");
  second.Close();
  ASSERT_TRUE(WaitForReceivers(1));
  EXPECT_TRUE(streamer->Send(message).has_value());
}

// A TCP client of the data port that is not a ZeroMQ peer.
class TcpClient {
 public:
  TcpClient(int port, const std::string& says) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (!says.empty()) {
      EXPECT_EQ(::send(fd_, says.data(), says.size(), MSG_NOSIGNAL), ssize_t(says.size()));
    }
  }
  ~TcpClient() { ::close(fd_); }

 private:
  int fd_;
};

// Port scans and clients of other protocols never count as receivers: they
// neither block an arm nor take a share of the messages.
TEST_F(StreamerZmqTest, ConnectionsThatNeverShakeHandsAreNotReceivers) {
  Start();
  auto silent = std::make_unique<TcpClient>(port, "");
  TcpClient http(port, "GET / HTTP/1.0\r\n\r\n");
  TcpClient garbage(port, std::string("\xff\0\0\0\0\0\0\0\x01\x7fjunk", 14));
  Peer pull(peers, zmq::socket_type::pull, port);
  ASSERT_TRUE(WaitForReceivers(1));
  for (int i = 0; i < 6; ++i) {
    BytesMessage message(fmt::format(R"({{"frame":{}}})", i), "p");
    ASSERT_TRUE(streamer->Send(message).has_value());
  }
  for (int i = 0; i < 6; ++i) {
    EXPECT_THAT(pull.Receive(), ::testing::Optional(ElementsAre(fmt::format(R"({{"frame":{}}})", i), "p")));
  }
  silent.reset();  // its leaving uncounts nobody
  {
    Peer second(peers, zmq::socket_type::pull, port);
    ASSERT_TRUE(WaitForReceivers(2));
  }
  ASSERT_TRUE(WaitForReceivers(1));
  pull.Close();
  ASSERT_TRUE(WaitForReceivers(0));
}

TEST(ReceiversTest, OnlyConnectionsThatShookHandsCount) {
  struct Event {
    uint16_t number;
    int32_t fd;
    int change;
  };
  struct Case {
    std::string name;
    std::vector<Event> events;
  };
  constexpr uint16_t accepted = ZMQ_EVENT_ACCEPTED, shaken = ZMQ_EVENT_HANDSHAKE_SUCCEEDED,
                     failed = ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL, gone = ZMQ_EVENT_DISCONNECTED;
  // What the kernel has seen of each descriptor: 5 is a silent scan, 6 sent
  // its greeting and stalled, 9 stalled in the middle of its READY command
  // but got its last bytes most recently, 7 and 8 shook hands; 4 is gone.
  const auto probe = [](int fd) -> std::optional<Receivers::Traffic> {
    switch (fd) {
      case 5: return Receivers::Traffic{0, 9000};
      case 6: return Receivers::Traffic{64, 5000};
      case 9: return Receivers::Traffic{80, 0};
      case 7: case 8: return Receivers::Traffic{92, 3};
      default: return std::nullopt;
    }
  };
  const std::vector<Case> cases = {
      {"a receiver comes and goes", {{accepted, 7, 0}, {shaken, 0, +1}, {gone, 7, -1}}},
      {"a scan comes and goes", {{accepted, 5, 0}, {failed, 5, 0}, {gone, 5, 0}}},
      {"a scan is refused without a handshake event", {{accepted, 5, 0}, {gone, 5, 0}}},
      {"the receiver shakes hands while a scan waits",
       {{accepted, 5, 0}, {accepted, 7, 0}, {shaken, 0, +1}, {gone, 5, 0}, {gone, 7, -1}}},
      {"a greeting alone takes no handshake",
       {{accepted, 6, 0}, {accepted, 7, 0}, {shaken, 0, +1}, {failed, 104, 0}, {gone, 6, 0},
        {gone, 7, -1}}},
      {"a stalled peer credited by mistake gives its count back as it fails",
       {{accepted, 9, 0}, {accepted, 7, 0}, {shaken, 0, +1}, {failed, 0, 0}, {gone, 9, 0},
        {gone, 7, -1}}},
      {"a receiver that leaves after another's failed handshake still counts down",
       {{accepted, 7, 0}, {shaken, 0, +1}, {accepted, 5, 0}, {failed, 0, 0}, {gone, 5, 0},
        {gone, 7, -1}}},
      {"two receivers", {{accepted, 7, 0}, {accepted, 8, 0}, {shaken, 0, +1}, {shaken, 0, +1},
                         {gone, 8, -1}, {gone, 7, -1}}},
      {"a descriptor used again",
       {{accepted, 7, 0}, {gone, 7, 0}, {accepted, 7, 0}, {shaken, 0, +1}, {gone, 7, -1}}},
      {"a receiver gone before its handshake is seen", {{accepted, 4, 0}, {shaken, 0, +1}, {gone, 4, -1}}},
      {"a handshake whose acceptance was not seen", {{shaken, 0, +1}, {gone, 10, -1}, {gone, 10, 0}}},
      {"other events", {{ZMQ_EVENT_LISTENING, 3, 0}, {ZMQ_EVENT_CLOSED, 3, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receivers receivers(probe);
    for (const Event& e : c.events) EXPECT_EQ(receivers.OnEvent(e.number, e.fd), e.change);
  }
}

TEST_F(StreamerZmqTest, LogsBindingAndReceiversComingAndGoing) {
  Start();
  {
    Peer pull(peers, zmq::socket_type::pull, port);
    ASSERT_TRUE(WaitForReceivers(1));
  }
  ASSERT_TRUE(WaitForReceivers(0));
  streamer.reset();  // no more logging threads
  EXPECT_THAT(logs.Lines(),
              IsSupersetOf({fmt::format("streamer data socket bound to tcp://*:{}", port),
                            fmt::format("streamer meta socket bound to tcp://*:{}", metaPort),
                            std::string("streamer monitor connected to inproc://monitor-push"),
                            std::string("receiver connected"),
                            std::string("receiver disconneced")}));
}

TEST_F(StreamerZmqTest, DataPortInUseFailsBindBeforeTheMetaSocket) {
  zmq::socket_t squatter(peers, zmq::socket_type::pull);
  squatter.set(zmq::sockopt::linger, 0);
  squatter.bind("tcp://*:" + std::to_string(port));

  streamer = NewStreamerZmq(port, metaPort);
  auto bound = streamer->Bind();
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().Message(),
            "could not bind to data socket for publishing: Address already in use");
  EXPECT_EQ(bound.error().FindCode(), EADDRINUSE);
  // The meta port was never taken.
  zmq::socket_t meta(peers, zmq::socket_type::pub);
  meta.set(zmq::sockopt::linger, 0);
  EXPECT_NO_THROW(meta.bind("tcp://*:" + std::to_string(metaPort)));
}

// A port beyond 65535 would be bound modulo 65536, somewhere else than asked.
TEST_F(StreamerZmqTest, PortsOutOfRangeFailBind) {
  const struct {
    int64_t data, meta;
    const char* error;
  } cases[] = {
      {99999, metaPort, "could not bind to data socket for publishing: invalid port 99999"},
      {-1, metaPort, "could not bind to data socket for publishing: invalid port -1"},
      {port, 70000, "could not connect to meta socket for publishing: invalid port 70000"},
  };
  for (const auto& c : cases) {
    auto s = NewStreamerZmq(c.data, c.meta);
    auto bound = s->Bind();
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error().Message(), c.error);
  }
}

TEST_F(StreamerZmqTest, MetaPortInUseFailsBind) {
  zmq::socket_t squatter(peers, zmq::socket_type::pub);
  squatter.set(zmq::sockopt::linger, 0);
  squatter.bind("tcp://*:" + std::to_string(metaPort));
  streamer = NewStreamerZmq(port, metaPort);
  EXPECT_EQ(streamer->Bind().error().Message(),
            "could not connect to meta socket for publishing: Address already in use");
}

TEST_F(StreamerZmqTest, DestructionLeavesNoThreadOrPortBehind) {
  auto round = [&] {
    Start(NewHeartBeater(std::chrono::milliseconds(0)));
    zmq::context_t ctx;
    Peer pull(ctx, zmq::socket_type::pull, port);
    ASSERT_TRUE(pull.Receive().has_value()) << "heartbeat expected";
    streamer.reset();  // the same ports are bound again in the next round
  };
  // Counted after the first round: sanitizer runtimes start a thread of
  // their own on first use.
  round();
  const size_t before = ThreadCount();
  round();
  round();
  EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
}  // namespace streamer::testing
