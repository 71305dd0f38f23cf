/*
 * Tests DhyanaSDK against a scripted SDK that notes the arguments of its calls and returns codes
 * the test picks. A shared table of operations lets the general rules (result codes, the need for
 * an open camera, one SDK call per operation) be checked for all its entries at once. The
 * remaining tests look at single operations: how names and numbers are turned into SDK arguments,
 * and how a frame record becomes an image, by copy or in place. Most go through Opened(), since
 * the operations in the table fail until the library is initialised and a camera is open.
 */
#include "streamer/dhyana/dhyanasdk/dhyana_sdk.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/dhyanasdk/scripted_sdk.h"

namespace dhyanasdk {
namespace {

using sdktest::ScriptedSdk;

// Every operation that needs an open camera, with the SDK function it calls.
struct Operation {
  const char* name;
  // The key under which the fake counts calls, so it must match the SDK function's name exactly.
  const char* sdkFunction;
  std::function<base::Result<void>(DhyanaSDK&)> run;
};

// Keeps the error and discards the value, so that operations with different result types fit the
// one signature in the table.
template <typename T>
base::Result<void> drop(base::Result<T> r) {
  if (!r) return base::Fail(r.error());
  return {};
}

// The arguments are valid names and values: a failure then comes from the scripted code or the
// missing camera, not from the argument. A new operation that needs the camera belongs here, to be
// covered by the three tests that loop over the table.
const std::vector<Operation>& CameraOperations() {
  static const std::vector<Operation> ops{
      {"DeviceInfo", "Dev_GetInfo", [](DhyanaSDK& s) { return drop(s.DeviceInfo()); }},
      {"GetPerformance", "Capa_GetValue", [](DhyanaSDK& s) { return drop(s.GetPerformance("FanGear")); }},
      {"SetPerformance", "Capa_SetValue", [](DhyanaSDK& s) { return s.SetPerformance("FanGear", 1); }},
      {"GetProperty", "Prop_GetValue", [](DhyanaSDK& s) { return drop(s.GetProperty("GlobalGain")); }},
      {"SetProperty", "Prop_SetValue", [](DhyanaSDK& s) { return s.SetProperty("GlobalGain", 1); }},
      {"AllocateBuffer", "Buf_Alloc", [](DhyanaSDK& s) { return s.AllocateBuffer(); }},
      {"ReleaseBuffer", "Buf_Release", [](DhyanaSDK& s) { return s.ReleaseBuffer(); }},
      {"StartCapture", "Cap_Start", [](DhyanaSDK& s) { return s.StartCapture(SoftwareTrigger); }},
      {"StopCapture", "Cap_Stop", [](DhyanaSDK& s) { return s.StopCapture(); }},
      {"DoSoftwareTrigger", "Cap_DoSoftwareTrigger", [](DhyanaSDK& s) { return s.DoSoftwareTrigger(); }},
      {"WaitForFrame", "Buf_WaitForFrame", [](DhyanaSDK& s) { return drop(s.WaitForFrame()); }},
      {"GetRoi", "Cap_GetROI", [](DhyanaSDK& s) { return drop(s.GetRoi()); }},
      {"GetTrigger", "Cap_GetTrigger", [](DhyanaSDK& s) { return drop(s.GetTrigger()); }},
      {"SetTrigger", "Cap_SetTrigger", [](DhyanaSDK& s) { return s.SetTrigger(SoftwareTrigger, 1); }},
  };
  return ops;
}

class DhyanaSDKTest : public ::testing::Test {
 protected:
  // An SDK object with the camera open.
  DhyanaSDK& Opened() {
    EXPECT_TRUE(sdk.InitialiseLibrary());
    EXPECT_TRUE(sdk.Open());
    // Forgets the calls made by initialising and opening, so that tests count only their own.
    fake.ClearCalls();
    return sdk;
  }
  // Must stay before sdk: members are built in this order and destroyed in reverse, so the fake
  // outlives the object that calls it.
  ScriptedSdk fake;
  DhyanaSDK sdk{fake};
};

// Both 0 and 1 mean success, and other codes become errors that show the code in hexadecimal. Code
// 2 counts as a failure although its name speaks of finishing, and a code without a name still
// gives a message.
TEST_F(DhyanaSDKTest, ResultCodeRule) {
  struct Case {
    TUCAMRET code;
    const char* error;  // null: success
  };
  const Case cases[] = {
      {1, nullptr},
      {0, nullptr},
      {0x80000207, "DHYANA SDK ERROR (80000207): TUCAMRET_ABORT"},
      {0x2, "DHYANA SDK ERROR (2): TUCAMRET_RECEIVE_FINISH"},
      {4, "UNKNOWN ERROR (4)"},
  };
  // WaitForFrame is in the table too and, even with a success code, needs a buffer and an extent
  // to succeed.
  fake.SetFrameBuffer(std::vector<uint8_t>(16));
  fake.SetFrameExtent(0, 16);
  // Opened before any code is scripted, as a failing code would stop the open itself.
  Opened();
  for (const auto& c : cases) {
    fake.FailEveryCall(c.code);
    for (const auto& op : CameraOperations()) {
      SCOPED_TRACE(::testing::Message() << op.name << " code " << c.code);
      auto r = op.run(sdk);
      if (c.error == nullptr) {
        EXPECT_TRUE(r);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), c.error);
      }
    }
    // The library calls follow the same rule.
    auto init = sdk.InitialiseLibrary();
    // With a success code this finalises the library while the camera is open, yet the next case
    // runs the operations without opening again: the handle must survive it.
    auto uninit = sdk.FinaliseLibrary();
    EXPECT_EQ(init.has_value(), c.error == nullptr);
    EXPECT_EQ(uninit.has_value(), c.error == nullptr);
  }
}

