// DhyanaCamera over the scripted SDK: what the camera makes of the SDK's
// answers (its counts, its result codes, its trigger words). The controller's
// own tests run on the SDK-free fakes (controller_seams_test.cc).
#include "streamer/dhyana/dhyana_camera.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "streamer/dhyana/dhyanasdk/errors.h"
#include "tests/dhyanasdk/scripted_sdk.h"

namespace {

using sdktest::ScriptedSdk;

// The camera's Open: the library, the count, the index, the handle and the
// model, each refused with its own words and the SDK's cause.
TEST(DhyanaCameraOverSdk, OpenMapsTheSdksAnswers) {
  const struct {
    const char* name;
    uint32_t count, index;
    const char* failCall;  // the SDK call that fails, with kBusy; null: none
    const char* error;     // null: opened
  } cases[] = {
      {"no camera", 0, 0, nullptr, "could not get device count: Must call Open first"},
      {"index beyond the count", 2, 2, nullptr, "no camera at index 2: 2 cameras found"},
      {"library", 1, 0, "Api_Init", "could not initialize dhyana library"},
      {"handle", 1, 0, "Dev_Open",
       "could not open handle to Dhyana Camera: DHYANA SDK ERROR (80000202): TUCAMRET_BUSY"},
      {"model", 1, 0, "Dev_GetInfo",
       "could not get model of camera: DHYANA SDK ERROR (80000202): TUCAMRET_BUSY"},
      {"opened", 2, 1, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSdk sdk;
    sdk.SetCameraCount(c.count);
    if (c.failCall != nullptr) sdk.Fail(c.failCall, sdktest::kBusy);
    dhyana::DhyanaCamera camera(&sdk);
    auto found = camera.Open(c.index);
    if (c.error != nullptr) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().Message(), c.error);
      if (c.count == 0) {
        EXPECT_TRUE(found.error().Is(dhyanasdk::ErrClosed));
      }
      continue;
    }
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(found->count, 2);
    EXPECT_EQ(found->model, "Dhyana 400BSI V2");
    EXPECT_EQ(sdk.Opened(), std::vector<uint32_t>{c.index});
    EXPECT_TRUE(camera.IsOpen());
  }
  // No camera is opened where the library has none at the index.
  ScriptedSdk sdk;
  sdk.SetCameraCount(1);
  dhyana::DhyanaCamera camera(&sdk);
  ASSERT_FALSE(camera.Open(1));
  EXPECT_TRUE(sdk.Opened().empty());
  EXPECT_FALSE(camera.IsOpen());
}

// Each camera call that reaches the SDK fails with the SDK's own code.
TEST(DhyanaCameraOverSdk, CallsFailWithTheSdksCode) {
  const struct {
    const char* name;
    const char* sdkCall;
    uint32_t code;
    std::function<base::Result<void>(dhyana::DhyanaCamera&)> run;
    const char* error;
  } cases[] = {
      {"AllocateBuffer", "Buf_Alloc", sdktest::kNoMemory,
       [](dhyana::DhyanaCamera& c) { return c.AllocateBuffer(); },
       "DHYANA SDK ERROR (80000101): TUCAMRET_NO_MEMORY"},
      {"StartCapture", "Cap_Start", sdktest::kBusy,
       [](dhyana::DhyanaCamera& c) { return c.StartCapture(dhyana::TriggerMode::Software); },
       "DHYANA SDK ERROR (80000202): TUCAMRET_BUSY"},
      {"FireTrigger", "Cap_DoSoftwareTrigger", sdktest::kOutOfRange,
       [](dhyana::DhyanaCamera& c) { return c.FireTrigger(); },
       "DHYANA SDK ERROR (80000311): TUCAMRET_OUT_OF_RANGE"},
      {"StopCapture", "Cap_Stop", sdktest::kBusy,
       [](dhyana::DhyanaCamera& c) { return c.StopCapture(); },
       "DHYANA SDK ERROR (80000202): TUCAMRET_BUSY"},
      {"ReleaseBuffer", "Buf_Release", sdktest::kBusy,
       [](dhyana::DhyanaCamera& c) { return c.ReleaseBuffer(); },
       "DHYANA SDK ERROR (80000202): TUCAMRET_BUSY"},
      {"WaitForFrame", "Buf_WaitForFrame", sdktest::kTimeout,
       [](dhyana::DhyanaCamera& c) -> base::Result<void> {
         auto f = c.WaitForFrame([](size_t n) { return base::Buffer::Allocate(n); });
         if (!f) return base::Fail(f.error());
         return {};
       },
       "DHYANA SDK ERROR (80000208): TUCAMRET_TIMEOUT"},
      {"WaitForFrameInPlace", "Buf_WaitForFrame", sdktest::kAbort,
       [](dhyana::DhyanaCamera& c) -> base::Result<void> {
         auto f = c.WaitForFrameInPlace();
         if (!f) return base::Fail(f.error());
         return {};
       },
       "DHYANA SDK ERROR (80000207): TUCAMRET_ABORT"},
      {"ReadStatus", "Prop_GetValue", sdktest::kTimeout,
       [](dhyana::DhyanaCamera& c) -> base::Result<void> {
         auto s = c.ReadStatus();
         if (!s) return base::Fail(s.error());
         return {};
       },
       "DHYANA SDK ERROR (80000208): TUCAMRET_TIMEOUT"},
      {"Close", "Dev_Close", sdktest::kBusy, [](dhyana::DhyanaCamera& c) { return c.Close(); },
       "DHYANA SDK ERROR (80000202): TUCAMRET_BUSY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSdk sdk;
    dhyana::DhyanaCamera camera(&sdk);
    ASSERT_TRUE(camera.Open(0));
    sdk.Fail(c.sdkCall, c.code);
    const int before = sdk.Calls(c.sdkCall);
    auto r = c.run(camera);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(sdk.Calls(c.sdkCall), before + 1);
  }
}

// The camera runs software and internal triggers in the SDK's software mode.
TEST(DhyanaCameraOverSdk, StartCaptureSaysTheModesSdkWord) {
  const struct {
    dhyana::TriggerMode mode;
    uint32_t sdkMode;
  } cases[] = {
      {dhyana::TriggerMode::Software, 4},
      {dhyana::TriggerMode::Internal, 4},
      {dhyana::TriggerMode::External, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dhyana::String(c.mode));
    ScriptedSdk sdk;
    dhyana::DhyanaCamera camera(&sdk);
    ASSERT_TRUE(camera.Open(0));
    ASSERT_TRUE(camera.StartCapture(c.mode));
    EXPECT_EQ(sdk.CaptureModes(), std::vector<uint32_t>{c.sdkMode});
  }
}

}  // namespace
