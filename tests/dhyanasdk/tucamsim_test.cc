// The simulated camera as the service relies on it, through DhyanaSDK and
// the linked libFLAT_TUCamApi.so. Knobs are read at InitialiseLibrary.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "streamer/dhyana/dhyanasdk/dhyana_sdk.h"

namespace dhyanasdk {
namespace {

using namespace std::chrono_literals;

// 2048 by 2048 pixels of 2 bytes each, 8388608 bytes.
constexpr size_t kFrameBytes = 2048 * 2048 * 2;
// An upper bound for things that should happen much sooner; it is used up only when a test is
// failing.
constexpr auto kDeadline = 10s;

// The frame index written into the image; the frame record's index (which
// DhyanaSDK hands over beside the image) must agree with it.
uint64_t frameIndex(const Frame& frame) {
  uint64_t index = 0;
  // The index is stored lowest byte first, so reading goes from byte 7 down to byte 0: bytes 1, 2,
  // 0... give 2 * 256 + 1 = 513.
  for (int i = 7; i >= 0; --i) index = (index << 8) | static_cast<uint8_t>(frame.Image.data()[i]);
  // The image holds 64 bits and the frame record 32, so only the low half can be compared.
  EXPECT_EQ(frame.Index, static_cast<uint32_t>(index));
  return index;
}

class TucamsimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Environment variables belong to the whole process, so a knob set by one test would otherwise
    // still be there for the next.
    for (const char* knob : {"TUCAMSIM_CAMERAS", "TUCAMSIM_MODEL", "TUCAMSIM_EXTERNAL_HZ", "TUCAMSIM_FAIL"}) {
      unsetenv(knob);
    }
  }
  // Undoes the setup in reverse order. Results are ignored because a test may never have opened or
  // started anything. StopAbortsAPendingWait also calls this between its cases, so it has to work
  // more than once.
  void TearDown() override {
    (void)sdk.StopCapture();
    (void)sdk.ReleaseBuffer();
    (void)sdk.Close();
    (void)sdk.FinaliseLibrary();
  }
  // Initialises with the knobs set so far and opens the camera.
  void Open() {
    ASSERT_TRUE(sdk.InitialiseLibrary());
    ASSERT_TRUE(sdk.DeviceCount());
    ASSERT_TRUE(sdk.Open());
  }
  void StartCapture(const TriggerModes& mode) {
    ASSERT_TRUE(sdk.AllocateBuffer());
    ASSERT_TRUE(sdk.StartCapture(mode));
  }
  // WaitForFrame blocks, so it runs on its own thread while the test triggers or stops the capture
  // through the same sdk object. The async policy is required: a deferred call would not start
  // until get(). The future's destructor waits for the thread, so a wait that never ends would
  // hang the test there.
  std::future<base::Result<Frame>> WaitAsync() {
    return std::async(std::launch::async, [this] { return sdk.WaitForFrame(); });
  }

  DhyanaSDK sdk;
};

TEST_F(TucamsimTest, DescribesTheCamera) {
  setenv("TUCAMSIM_MODEL", "Test Dhyana", 1);
  Open();
  EXPECT_EQ(sdk.DeviceInfo(), "Test Dhyana");
  EXPECT_EQ(sdk.GetRoi(), (Roi{0, 0, 2048, 2048}));
  auto trigger = sdk.GetTrigger();
  ASSERT_TRUE(trigger);
  EXPECT_EQ(trigger->Mode, SoftwareTrigger);
  EXPECT_EQ(trigger->Frames, 1);
}

TEST_F(TucamsimTest, CameraCount) {
  for (const char* count : {"0", "2"}) {
    setenv("TUCAMSIM_CAMERAS", count, 1);
    ASSERT_TRUE(sdk.InitialiseLibrary());
    auto n = sdk.DeviceCount();
    if (std::strcmp(count, "0") == 0) {
      EXPECT_TRUE(!n && n.error().Is(ErrClosed));
      // Opening goes to the SDK and returns its own error, whereas DeviceCount reports no cameras
      // as ErrClosed.
      auto open = sdk.Open();
      EXPECT_TRUE(!open && open.error().Is(Err_TUCAMRET_NO_CAMERA));
    } else {
      EXPECT_EQ(n, 2);
    }
  }
}