// The check for an open camera comes before any SDK call. Close differs from the operations in the
// table: with nothing open it succeeds, also without a call.
TEST_F(DhyanaSDKTest, WithoutOpenCameraNothingIsCalled) {
  ASSERT_TRUE(sdk.InitialiseLibrary());
  fake.ClearCalls();
  for (const auto& op : CameraOperations()) {
    auto r = op.run(sdk);
    ASSERT_FALSE(r) << op.name;
    EXPECT_TRUE(r.error().Is(ErrClosed)) << op.name;
    EXPECT_EQ(r.error().Message(), "Must call Open first");
  }
  EXPECT_TRUE(sdk.Close());
  EXPECT_EQ(fake.TotalCalls(), 0);
}

// The total of 1 rules out extra SDK calls, and the count by name shows that the one call went to
// the right function.
TEST_F(DhyanaSDKTest, EachOperationCallsItsFunctionOnce) {
  fake.SetFrameBuffer(std::vector<uint8_t>(8));
  fake.SetFrameExtent(0, 8);
  Opened();
  for (const auto& op : CameraOperations()) {
    fake.ClearCalls();
    EXPECT_TRUE(op.run(sdk)) << op.name;
    EXPECT_EQ(fake.TotalCalls(), 1) << op.name;
    EXPECT_EQ(fake.Calls(op.sdkFunction), 1) << op.name;
  }
}

// After a failed close the camera still counts as open, so that the close can be tried again. The
// two Dev_Close calls are the failed one and the successful one; the third Close adds none.
TEST_F(DhyanaSDKTest, CloseClearsHandleOnlyOnSuccess) {
  Opened();
  fake.FailEveryCall(code::TUCAMRET_FAILCLOSE_CAMERA);
  auto failed = sdk.Close();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(Err_TUCAMRET_FAILCLOSE_CAMERA));
  EXPECT_TRUE(sdk.IsOpen());

  fake.FailEveryCall(1);
  EXPECT_TRUE(sdk.Close());
  EXPECT_FALSE(sdk.IsOpen());
  EXPECT_TRUE(sdk.Close());  // second close calls nothing
  EXPECT_EQ(fake.Calls("Dev_Close"), 2);
}

// No camera is reported as ErrClosed, not as a count of 0. The largest count must arrive as
// 4294967295; passing through a signed 32-bit value would make it -1.
TEST_F(DhyanaSDKTest, DeviceCount) {
  for (uint32_t count : {0u, 1u, 2u, 0xFFFFFFFFu}) {
    fake.SetCameraCount(count);
    ASSERT_TRUE(sdk.InitialiseLibrary());
    auto n = sdk.DeviceCount();
    if (count == 0) {
      ASSERT_FALSE(n);
      EXPECT_TRUE(n.error().Is(ErrClosed));
    } else {
      EXPECT_EQ(n, int64_t{count});
    }
  }
}

