// The controller between a fake Camera and a recording FrameOutput: what
// the camera delivers reaches the output unchanged, and the states reach
// every observer in the order they are recorded.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bitshuffle/reference/bshuf.h"
#include "base/mutex.h"
#include "fake_camera.h"
#include "streamer/dhyana/controller.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace {

using testsupport::Eventually;

types::Config Cfg(int64_t frames, const std::string& mode, bool lz4) {
  types::Config c;
  c.StreamerConfig = {frames, lz4};
  c.DetectorConfig.Features = {{"TriggerMode", mode}};
  return c;
}

class Observer final : public dhyana::StateObserver {
 public:
  void StateRecorded(const dhyana::State& now) override {
    base::MutexLock g(mu);
    seen.push_back(std::string(dhyana::String(now.Value)) + (now.Error ? " " + now.ErrorText() : ""));
  }
  std::vector<std::string> Seen() {
    base::MutexLock g(mu);
    return seen;
  }

 private:
  base::Mutex mu;
  std::vector<std::string> seen GUARDED_BY(mu);
};

class ControllerSeams : public ::testing::Test {
 protected:
  // A fresh controller, camera and output; the old controller goes first.
  dhyana::Controller& Make(dhyana::Geometry geometry) {
    ctrl.reset();
    output = std::make_unique<dhyanatest::RecordingOutput>();
    auto camera = std::make_unique<dhyanatest::FakeCamera>(geometry);
    cam = camera.get();
    ctrl = std::make_unique<dhyana::Controller>(std::move(camera), *output);
    EXPECT_TRUE(ctrl->Open());
    return *ctrl;
  }

  testsupport::LogCapture log;
  std::unique_ptr<dhyanatest::RecordingOutput> output;
  dhyanatest::FakeCamera* cam = nullptr;  // owned by the controller
  std::unique_ptr<dhyana::Controller> ctrl;
};

// A camera of another geometry than the Dhyana's, 16 and 8 bits a pixel:
// the output sees each frame as the camera made it (its shape, its bytes,
// its index), raw or compressed with the pixel as the element, numbered from
// 1, and one close message per acquisition.
TEST_F(ControllerSeams, FramesReachTheOutputAsTheCameraMadeThem) {
  const struct {
    dhyana::Geometry geometry;
    std::string_view dtype;
  } cases[] = {{{640, 480, 2}, "uint16"}, {{320, 200, 1}, "uint8"}};
  for (const auto& [geometry, dtype] : cases)
  for (const bool lz4 : {false, true}) {
    SCOPED_TRACE(testing::Message() << dtype << (lz4 ? " lz4" : " raw"));
    auto& c = Make(geometry);
    ASSERT_TRUE(c.Configure(Cfg(3, "InternalTrigger", lz4)));
    ASSERT_TRUE(c.Arm());
    ASSERT_TRUE(output->WaitForCloses(1));
    ASSERT_TRUE(Eventually([&] { return c.State().Value == dhyana::StateKey::Idle; }));

    const auto got = output->Get();
    EXPECT_EQ(got.begins, 1);
    EXPECT_EQ(cam->started, std::vector<dhyana::TriggerMode>{dhyana::TriggerMode::Internal});
    ASSERT_EQ(got.arrived.size(), 3u);
    ASSERT_EQ(got.frames.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      const auto n = static_cast<uint32_t>(i + 1);
      const auto want = cam->FrameBytes(n);
      EXPECT_EQ(got.arrived[i].number, n);
      EXPECT_EQ(got.arrived[i].cameraIndex, n);
      EXPECT_EQ(got.arrived[i].width, geometry.width);
      EXPECT_EQ(got.arrived[i].height, geometry.height);
      EXPECT_EQ(got.arrived[i].edge, n == 1 || n == 3);
      EXPECT_EQ(got.arrivedPixels[i], want);
      EXPECT_EQ(got.arrived[i].bytesPerPixel, geometry.bytesPerPixel);
      EXPECT_EQ(got.frames[i].number, n);
      EXPECT_EQ(got.frames[i].lz4, lz4);
      EXPECT_EQ(got.frames[i].width, geometry.width);
      EXPECT_EQ(got.frames[i].height, geometry.height);
      EXPECT_EQ(got.frames[i].dtype, dtype);
      if (!lz4) {
        EXPECT_EQ(got.payloads[i], want);
        continue;
      }
      std::vector<std::byte> decoded(want.size());
      const size_t elem = geometry.bytesPerPixel;
      EXPECT_EQ(bshuf_decompress_lz4(got.payloads[i].data(), decoded.data(), want.size() / elem, elem, 0),
                static_cast<int64_t>(got.payloads[i].size()));
      EXPECT_EQ(decoded, want);
    }
  }
}

// Every recorded state reaches each observer once, in order, starting with
// the one it subscribed in; a failed Arm's ERROR carries its error.
TEST_F(ControllerSeams, ObserversHearEveryStateInOrder) {
  auto& c = Make({64, 64, 2});
  Observer first, second;
  c.Subscribe(first);
  ASSERT_TRUE(c.Configure(Cfg(0, "SoftwareTrigger", false)));
  ASSERT_TRUE(c.Arm());
  c.Subscribe(second);
  ASSERT_TRUE(c.Stop());
  cam->allocateFailure = base::Error("no memory");
  ASSERT_FALSE(c.Arm());
  ASSERT_TRUE(c.Reset());

  EXPECT_EQ(first.Seen(), (std::vector<std::string>{"IDLE", "RUNNING", "IDLE", "ERROR no memory", "IDLE"}));
  EXPECT_EQ(second.Seen(), (std::vector<std::string>{"RUNNING", "IDLE", "ERROR no memory", "IDLE"}));
}

}  // namespace

// The pixel type receivers read comes from the pixel size alone.
TEST(Geometry, DtypeFollowsThePixelSize) {
  const std::pair<uint32_t, std::string_view> cases[] = {
      {1, "uint8"}, {2, "uint16"}, {4, "uint32"}, {8, "uint64"}, {3, "uint16"}, {0, "uint16"}};
  for (const auto& [bytes, dtype] : cases) {
    EXPECT_EQ((dhyana::Geometry{2, 2, bytes}.Dtype()), dtype) << bytes << " bytes a pixel";
  }
}
