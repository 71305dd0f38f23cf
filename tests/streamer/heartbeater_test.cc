#include "streamer/streamer/heartbeater.h"

#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peers.h"
#include "streamer/streamer/heartbeat.h"

namespace streamer::testing {
namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The "time" of a heartbeat header, or -1 when the header is not exactly a
// heartbeat's.
int64_t HeartbeatTime(const std::string& header) {
  static const std::regex shape(R"(\{"time":(\d+),"type":"heartbeat","version":1\})");
  std::smatch m;
  if (!std::regex_match(header, m, shape)) return -1;
  return std::stoll(m[1]);
}

TEST(Heartbeat, RendersExactHeaderAndEmptyPayload) {
  const int64_t before = NowNs();
  Heartbeat beat;
  auto frames = beat.MultiPart();
  const int64_t after = NowNs();
  ASSERT_TRUE(frames.has_value());
  const int64_t time = HeartbeatTime(frames->header);
  EXPECT_GE(time, before) << frames->header;
  EXPECT_LE(time, after);
  EXPECT_TRUE(frames->payload.empty());
}

// A pipe whose answers the test sets; counts the calls the task makes.
class FakePipe final : public OutputPipe {
 public:
  std::chrono::nanoseconds since = std::chrono::nanoseconds::max();
  std::optional<base::Error> notReady;
  std::optional<base::Error> sendError;
  std::atomic<int> timeCalls = 0, readyCalls = 0, sendCalls = 0;

  std::chrono::nanoseconds TimeSinceLastSend() override {
    ++timeCalls;
    return since;
  }
  base::Result<void> IsReady() override {
    ++readyCalls;
    if (notReady) return base::Fail(*notReady);
    return {};
  }
  base::Result<void> Send(QuorvelMessage& message) override {
    auto frames = message.MultiPart();
    EXPECT_NE(HeartbeatTime(frames->header), -1);
    ++sendCalls;
    if (sendError) return base::Fail(*sendError);
    return {};
  }
};

// Runs a beater on pipe until watched reaches 3 calls, then stops it.
void RunUntil(FakePipe& pipe, std::chrono::nanoseconds interval, std::atomic<int>& watched) {
  auto beater = NewHeartBeater(interval);
  std::latch started(1);
  std::jthread task([&] { beater->Start(pipe, &started); });
  started.wait();
  EXPECT_TRUE(WaitFor([&] { return watched >= 3; }));
  beater->Stop();
}

TEST(HeartbeatTask, DecidesEachTick) {
  const base::Error notReady("0 receiver connected, must be 1 and only 1", ErrNotReady());
  {  // quiet for less than the interval: nothing more is asked
    FakePipe pipe;
    pipe.since = std::chrono::seconds(1);
    RunUntil(pipe, std::chrono::seconds(2), pipe.timeCalls);
    EXPECT_EQ(pipe.readyCalls, 0);
    EXPECT_EQ(pipe.sendCalls, 0);
  }
  {  // due but no receiver: skipped silently
    FakePipe pipe;
    pipe.notReady = notReady;
    RunUntil(pipe, std::chrono::seconds(2), pipe.readyCalls);
    EXPECT_EQ(pipe.sendCalls, 0);
  }
  {  // due (equal counts) and ready: a heartbeat each tick
    FakePipe pipe;
    pipe.since = std::chrono::seconds(2);
    RunUntil(pipe, std::chrono::seconds(2), pipe.sendCalls);
  }
  {  // the receiver leaves between the check and the send: the task goes on
    FakePipe pipe;
    pipe.sendError = base::Wrap("zmq socket cannot deliver message", notReady);
    RunUntil(pipe, std::chrono::seconds(0), pipe.sendCalls);
  }
}

TEST(HeartbeatTaskDeathTest, FailedSendStopsTheService) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakePipe pipe;
        pipe.sendError = base::Error("Connection reset by peer");
        HeartBeater beater(std::chrono::seconds(0));
        beater.Start(pipe);
      },
      ::testing::ExitedWithCode(1), "^error: could not send heartbeat: Connection reset by peer\n$");
}