TEST_F(DhyanaSDKTest, DeviceInfo) {
  fake.SetInfoText("Fake Dhyana");
  Opened();
  EXPECT_EQ(sdk.DeviceInfo(), "Fake Dhyana");
  EXPECT_EQ(fake.Last().infoId, 9);
  // A missing text gives an empty string, not an error.
  fake.SetInfoText(std::nullopt);
  EXPECT_EQ(sdk.DeviceInfo(), "");
}

// Names are turned into the SDK's ids, and values are cut to their low 32 bits: 2^32 + 5 arrives
// as 5, while -1 stays -1.
TEST_F(DhyanaSDKTest, Performance) {
  Opened();
  ASSERT_TRUE(sdk.SetPerformance("FanGear", (int64_t{1} << 32) + 5));
  EXPECT_EQ(fake.Last().id, 7);
  EXPECT_EQ(fake.Last().capa, 5);
  ASSERT_TRUE(sdk.SetPerformance("BitOfDepth", -1));
  EXPECT_EQ(fake.Last().id, 2);
  EXPECT_EQ(fake.Last().capa, -1);

  fake.SetCapa(0, -3);
  EXPECT_EQ(sdk.GetPerformance("Resolution"), -3);
  EXPECT_EQ(fake.Last().id, 0);
}

TEST_F(DhyanaSDKTest, PropertiesUseChannelZero) {
  Opened();
  ASSERT_TRUE(sdk.SetProperty("ExposureTime", 12.5));
  EXPECT_EQ(fake.Last().id, 1);
  EXPECT_EQ(fake.Last().prop, 12.5);
  EXPECT_EQ(fake.Last().channel, 0);

  fake.ClearCalls();
  fake.SetProps({{4, -9.75}});
  EXPECT_EQ(sdk.GetProperty("Temperature"), -9.75);
  EXPECT_EQ(fake.Last().id, 4);
  EXPECT_EQ(fake.Last().channel, 0);
}

// Only the exact spelling "ExternalTrigger" gives trigger mode 1; anything else, even the empty
// string or a lower-case first letter, falls back to 4 without an error. The frame count keeps its
// low 32 bits, so 2^32 + 2 becomes 2.
TEST_F(DhyanaSDKTest, SetTriggerRecord) {
  struct Case {
    const char* mode;
    int64_t frames;
    _tagTUCAM_TRIGGER_ATTR want;
  };
  const Case cases[] = {
      {"InternalTrigger", 1, {4, 0, 1, 0, 1}},
      {"SoftwareTrigger", 1, {4, 0, 1, 0, 1}},
      {"ExternalTrigger", 3, {1, 0, 1, 0, 3}},
      {"externalTrigger", 1, {4, 0, 1, 0, 1}},
      {"", (int64_t{1} << 32) + 2, {4, 0, 1, 0, 2}},
  };
  Opened();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(sdk.SetTrigger(c.mode, c.frames));
    const auto got = fake.Last().trigger;
    EXPECT_EQ(got.nTgrMode, c.want.nTgrMode);
    EXPECT_EQ(got.nExpMode, c.want.nExpMode);
    EXPECT_EQ(got.nEdgeMode, c.want.nEdgeMode);
    EXPECT_EQ(got.nDelayTm, c.want.nDelayTm);
    EXPECT_EQ(got.nFrames, c.want.nFrames);
  }
}

// Capture modes follow the same exact match as SetTrigger: other capitals or a trailing space
// select 4.
TEST_F(DhyanaSDKTest, StartCaptureMode) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"ExternalTrigger", 1}, {"EXTERNALTRIGGER", 4}, {"externaltrigger", 4},
      {"SoftwareTrigger", 4}, {"InternalTrigger", 4}, {"ExternalTrigger ", 4},
  };
  Opened();
  for (const auto& [mode, want] : cases) {
    ASSERT_TRUE(sdk.StartCapture(mode));
    EXPECT_EQ(fake.Last().mode, want) << mode;
  }
}

// In reading, mode 1 alone is ExternalTrigger and the other modes tested are SoftwareTrigger, so
// an internal trigger is not told apart. The frame count is passed on unchecked, even when
// negative.
TEST_F(DhyanaSDKTest, GetTrigger) {
  const std::pair<int32_t, const char*> cases[] = {
      {0, "SoftwareTrigger"}, {1, "ExternalTrigger"}, {2, "SoftwareTrigger"},
      {3, "SoftwareTrigger"}, {4, "SoftwareTrigger"},
  };
  Opened();
  for (const auto& [mode, want] : cases) {
    fake.SetTrigger({mode, 0, 1, 0, -2});
    auto got = sdk.GetTrigger();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Mode, TriggerModes(want)) << mode;
    EXPECT_EQ(got->Frames, -2);
  }
}