// Each camera's model text and images carry its index when there are
// several; a lone camera's model text is the knob's as it stands.
TEST_F(TucamsimTest, CamerasCarryTheirIndex) {
  auto cameraIndex = [](const Frame& frame) {
    uint64_t index = 0;
    for (int i = 15; i >= 8; --i) index = (index << 8) | static_cast<uint8_t>(frame.Image.data()[i]);
    return index;
  };
  setenv("TUCAMSIM_MODEL", "Test Dhyana", 1);
  setenv("TUCAMSIM_EXTERNAL_HZ", "0", 1);
  Open();
  EXPECT_EQ(sdk.DeviceInfo(), "Test Dhyana");
  (void)sdk.Close();

  setenv("TUCAMSIM_CAMERAS", "2", 1);
  ASSERT_TRUE(sdk.InitialiseLibrary());
  DhyanaSDK second;  // the same library, the other camera
  ASSERT_TRUE(second.InitialiseLibrary());
  ASSERT_TRUE(sdk.Open(1));
  ASSERT_TRUE(second.Open(0));
  EXPECT_EQ(sdk.DeviceInfo(), "Test Dhyana #1");
  EXPECT_EQ(second.DeviceInfo(), "Test Dhyana #0");
  StartCapture(ExternalTrigger);
  ASSERT_TRUE(second.AllocateBuffer());
  ASSERT_TRUE(second.StartCapture(ExternalTrigger));
  for (int n = 0; n < 2; ++n) {
    auto one = sdk.WaitForFrame();
    auto zero = second.WaitForFrame();
    ASSERT_TRUE(one && zero);
    EXPECT_EQ(cameraIndex(*one), 1u);
    EXPECT_EQ(cameraIndex(*zero), 0u);
    EXPECT_EQ(frameIndex(*one), static_cast<uint64_t>(n));
    EXPECT_EQ(frameIndex(*zero), static_cast<uint64_t>(n));
  }
  (void)second.StopCapture();
  (void)second.ReleaseBuffer();
  (void)second.Close();
}

TEST_F(TucamsimTest, SoftwareTriggerMakesOneIndexedFrame) {
  Open();
  // Makes the exposure last long enough for the second trigger below to fall inside it.
  ASSERT_TRUE(sdk.SetProperty("ExposureTime", 100));
  StartCapture(SoftwareTrigger);
  for (uint64_t want : {0, 1}) {
    auto wait = WaitAsync();
    ASSERT_TRUE(sdk.DoSoftwareTrigger());
    ASSERT_TRUE(sdk.DoSoftwareTrigger());  // during the exposure: no extra frame
    ASSERT_EQ(wait.wait_for(kDeadline), std::future_status::ready);
    auto frame = wait.get();
    ASSERT_TRUE(frame) << frame.error().Message();
    ASSERT_EQ(frame->Image.size(), kFrameBytes);
    EXPECT_EQ(frameIndex(*frame), want);
  }
}

TEST_F(TucamsimTest, FramesDifferAndLookLikeData) {
  // With a rate of 0 the frames still come without any trigger call, so both waits return.
  setenv("TUCAMSIM_EXTERNAL_HZ", "0", 1);
  Open();
  StartCapture(ExternalTrigger);
  auto a = sdk.WaitForFrame();
  auto b = sdk.WaitForFrame();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(frameIndex(*a), 0u);
  EXPECT_EQ(frameIndex(*b), 1u);
  // Skips the 8 index bytes, which differ anyway, so that the pixels themselves are compared.
  EXPECT_NE(std::memcmp(a->Image.data() + 8, b->Image.data() + 8, kFrameBytes - 8), 0);
  // A dark level with noise: not constant, well above zero, far from saturation.
  const auto* pixels = reinterpret_cast<const uint16_t*>(a->Image.data());
  double sum = 0, sumSq = 0;
  // The index covers the first 4 pixels. That leaves 4194300, and the loop runs from 4 up to the
  // end of the image at 4194304.
  const size_t n = kFrameBytes / 2 - 4;
  for (size_t i = 4; i < n + 4; ++i) {
    sum += pixels[i];
    // Converted before multiplying, because two 16-bit pixels multiply as int and 65535 * 65535
    // does not fit.
    sumSq += static_cast<double>(pixels[i]) * pixels[i];
  }
  const double mean = sum / static_cast<double>(n);
  // The standard deviation as the root of the mean square minus the squared mean, which needs only
  // one pass.
  const double sd = std::sqrt(sumSq / static_cast<double>(n) - mean * mean);
  EXPECT_GT(mean, 100);
  EXPECT_LT(mean, 1000);
  EXPECT_GT(sd, 5);
}

