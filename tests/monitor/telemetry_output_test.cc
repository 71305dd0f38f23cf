#include "streamer/monitor/telemetry_output.h"

#include <gtest/gtest.h>

#include <vector>

namespace monitor {
namespace {

// The wrapped output: takes frames until told to refuse them.
class Next final : public streamer::FrameOutput {
 public:
  bool refuse = false;
  int arrived = 0;
  int frames = 0;
  int closes = 0;
  void Begin() override {}
  base::Result<void> Ready() override { return {}; }
  std::optional<base::Error> ReceiverLost() override { return std::nullopt; }
  void Arrived(const streamer::ArrivedFrame&) override { ++arrived; }
  base::Result<void> Frame(const streamer::FrameRecord&, base::Buffer, std::stop_token) override {
    ++frames;
    if (refuse) return base::Fail(base::Error("sender could not send frame message: gone"));
    return {};
  }
  base::Result<void> Close(std::stop_token) override {
    ++closes;
    return {};
  }
};

base::Buffer Bytes(size_t n) { return base::Buffer::CopyOf(std::vector<std::byte>(n)); }

streamer::FrameRecord Numbered(int64_t number, bool lz4 = false, size_t imageBytes = 0) {
  streamer::FrameRecord record;
  record.number = number;
  record.lz4 = lz4;
  record.imageBytes = imageBytes;
  return record;
}

// Sent frames and bytes count only what the wrapped output took; camera
// losses and the preview follow the frames as they arrive; everything is
// handed on, the wrapped output's error unchanged.
TEST(TelemetryOutput, CountsWhatTheWrappedOutputTook) {
  Telemetry telemetry;
  Next next;
  TelemetryOutput out(next, telemetry);

  const std::vector<std::byte> pixels(4 * 2 * 2, std::byte{7});
  out.Arrived({.number = 1, .cameraIndex = 5, .cameraFramesLost = 0, .edge = true, .width = 4,
               .height = 2, .pixels = pixels});
  ASSERT_TRUE(out.Frame(Numbered(1), Bytes(100), {}));
  out.Arrived({.number = 2, .cameraIndex = 8, .cameraFramesLost = 2, .width = 4, .height = 2,
               .pixels = pixels});
  next.refuse = true;
  auto refused = out.Frame(Numbered(2), Bytes(60), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "sender could not send frame message: gone");
  ASSERT_TRUE(out.Close({}));

  EXPECT_EQ(telemetry.counters.framesSent.load(), 1u);
  EXPECT_EQ(telemetry.counters.payloadBytesSent.load(), 100u);
  EXPECT_EQ(telemetry.counters.imageBytesSent.load(), 100u);  // raw: the payload is the image
  EXPECT_EQ(telemetry.counters.cameraFramesLost.load(), 2u);
  EXPECT_EQ((std::vector<int>{next.arrived, next.frames, next.closes}), (std::vector<int>{2, 2, 1}));
  // The first frame of an acquisition is always kept for the preview.
  auto latest = telemetry.preview.Latest(PreviewStore::Clock::now());
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Info().frameNumber, 1);
  EXPECT_EQ(latest->Info().cameraIndex, 5u);
}

// The image bytes before compression beside the payload as sent: a
// compression ratio for the dashboards.
TEST(TelemetryOutput, CountsImageBytesBeforeCompression) {
  Telemetry telemetry;
  Next next;
  TelemetryOutput out(next, telemetry);
  ASSERT_TRUE(out.Frame(Numbered(1, true, 8192), Bytes(3000), {}));
  ASSERT_TRUE(out.Frame(Numbered(2, false, 8192), Bytes(8192), {}));
  EXPECT_EQ(telemetry.counters.payloadBytesSent.load(), 11192u);
  EXPECT_EQ(telemetry.counters.imageBytesSent.load(), 16384u);
}

}  // namespace
}  // namespace monitor