TEST_F(DhyanaSDKTest, GetRoi) {
  Opened();
  // The leading 1 does not appear in the Roi; the other four values keep their order, and the
  // negative offset keeps its sign.
  fake.SetRoi({1, 8, -4, 2048, 1024});
  auto roi = sdk.GetRoi();
  ASSERT_TRUE(roi);
  EXPECT_EQ(*roi, (Roi{8, -4, 2048, 1024}));
  EXPECT_EQ(fmt::format("{}", *roi), "{8 -4 2048 1024}");

  fake.FailEveryCall(code::TUCAMRET_NO_CAMERA);
  auto failed = sdk.GetRoi();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(Err_TUCAMRET_NO_CAMERA));
}

TEST_F(DhyanaSDKTest, AllocateBufferSetsFormatAndReserve) {
  Opened();
  ASSERT_TRUE(sdk.AllocateBuffer());
  EXPECT_EQ(fake.Last().allocated.ucFormatGet, 0x10);
  EXPECT_EQ(fake.Last().allocated.uiRsdSize, 1u);
  EXPECT_EQ(fake.Last().allocated.pBuffer, nullptr);  // nothing else touched
  EXPECT_EQ(fake.Last().allocated.usOffset, 0);
}

class WaitForFrameTest : public DhyanaSDKTest {
 protected:
  // Each byte holds its own position, so a byte's value in an image tells where in the SDK buffer
  // it came from.
  void SetUp() override {
    std::vector<uint8_t> buffer(256);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i);
    fake.SetFrameBuffer(std::move(buffer));
    Opened();
  }
};

// At offset 64 the image starts with byte 64 and ends with 163. The index sum wraps there:
// 0xFFFFFFF0 + 64 is 0x30 in 32 bits.
TEST_F(WaitForFrameTest, CopiesTheImageAfterTheOffset) {
  for (uint16_t offset : {uint16_t{0}, uint16_t{64}}) {
    fake.SetFrameExtent(offset, 100);
    fake.SetFrameIndex(0xFFFFFFF0u + offset);  // the camera's own count, passed on as it is
    auto frame = sdk.WaitForFrame();
    ASSERT_TRUE(frame) << offset;
    EXPECT_EQ(frame->Index, 0xFFFFFFF0u + offset);
    ASSERT_EQ(frame->Image.size(), 100u);
    for (size_t i = 0; i < frame->Image.size(); ++i) {
      ASSERT_EQ(static_cast<uint8_t>(frame->Image.data()[i]), offset + i) << "offset " << offset;
    }
  }
}

TEST_F(WaitForFrameTest, TheCopyOutlivesTheSdkBuffer) {
  fake.SetFrameExtent(0, 4);
  auto frame = sdk.WaitForFrame();
  ASSERT_TRUE(frame);
  // Replaces the SDK's buffer with 0xEE bytes; the image keeps its 3 only because it has its own
  // memory.
  fake.SetFrameBuffer(std::vector<uint8_t>(256, 0xEE));
  EXPECT_EQ(static_cast<uint8_t>(frame->Image.data()[3]), 3);
}

// In place: the image is the SDK's own buffer after the offset, nothing copied.
TEST_F(WaitForFrameTest, InPlaceIsTheSdkBuffer) {
  fake.SetFrameExtent(64, 100);
  fake.SetFrameIndex(7);
  auto frame = sdk.WaitForFrameInPlace();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Index, 7u);
  EXPECT_TRUE(frame->Image.empty());
  EXPECT_EQ(frame->Bytes().data(), reinterpret_cast<const std::byte*>(fake.FrameBufferData() + 64));
  EXPECT_EQ(frame->Bytes().size(), 100u);

  fake.SetFrameExtent(64, 0x80000000);  // refused like the copying wait
  EXPECT_FALSE(sdk.WaitForFrameInPlace());
}