// Resolution and BitOfDepth as they are at the allocation shape the frames,
// and the frame record says so; the pixels keep their level (binned ones
// are means, 8-bit ones a sixteenth).
TEST_F(TucamsimTest, FramesFollowResolutionAndBitDepth) {
  struct Case {
    int64_t resolution, bits;
    FrameGeometry want;
    double scale;  // of the 16-bit full frame's mean
  };
  const Case cases[] = {
      {0, 16, {2048, 2048, 2}, 1},       {1, 16, {2048, 2048, 2}, 1},
      {2, 16, {1024, 1024, 2}, 1},       {0, 8, {2048, 2048, 1}, 1.0 / 16},
      {2, 8, {1024, 1024, 1}, 1.0 / 16}, {2, 12, {1024, 1024, 2}, 1},
  };
  const auto mean = [](const Frame& f) {
    double sum = 0;
    const size_t n = f.Image.size() / f.Geometry.ElemBytes;
    for (size_t i = 16; i < n; ++i) {  // past the frame and camera indexes
      sum += f.Geometry.ElemBytes == 1 ? static_cast<double>(static_cast<uint8_t>(f.Image.data()[i]))
                                       : reinterpret_cast<const uint16_t*>(f.Image.data())[i];
    }
    return sum / static_cast<double>(n - 16);
  };
  setenv("TUCAMSIM_EXTERNAL_HZ", "0", 1);
  Open();
  double full = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "Resolution " << c.resolution << ", BitOfDepth " << c.bits);
    ASSERT_TRUE(sdk.SetPerformance("Resolution", c.resolution));
    ASSERT_TRUE(sdk.SetPerformance("BitOfDepth", c.bits));
    StartCapture(ExternalTrigger);
    EXPECT_EQ(sdk.BufferGeometry(), c.want);
    ASSERT_TRUE(sdk.SetPerformance("Resolution", c.resolution == 2 ? 0 : 2));  // too late for these
    for (uint64_t n = 0; n < 2; ++n) {
      auto frame = sdk.WaitForFrame();
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->Geometry, c.want);
      ASSERT_EQ(frame->Image.size(), size_t{c.want.Width} * c.want.Height * c.want.ElemBytes);
      EXPECT_EQ(frameIndex(*frame), n);
      if (full == 0) full = mean(*frame);
      EXPECT_NEAR(mean(*frame), full * c.scale, full * c.scale * 0.1);
    }
    ASSERT_TRUE(sdk.StopCapture());
    ASSERT_TRUE(sdk.ReleaseBuffer());
  }
}

// A stop ends a wait that no trigger answers, and one during an exposure.
TEST_F(TucamsimTest, StopAbortsAPendingWait) {
  const struct {
    const char* name;
    bool exposing;  // a long exposure was triggered before the stop
  } cases[] = {{"no trigger", false}, {"during exposure", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    if (c.exposing) {
      // Has to be set before the trigger, and be long enough that the stop, not a finished frame,
      // ends the wait.
      ASSERT_TRUE(sdk.SetProperty("ExposureTime", 10000));
    }
    StartCapture(SoftwareTrigger);
    auto wait = WaitAsync();
    if (c.exposing) {
      ASSERT_TRUE(sdk.DoSoftwareTrigger());
    } else {
      // The wait is blocked: no trigger was fired.
      EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout);
    }
    ASSERT_TRUE(sdk.StopCapture());
    ASSERT_EQ(wait.wait_for(kDeadline), std::future_status::ready);
    auto frame = wait.get();
    ASSERT_FALSE(frame);
    EXPECT_TRUE(frame.error().Is(Err_TUCAMRET_ABORT));
    EXPECT_EQ(frame.error().Message(), "DHYANA SDK ERROR (80000207): TUCAMRET_ABORT");

    // A wait after the stop ends at once too.
    auto late = sdk.WaitForFrame();
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().Is(Err_TUCAMRET_ABORT));
    // Closes everything so that the next case can open again from the start; the fixture repeats
    // it after the last case.
    TearDown();
  }
}

TEST_F(TucamsimTest, ExternalTriggerDropsOldestUncollectedFrames) {
  // 200 frames a second is one every 5 ms, so the sleep of 100 ms below lets about 20 go by.
  setenv("TUCAMSIM_EXTERNAL_HZ", "200", 1);
  Open();
  StartCapture(ExternalTrigger);
  auto first = sdk.WaitForFrame();
  ASSERT_TRUE(first);
  EXPECT_EQ(frameIndex(*first), 0u);
  // Let far more frames pass than the camera holds; time passing is the point here.
  std::this_thread::sleep_for(100ms);
  auto next = sdk.WaitForFrame();
  auto after = sdk.WaitForFrame();
  ASSERT_TRUE(next && after);
  EXPECT_GE(frameIndex(*next), 10u);  // about 20 frames passed, at most 4 held
  // Greater, not exactly one more: further frames may be dropped between the two waits.
  EXPECT_GT(frameIndex(*after), frameIndex(*next));
}