TEST(HeartbeatTask, StopEndsTheTaskPromptly) {
  FakePipe pipe;
  pipe.since = std::chrono::nanoseconds(0);
  auto beater = NewHeartBeater(std::chrono::hours(1));
  beater->Stop();  // before Start: the task ends at once
  const auto t0 = std::chrono::steady_clock::now();
  beater->Start(pipe);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, HeartBeater::kTick);
  EXPECT_EQ(pipe.timeCalls, 0);
}

using HeartbeatStreamTest = StreamerFixture;

TEST_F(HeartbeatStreamTest, FirstMessageToANewReceiverIsAHeartbeat) {
  Start(NewHeartBeater(std::chrono::seconds(10)));
  Peer pull(peers, zmq::socket_type::pull, port);
  auto first = pull.Receive();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 2u);
  EXPECT_NE(HeartbeatTime(first->at(0)), -1) << first->at(0);
  EXPECT_EQ(first->at(1), "");
  // The heartbeat counts as a send (the receiver may see it a moment before
  // the send completes).
  EXPECT_TRUE(WaitFor([&] { return streamer->TimeSinceLastSend() < std::chrono::seconds(10); }));
}

TEST_F(HeartbeatStreamTest, HeldBackWhileMessagesFlowThenResumed) {
  const auto interval = std::chrono::seconds(1);
  Start(NewHeartBeater(interval));
  Peer sub(peers, zmq::socket_type::sub, metaPort);
  Peer pull(peers, zmq::socket_type::pull, port);
  auto first = pull.Receive();  // due at once: nothing was ever sent
  ASSERT_TRUE(first.has_value());
  const int64_t firstTime = HeartbeatTime(first->at(0));
  ASSERT_NE(firstTime, -1);
  SyncMeta(pull, sub);  // its messages hold heartbeats back too

  const auto frameHeader = [](int i) { return fmt::format(R"({{"frame":{}}})", i); };
  std::vector<std::string> sent;  // headers in the order the receiver saw them
  std::chrono::steady_clock::time_point lastFrame = std::chrono::steady_clock::now();
  for (int i = 0; i < 25; ++i) {  // about 1.25 s of frames, one each 50 ms
    BytesMessage frame(frameHeader(i), "pixels");
    const auto previous = lastFrame;
    ASSERT_TRUE(streamer->Send(frame).has_value());
    lastFrame = std::chrono::steady_clock::now();
    auto got = pull.Receive();
    // A heartbeat between two frames only where this thread stalled for a
    // whole interval between them (a loaded machine), never while they flow.
    while (got && HeartbeatTime(got->at(0)) != -1) {
      EXPECT_GE(lastFrame - previous, interval - 50ms) << "a heartbeat while frames flowed";
      sent.push_back(got->at(0));
      got = pull.Receive();
    }
    ASSERT_THAT(got, ::testing::Optional(::testing::ElementsAre(frameHeader(i), "pixels")));
    sent.push_back(frameHeader(i));
    std::this_thread::sleep_for(50ms);  // the frame rate, not a synchronisation
  }
  auto beat = pull.Receive();
  const auto gap = std::chrono::steady_clock::now() - lastFrame;
  ASSERT_TRUE(beat.has_value());
  EXPECT_GT(HeartbeatTime(beat->at(0)), firstTime) << beat->at(0);
  EXPECT_GE(gap, interval - 50ms);

  // The meta socket carried the same sequence.
  auto meta = NextMeta(sub);
  while (meta && meta->at(0) == first->at(0)) meta = NextMeta(sub);
  for (const std::string& header : sent) {
    EXPECT_THAT(meta, ::testing::Optional(::testing::ElementsAre(header, "")));
    meta = sub.Receive();
  }
  EXPECT_THAT(meta, ::testing::Optional(::testing::ElementsAre(beat->at(0), "")));
}

}  // namespace
}  // namespace streamer::testing
