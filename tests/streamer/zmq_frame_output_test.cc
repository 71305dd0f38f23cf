// ZmqFrameOutput: what a frame record becomes on the wire (the header's
// bytes, the payload untouched), the close message, the errors it wraps and
// the receivers it counts as lost since Begin. Over a Sender that records.
#include "streamer/streamer/zmq_frame_output.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "streamer/types/detector_config.h"

namespace {

// Keeps each message's two frames; fails every send while told to.
class RecordingSender final : public streamer::Sender {
 public:
  base::Result<void> IsReady() override EXCLUDES(mu_) {
    base::MutexLock g(mu_);
    if (notReady_) return base::Fail(*notReady_);
    return {};
  }
  // The message is split into frames before mu_ is taken, so its code runs outside the lock and
  // its own error wins over a planted one. A planted failure returns before the push, so sent_
  // holds only sends that succeeded.
  base::Result<void> Send(streamer::QuorvelMessage& message) override EXCLUDES(mu_) {
    auto frames = message.MultiPart();
    if (!frames) return base::Fail(frames.error());
    base::MutexLock g(mu_);
    if (failure_) return base::Fail(*failure_);
    // The payload is copied into a string because the frames, and the buffer in them, end with
    // this call.
    sent_.push_back({frames->header, std::string(reinterpret_cast<const char*>(frames->payload.data()),
                                                 frames->payload.size())});
    return {};
  }
  uint64_t ReceiverLosses() override EXCLUDES(mu_) {
    base::MutexLock g(mu_);
    return losses_;
  }

  // The error stays in force for later sends until replaced; nullopt lets them succeed again.
  // IsReady is unaffected, as it answers from notReady_ alone.
  void Fail(std::optional<base::Error> err) EXCLUDES(mu_) {
    base::MutexLock g(mu_);
    failure_ = std::move(err);
  }
  void NotReady(std::optional<base::Error> err) EXCLUDES(mu_) {
    base::MutexLock g(mu_);
    notReady_ = std::move(err);
  }
  void LoseReceiver() EXCLUDES(mu_) {
    base::MutexLock g(mu_);
    ++losses_;
  }
  std::vector<std::pair<std::string, std::string>> Sent() EXCLUDES(mu_) {
    base::MutexLock g(mu_);
    return sent_;
  }

 private:
  base::Mutex mu_;
  std::vector<std::pair<std::string, std::string>> sent_ GUARDED_BY(mu_);
  std::optional<base::Error> failure_ GUARDED_BY(mu_);
  std::optional<base::Error> notReady_ GUARDED_BY(mu_);
  // A running total that is never reset: telling new losses from old ones takes an earlier value
  // to compare with.
  uint64_t losses_ GUARDED_BY(mu_) = 0;
};

base::Buffer Bytes(const std::string& s) { return base::Buffer::CopyOf(std::as_bytes(std::span(s))); }

TEST(ZmqFrameOutput, FrameRecordBecomesTheHeaderAndThePayloadGoesAsItIs) {
  RecordingSender sender;
  streamer::ZmqFrameOutput out(sender);
  streamer::FrameRecord record;
  record.number = 3;
  record.lz4 = true;
  record.timestamp = 1700000000123456;
  record.width = 1024;
  record.height = 512;
  record.dtype = "uint8";
  record.receiverConfig = std::make_shared<const types::ReceiverConfig>(
      std::map<std::string, types::Value>{{"path", "/data/<run>"}, {"n", 2.0}});
  // TriggerMode is given first but expected after BitOfDepth, so the output does not follow the
  // order written here.
  record.detectorConfig = std::make_shared<const types::DetectorConfig>(
      types::DetectorConfig{{{"TriggerMode", "SoftwareTrigger"}, {"BitOfDepth", 8}}});
  ASSERT_TRUE(out.Frame(record, Bytes("pixels"), {}));
  ASSERT_TRUE(out.Close({}));

  const auto sent = sender.Sent();
  ASSERT_EQ(sent.size(), 2u);
  // lz4 = true shows up as lz4_compression, while compression still reads none.
  EXPECT_EQ(sent[0].first,
            R"({"frame_number":3,"image_meta":{"compression":"none","dtype":"uint8","height":512,)"
            R"("lz4_compression":true,"timestamp":1700000000123456,"width":1024},)"
            R"("receiver_config":{"n":2,"path":"/data/\u003crun\u003e"},)"
            R"("detector_config":{"BitOfDepth":8,"TriggerMode":"SoftwareTrigger"}})");
  EXPECT_EQ(sent[0].second, "pixels");
  // A close message carries frame number 0 and null for image_meta and receiver_config, but an
  // empty object for detector_config.
  EXPECT_EQ(sent[1].first,
            R"({"frame_number":0,"image_meta":null,"receiver_config":null,"detector_config":{}})");
  EXPECT_EQ(sent[1].second, "");
}

TEST(ZmqFrameOutput, FailuresSayWhichMessageWasNotSent) {
  RecordingSender sender;
  streamer::ZmqFrameOutput out(sender);
  // Ready must hand on the sender's error unchanged, while Frame and Close each put their own
  // prefix before it.
  sender.NotReady(base::Error("0 receiver connected, must be 1 and only 1"));
  EXPECT_EQ(out.Ready().error().Message(), "0 receiver connected, must be 1 and only 1");
  sender.Fail(base::Error("Resource temporarily unavailable"));
  EXPECT_EQ(out.Frame({}, {}, {}).error().Message(),
            "sender could not send frame message: Resource temporarily unavailable");
  EXPECT_EQ(out.Close({}).error().Message(),
            "sender could not send close message: Resource temporarily unavailable");
}

// A receiver lost counts from the latest Begin on, whoever is connected now.
TEST(ZmqFrameOutput, ReceiverLossesCountFromBegin) {
  RecordingSender sender;
  streamer::ZmqFrameOutput out(sender);
  sender.LoseReceiver();  // before any acquisition
  // The sender's total is already 1 here, so an output that reported any nonzero total would fail
  // the next check.
  out.Begin({64, 64, 2});
  EXPECT_FALSE(out.ReceiverLost());
  sender.LoseReceiver();
  // Asked twice in a row: the first answer must not use up the loss, or the dereference below
  // would have nothing to read.
  ASSERT_TRUE(out.ReceiverLost());
  EXPECT_EQ(out.ReceiverLost()->Message(),
            "the receiver went away during the acquisition: frames queued for it may be lost");
  out.Begin({64, 64, 2});
  EXPECT_FALSE(out.ReceiverLost());
}

}  // namespace