TEST_F(TucamsimTest, CaptureIndexRestartsAtZero) {
  setenv("TUCAMSIM_EXTERNAL_HZ", "0", 1);
  Open();
  StartCapture(ExternalTrigger);
  // Takes frame 0, so an index that kept counting over the restart could not be 0 again.
  ASSERT_TRUE(sdk.WaitForFrame());
  ASSERT_TRUE(sdk.StopCapture());
  // Starts again without AllocateBuffer, so the buffer must outlast a stop.
  ASSERT_TRUE(sdk.StartCapture(ExternalTrigger));
  auto frame = sdk.WaitForFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frameIndex(*frame), 0u);
}

TEST_F(TucamsimTest, ValueRanges) {
  struct Case {
    const char* feature;
    double value;
    bool ok;
  };
  const Case cases[] = {
      {"ExposureTime", 0, true},      {"ExposureTime", 10000, true}, {"ExposureTime", -1, false},
      {"ExposureTime", 10001, false}, {"ExposureTime", NAN, false},  {"GlobalGain", 2, true},
      {"GlobalGain", 4, false},       {"Temperature", -20, true},    {"Temperature", 51, false},
      {"Resolution", 2, true},        {"Resolution", 3, false},      {"BitOfDepth", 12, true},
      {"BitOfDepth", 17, false},      {"FanGear", 3, true},          {"FanGear", -1, false},
  };
  Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.feature << "=" << c.value);
    const bool performance = Features.at(c.feature) == Performance;
    auto set = performance ? sdk.SetPerformance(c.feature, static_cast<int64_t>(c.value))
                           : sdk.SetProperty(c.feature, c.value);
    if (!c.ok) {
      ASSERT_FALSE(set);
      EXPECT_TRUE(set.error().Is(Err_TUCAMRET_OUT_OF_RANGE));
      continue;
    }
    ASSERT_TRUE(set);
    if (c.feature == std::string("Temperature")) continue;  // moves towards the set point
    if (performance) {
      EXPECT_EQ(sdk.GetPerformance(c.feature), static_cast<int64_t>(c.value));
    } else {
      EXPECT_EQ(sdk.GetProperty(c.feature), c.value);
    }
  }
}

TEST_F(TucamsimTest, TemperatureMovesTowardsItsSetPoint) {
  Open();
  auto start = sdk.GetProperty("Temperature");
  ASSERT_TRUE(start);
  ASSERT_TRUE(sdk.SetProperty("Temperature", -50));
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  double now = *start;
  // Stops at the first reading below the start, or at the deadline if the value never moves.
  while (now >= *start && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    now = sdk.GetProperty("Temperature").value();
  }
  EXPECT_LT(now, *start);
  // Still above the set point, which shows a gradual change and not a jump to -50.
  EXPECT_GT(now, -50);
}

TEST_F(TucamsimTest, FaultKnob) {
  // The @2 makes the fault start with the second call and stay: call 1 succeeds, calls 2 and 3
  // fail. The unknown name and the value that is not a number are skipped without losing the valid
  // entry between them.
  setenv("TUCAMSIM_FAIL", "Bogus=1,Cap_DoSoftwareTrigger=0x80000208@2,Buf_Alloc=oops", 1);
  Open();
  StartCapture(SoftwareTrigger);  // the malformed Buf_Alloc entry was ignored
  EXPECT_TRUE(sdk.DoSoftwareTrigger());
  for (int call = 2; call <= 3; ++call) {
    auto r = sdk.DoSoftwareTrigger();
    ASSERT_FALSE(r) << call;
    EXPECT_TRUE(r.error().Is(Err_TUCAMRET_TIMEOUT));
  }
}

TEST_F(TucamsimTest, FaultKnobForARangeOfCalls) {
  setenv("TUCAMSIM_FAIL", "Cap_DoSoftwareTrigger=0x80000208@2-3,Cap_Stop=0x80000202@3-2", 1);
  Open();
  StartCapture(SoftwareTrigger);
  for (int call = 1; call <= 5; ++call) {
    EXPECT_EQ(sdk.DoSoftwareTrigger().has_value(), call < 2 || call > 3) << call;
  }
  EXPECT_TRUE(sdk.StopCapture());  // an empty range is malformed and ignored
}

TEST_F(TucamsimTest, FaultKnobFromFirstCall) {
  setenv("TUCAMSIM_FAIL", "Buf_Alloc=0x80000101", 1);
  Open();
  // Called directly, since the StartCapture helper asserts that the allocation succeeds.
  auto r = sdk.AllocateBuffer();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "DHYANA SDK ERROR (80000101): TUCAMRET_NO_MEMORY");
}

}  // namespace
}  // namespace dhyanasdk