// The shape comes from the frame record: the pixel size from ucElemBytes,
// else from ucDepth, else 16 bits.
TEST_F(WaitForFrameTest, TheGeometryIsTheFrameRecords) {
  struct Case {
    uint16_t width, height;
    uint8_t depth, elemBytes;
    FrameGeometry want;
  };
  const Case cases[] = {
      {2048, 2048, 16, 2, {2048, 2048, 2}},
      {1024, 1024, 8, 1, {1024, 1024, 1}},
      {1024, 512, 12, 2, {1024, 512, 2}},
      {64, 32, 8, 0, {64, 32, 1}},  // no element size: the depth's bytes
      {64, 32, 12, 0, {64, 32, 2}},
      {64, 32, 0, 0, {64, 32, 2}},
      {8, 4, 32, 4, {8, 4, 4}},
  };
  // The extent stays at 16 bytes whatever the shape, so these waits also show that image size and
  // geometry are not checked against each other.
  fake.SetFrameExtent(0, 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height << " depth " << int{c.depth});
    fake.SetShape(c.width, c.height, c.depth, c.elemBytes);
    // Allocated again for each case, because BufferGeometry is expected to follow the shape as of
    // the latest allocation.
    ASSERT_TRUE(sdk.AllocateBuffer());
    EXPECT_EQ(sdk.BufferGeometry(), c.want);
    for (bool inPlace : {false, true}) {
      auto frame = inPlace ? sdk.WaitForFrameInPlace() : sdk.WaitForFrame();
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->Geometry, c.want);
    }
  }
}

// The allocator is asked for the image's 32 bytes without the offset. A larger buffer is accepted
// and the image still has 32 bytes; a smaller one is refused with an error.
TEST_F(WaitForFrameTest, UsesTheGivenAllocator) {
  fake.SetFrameExtent(16, 32);
  size_t asked = 0;
  auto frame = sdk.WaitForFrame([&](size_t n) {
    asked = n;
    return base::Buffer::Allocate(1024);
  });
  ASSERT_TRUE(frame);
  EXPECT_EQ(asked, 32u);
  EXPECT_EQ(frame->Image.size(), 32u);
  EXPECT_EQ(static_cast<uint8_t>(frame->Image.data()[0]), 16);

  auto small = sdk.WaitForFrame([](size_t) { return base::Buffer::Allocate(8); });
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().Message(), "frame allocator gave 8 bytes for a frame of 32 bytes");
}

// Offset and size are limited together: 1 + 0x7FFFFFFF is one byte too many. In 32 bits 0xFFFF +
// 0xFFFFFFFF would wrap to 0xFFFE and pass, so the sum needs a wider type. The allocator must not
// run for a refused frame.
TEST_F(WaitForFrameTest, RefusesAnExtentBeyondInt32) {
  struct Case {
    uint16_t offset;
    uint32_t size;
  };
  // Nothing is read from the 256-byte buffer: the extent is checked first.
  for (const Case& c : {Case{1, 0x7FFFFFFF}, Case{0, 0x80000000}, Case{0xFFFF, 0xFFFFFFFF}}) {
    fake.SetFrameExtent(c.offset, c.size);
    bool allocated = false;
    auto frame = sdk.WaitForFrame([&](size_t n) {
      allocated = true;
      return base::Buffer::Allocate(n);
    });
    ASSERT_FALSE(frame);
    EXPECT_FALSE(allocated);
    EXPECT_EQ(frame.error().Message(),
              fmt::format("frame of {} bytes at offset {} exceeds the largest frame buffer "
                          "(2147483647 bytes)",
                          c.size, c.offset));
  }
}

// An empty vector takes the place of the buffer from SetUp. The extent is valid, so the refusal is
// due to the buffer alone.
TEST_F(WaitForFrameTest, RefusesAMissingBuffer) {
  fake.SetFrameBuffer({});
  fake.SetFrameExtent(0, 16);
  auto frame = sdk.WaitForFrame();
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().Message(), "the camera delivered a frame without a buffer");
}

// Callers can recognise an aborted wait by comparing with the shared error, without reading its
// text.
TEST_F(WaitForFrameTest, AbortIsTheSharedError) {
  fake.FailEveryCall(code::TUCAMRET_ABORT);
  auto frame = sdk.WaitForFrame();
  ASSERT_FALSE(frame);
  EXPECT_TRUE(frame.error().Is(Err_TUCAMRET_ABORT));
}

}  // namespace
}  // namespace dhyanasdk
