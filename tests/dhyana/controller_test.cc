// The controller over the Dhyana's camera (DhyanaCamera on a scripted SDK)
// and the stream's frame output (ZmqFrameOutput on a recording Sender): the
// SDK's result codes and the frame headers as they reach the stream. The
// state machine itself is tested on the SDK-free fakes
// (controller_seams_test.cc).
#include "streamer/dhyana/controller.h"
#include "streamer/dhyana/dhyana_camera.h"
#include "streamer/streamer/zmq_frame_output.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bitshuffle/lz4.h"
#include "fakes.h"
#include "tests/dhyanasdk/scripted_sdk.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace {

using testsupport::Eventually;
using nlohmann::json;

// The state as GET /state words it: the word and the error's text.
std::pair<std::string, std::string> Words(const dhyana::State& s) {
  return {std::string(dhyana::String(s.Value)), s.ErrorText()};
}

// Sets nothing but the trigger mode, so the other features keep the camera's values. The receiver
// configuration stays unset and appears as null in frame headers.
types::Config Cfg(int64_t frames, const std::string& mode, bool lz4 = false) {
  types::Config c;
  c.StreamerConfig = {frames, lz4};
  c.DetectorConfig.Features = {{"TriggerMode", mode}};
  return c;
}

class DhyanaController : public ::testing::Test {
 protected:
  void TearDown() override { ctrl.reset(); }
  sdktest::ScriptedSdk& Cam() { return *cam; }
  // The Dhyana camera over the scripted SDK, for a controller to own.
  std::unique_ptr<dhyana::Camera> Camera() { return std::make_unique<dhyana::DhyanaCamera>(&Cam()); }
  // A fresh camera; the controller that used the old one goes first.
  void ResetCam() {
    ctrl.reset();
    cam = std::make_unique<sdktest::ScriptedSdk>();
  }

  dhyana::Controller& Open(std::chrono::milliseconds retrigger = std::chrono::milliseconds(50)) {
    ctrl = std::make_unique<dhyana::Controller>(
        Camera(), output, dhyana::ControllerOptions{.retriggerAfter = retrigger});
    EXPECT_TRUE(ctrl->Open());
    return *ctrl;
  }
  dhyana::Controller& Armed(int64_t frames, const std::string& mode, bool lz4 = false) {
    Open();
    EXPECT_TRUE(ctrl->Configure(Cfg(frames, mode, lz4)));
    auto armed = ctrl->Arm();
    EXPECT_TRUE(armed) << armed.error().Message();
    return *ctrl;
  }
  std::string StateWord() { return std::string(dhyana::String(ctrl->State().Value)); }
  bool EventuallyState(const std::string& word) {
    return Eventually([&] { return StateWord() == word; });
  }
  std::vector<json> Headers() {
    std::vector<json> out;
    for (const auto& m : sender.Messages()) out.push_back(json::parse(m.header));
    return out;
  }
  static bool IsClose(const dhyanatest::Sent& m) {
    return m.header ==
               R"({"frame_number":0,"image_meta":null,"receiver_config":null,"detector_config":{}})" &&
           m.payload.empty();
  }
  int CloseMessages() {
    int n = 0;
    for (const auto& m : sender.Messages()) n += IsClose(m) ? 1 : 0;
    return n;
  }

  // Declared in the order they must outlive each other: the controller goes first.
  testsupport::LogCapture log;
  std::unique_ptr<sdktest::ScriptedSdk> cam = std::make_unique<sdktest::ScriptedSdk>();
  dhyanatest::FakeSender sender;
  streamer::ZmqFrameOutput output{sender};  // builds the headers the sender records
  std::unique_ptr<dhyana::Controller> ctrl;
};

// The camera index chosen at start-up: opened as asked, or refused before
// any camera is opened when the SDK found fewer.
TEST_F(DhyanaController, OpenChoosesTheCameraByIndex) {
  const struct {
    uint32_t count, index;
    const char* error;  // null: opened
  } cases[] = {
      {1, 0, nullptr},
      {2, 1, nullptr},
      {2, 2, "no camera at index 2: 2 cameras found"},
      {1, 1, "no camera at index 1: 1 camera found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " cameras, index " << c.index);
    ResetCam();
    Cam().SetCameraCount(c.count);
    ctrl = std::make_unique<dhyana::Controller>(
        Camera(), output, dhyana::ControllerOptions{.cameraIndex = c.index});
    auto r = ctrl->Open();
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_TRUE(Cam().Opened().empty());
      EXPECT_FALSE(ctrl->OpenedCamera());
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Cam().Opened(), std::vector<uint32_t>{c.index});
    ASSERT_TRUE(ctrl->OpenedCamera());
    EXPECT_EQ(ctrl->OpenedCamera()->index, c.index);
    EXPECT_EQ(ctrl->OpenedCamera()->model, "Dhyana 400BSI V2");
    EXPECT_TRUE(log.Has(fmt::format("using camera at index {} ({} found): Dhyana 400BSI V2", c.index,
                                    c.count)));
  }
}

TEST_F(DhyanaController, ArmWithoutReceiverChangesNothing) {
  Open();
  sender.SetNotReady(base::Error("0 receiver connected, must be 1 and only 1"));
  auto r = ctrl->Arm();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "could not arm: 0 receiver connected, must be 1 and only 1");
  EXPECT_EQ(StateWord(), "IDLE");
  EXPECT_TRUE(Cam().CaptureModes().empty());
  EXPECT_EQ(sender.Attempts(), 0);
}

// ---- acquisitions -------------------------------------------------------------------

TEST_F(DhyanaController, SoftwareTriggerFrameCountThree) {
  Armed(3, "SoftwareTrigger");
  EXPECT_EQ(Cam().CaptureModes(), std::vector<uint32_t>{4});
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(ctrl->Trigger());
    ASSERT_TRUE(sender.WaitForSent(static_cast<size_t>(n)));
  }
  ASSERT_TRUE(sender.WaitForSent(4));
  ASSERT_TRUE(EventuallyState("IDLE"));
  const auto messages = sender.Messages();
  ASSERT_EQ(messages.size(), 4u);
  for (int n = 1; n <= 3; ++n) {
    const json h = json::parse(messages[n - 1].header);
    EXPECT_EQ(h["frame_number"], n);
    EXPECT_EQ(h["image_meta"]["compression"], "none");
    EXPECT_EQ(h["image_meta"]["dtype"], "uint16");
    EXPECT_EQ(h["image_meta"]["width"], 2048);
    EXPECT_EQ(h["image_meta"]["height"], 2048);
    EXPECT_EQ(h["image_meta"]["lz4_compression"], false);
    EXPECT_TRUE(h["receiver_config"].is_null());
    EXPECT_EQ(h["detector_config"]["TriggerMode"], "SoftwareTrigger");
    EXPECT_EQ(h["detector_config"].size(), 7u);
    EXPECT_EQ(messages[n - 1].payload, sdktest::FrameBytes(n, 16));
  }
  EXPECT_TRUE(IsClose(messages[3]));
  EXPECT_TRUE(log.Has("frame count (3) reached, stopping"));
  EXPECT_LT(log.Find("cleaning up"), log.Find("state transition: RUNNING -> IDLE"));
  EXPECT_EQ(Cam().Calls("Cap_Stop"), 1);
  EXPECT_EQ(Cam().Calls("Buf_Release"), 1);
}

TEST_F(DhyanaController, ReceiverConfigAndCompressionInFrames) {
  Open();
  types::Config c = Cfg(1, "SoftwareTrigger", true);
  c.ReceiverConfig = std::map<std::string, types::Value>{{"path", "/data/<run>"}, {"n", 2.0}};
  Cam().SetImageBytes(4096);
  ASSERT_TRUE(ctrl->Configure(c));
  ASSERT_TRUE(ctrl->Arm());
  ASSERT_TRUE(ctrl->Trigger());
  ASSERT_TRUE(sender.WaitForSent(2));
  const auto m = sender.Messages()[0];
  EXPECT_NE(m.header.find(R"("receiver_config":{"n":2,"path":"/data/\u003crun\u003e"})"), std::string::npos)
      << m.header;
  const json h = json::parse(m.header);
  EXPECT_EQ(h["image_meta"]["compression"], "none");
  EXPECT_EQ(h["image_meta"]["lz4_compression"], true);
  auto raw = sdktest::FrameBytes(1, 4096);
  auto want = bitshuffle::CompressLZ4(std::span<const std::byte>(raw), 2, 0);
  ASSERT_TRUE(want);
  EXPECT_EQ(m.payload, std::vector<std::byte>(want->span().begin(), want->span().end()));
  const int line = log.Find("Raw: 4096, Compressed: ");
  ASSERT_GE(line, 0);
  EXPECT_EQ(log.Lines()[static_cast<size_t>(line)].back(), '%');
}

// The header describes each frame as the camera's frame record does, and a
// compressed payload's elements are its pixels.
TEST_F(DhyanaController, FramesCarryTheShapeTheCameraDescribes) {
  struct Case {
    uint16_t width, height;
    uint8_t elemBytes;
    bool lz4;
    std::string dtype;
  };
  for (const Case& c : {Case{1024, 1024, 1, true, "uint8"}, Case{1024, 1024, 1, false, "uint8"},
                        Case{1024, 1024, 2, true, "uint16"}, Case{2048, 2048, 1, true, "uint8"}}) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " of " << int{c.elemBytes}
                                    << (c.lz4 ? " lz4" : " raw"));
    ResetCam();
    const size_t before = sender.Messages().size();
    Cam().SetShape(c.width, c.height, static_cast<uint8_t>(8 * c.elemBytes), c.elemBytes);
    Cam().SetImageBytes(4096);
    Armed(1, "SoftwareTrigger", c.lz4);
    ASSERT_TRUE(ctrl->Trigger());
    ASSERT_TRUE(sender.WaitForSent(before + 2));
    const auto m = sender.Messages()[before];
    const json h = json::parse(m.header);
    EXPECT_EQ(h["image_meta"]["dtype"], c.dtype);
    EXPECT_EQ(h["image_meta"]["width"], c.width);
    EXPECT_EQ(h["image_meta"]["height"], c.height);
    const auto raw = sdktest::FrameBytes(1, 4096);
    if (c.lz4) {
      auto want = bitshuffle::CompressLZ4(std::span<const std::byte>(raw), c.elemBytes, 0);
      ASSERT_TRUE(want);
      EXPECT_EQ(m.payload, std::vector<std::byte>(want->span().begin(), want->span().end()));
    } else {
      EXPECT_EQ(m.payload, raw);
    }
  }
}

TEST_F(DhyanaController, InternalTriggerRunsItsOwnSequence) {
  Armed(2, "InternalTrigger");
  ASSERT_TRUE(sender.WaitForSent(3));
  ASSERT_TRUE(EventuallyState("IDLE"));
  const auto h = Headers();
  EXPECT_EQ(h[0]["frame_number"], 1);
  EXPECT_EQ(h[1]["frame_number"], 2);
  EXPECT_EQ(h[1]["detector_config"]["TriggerMode"], "InternalTrigger");
  EXPECT_TRUE(IsClose(sender.Messages()[2]));
  EXPECT_EQ(log.Count("executing triggers"), 1);
  EXPECT_TRUE(log.Has("doing sequence of 2 software trigger(s)"));
  EXPECT_TRUE(Eventually([&] { return log.Has("finished sequence of triggers"); }));
  EXPECT_TRUE(log.Has("frame count (2) reached, stopping"));
  EXPECT_EQ(Cam().CaptureModes(), std::vector<uint32_t>{4});
  EXPECT_EQ(Cam().TriggerModesSet(), std::vector<int32_t>{4});
}

TEST_F(DhyanaController, ExternalTriggerFramesFlowWithoutTrigger) {
  Armed(3, "ExternalTrigger");
  EXPECT_EQ(Cam().CaptureModes(), std::vector<uint32_t>{1});
  Cam().Deliver(3);
  ASSERT_TRUE(sender.WaitForSent(4));
  ASSERT_TRUE(EventuallyState("IDLE"));
  EXPECT_EQ(Headers()[2]["frame_number"], 3);
  EXPECT_TRUE(IsClose(sender.Messages()[3]));
  EXPECT_EQ(Cam().Calls("Cap_DoSoftwareTrigger"), 0);
  EXPECT_EQ(log.Count("recieved a frame next trigger can be sent now"), 3);
}

// The frame wait that Stop ends returns the abort code, or, on some
// cameras, another error: either way the stop is silent and the state stays.
TEST_F(DhyanaController, StopDuringFrameWaitIsSilent) {
  const struct {
    const char* name;
    uint32_t stoppedWait;
  } cases[] = {{"abort", sdktest::kAbort}, {"another error", sdktest::kTimeout}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetCam();
    log.Clear();
    const int closesBefore = CloseMessages();
    Armed(0, "SoftwareTrigger");
    ASSERT_TRUE(Eventually([&] { return Cam().Waiting() == 1; }));
    {
      Cam().SetStopWaitResult(c.stoppedWait);
    }
    ASSERT_TRUE(ctrl->Stop());
    EXPECT_EQ(StateWord(), "IDLE");
    EXPECT_EQ(CloseMessages() - closesBefore, 1);
    ctrl.reset();  // joins every task: the stopped wait has returned
    EXPECT_EQ(log.Find("unexpected error"), -1);
    EXPECT_EQ(Cam().Waiting(), 0);
    EXPECT_EQ(CloseMessages() - closesBefore, 1);
  }
}

// Virtual memory of the process in KiB: a thread that ended but was never
// joined keeps its whole stack mapped.
int64_t VmSizeKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // Parsing skips the blanks after the label and stops at the unit behind the number.
    if (line.rfind("VmSize:", 0) == 0) return std::stoll(line.substr(7));
  }
  return -1;
}

TEST_F(DhyanaController, ManyTriggersInOneAcquisitionKeepNoThreads) {
  Armed(0, "SoftwareTrigger");
  ASSERT_TRUE(ctrl->Trigger());
  ASSERT_TRUE(sender.WaitForSent(1));
  // Measured after the first trigger, so that the stacks of the acquisition's own tasks are
  // already part of the baseline.
  const int64_t before = VmSizeKiB();
  // 64 stacks of 8 MiB would add 512 MiB. The limit below is 16 * 8 * 1024 KiB, or 128 MiB, which
  // leaves room for ordinary allocations and still exposes threads that are kept.
  constexpr int kTriggers = 64;
  for (int n = 2; n <= kTriggers + 1; ++n) {
    ASSERT_TRUE(ctrl->Trigger());
    ASSERT_TRUE(sender.WaitForSent(static_cast<size_t>(n)));
  }
  // Unjoined, the sequences would hold 64 stacks of 8 MiB.
  EXPECT_LT(VmSizeKiB() - before, 16 * 8 * 1024);
  ASSERT_TRUE(ctrl->Stop());
}

// One thread waits for every frame of an acquisition and one fires every
// trigger: nothing is started per frame or per trigger sequence.
TEST_F(DhyanaController, OneFrameTaskAndOneTriggerTaskPerAcquisition) {
  Armed(0, "SoftwareTrigger");
  constexpr int kFrames = 40;
  for (int n = 1; n <= kFrames; ++n) {
    ASSERT_TRUE(ctrl->Trigger());
    ASSERT_TRUE(sender.WaitForSent(static_cast<size_t>(n)));
  }
  ASSERT_TRUE(ctrl->Stop());
  EXPECT_EQ(Cam().WaitThreads().size(), 1u);
  EXPECT_EQ(Cam().TriggerThreads().size(), 1u);
  EXPECT_NE(*Cam().WaitThreads().begin(), *Cam().TriggerThreads().begin());
}

// POST /trigger in the external trigger mode fires one software trigger and
// finishes its sequence at once (no frame-received signals exist in this
// mode), whatever the previous acquisition did; frames keep flowing.
TEST_F(DhyanaController, ExternalTriggerSequenceFinishesAtOnceWhateverCameBefore) {
  const struct {
    const char* before;
    std::function<void(dhyana::Controller&)> previous;
  } rows[] = {
      {"no earlier acquisition", [&](dhyana::Controller&) {}},
      {"an acquisition that reached its frame count",
       [&](dhyana::Controller& c) {
         ASSERT_TRUE(c.Configure(Cfg(1, "InternalTrigger")));
         ASSERT_TRUE(c.Arm());
         ASSERT_TRUE(EventuallyState("IDLE"));
       }},
      {"a stopped acquisition",
       [&](dhyana::Controller& c) {
         ASSERT_TRUE(c.Configure(Cfg(0, "SoftwareTrigger")));
         ASSERT_TRUE(c.Arm());
         ASSERT_TRUE(c.Trigger());
         ASSERT_TRUE(c.Stop());
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.before);
    ResetCam();
    Open();
    row.previous(*ctrl);
    ASSERT_TRUE(ctrl->Configure(Cfg(0, "ExternalTrigger")));
    ASSERT_TRUE(ctrl->Arm());
    const int firedBefore = Cam().Calls("Cap_DoSoftwareTrigger");
    log.Clear();
    ASSERT_TRUE(ctrl->Trigger());
    ASSERT_TRUE(Eventually([&] { return log.Has("finished sequence of triggers"); }));
    EXPECT_EQ(log.Count("doing sequence of 1 software trigger(s)"), 1);
    EXPECT_EQ(StateWord(), "RUNNING");
    const size_t sent = sender.Messages().size();
    Cam().Deliver(1);
    ASSERT_TRUE(sender.WaitForSent(sent + 1));
    ASSERT_TRUE(ctrl->Stop());
    EXPECT_FALSE(log.Has("stopped by stopTrigChan"));
    {
      EXPECT_EQ(Cam().Calls("Cap_DoSoftwareTrigger") - firedBefore, 1);
    }
    ctrl.reset();
  }
}

TEST_F(DhyanaController, ArmedDetectorUsesNoCpu) {
  Armed(0, "SoftwareTrigger");
  ASSERT_TRUE(ctrl->Trigger());
  ASSERT_TRUE(sender.WaitForSent(1));
  ASSERT_TRUE(Eventually([&] { return Cam().Waiting() == 1; }));
  timespec cpu0{}, cpu1{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // measuring, not synchronising
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  const double used = static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) +
                      static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
  EXPECT_LT(used, 0.03) << "CPU seconds used in 0.3 s while armed";
}

// The figures describe the time between two frames, so the first frame gives no line and the line
// number is one less than the frame number. After the third frame the line therefore starts with
// 2.
TEST_F(DhyanaController, StatisticsLineCountsFromTheSecondFrame) {
  Armed(0, "SoftwareTrigger");
  ASSERT_TRUE(ctrl->Trigger());
  ASSERT_TRUE(sender.WaitForSent(1));
  EXPECT_EQ(log.Find("    1. "), -1);
  ASSERT_TRUE(ctrl->Trigger());
  ASSERT_TRUE(sender.WaitForSent(2));
  ASSERT_GE(log.Find("    1. frame    last        1 min        1, ave        1, max        1 | times    last "), 0);
  ASSERT_TRUE(ctrl->Trigger());
  ASSERT_TRUE(sender.WaitForSent(3));
  EXPECT_GE(log.Find("    2. frame    last        1"), 0);
  ASSERT_TRUE(ctrl->Stop());

  // A new acquisition starts the count again.
  log.Clear();
  ASSERT_TRUE(ctrl->Arm());
  ASSERT_TRUE(ctrl->Trigger());
  // Three frames and a close message came from the first acquisition, so the first new frame is
  // message five.
  ASSERT_TRUE(sender.WaitForSent(5));
  EXPECT_EQ(log.Find("    "), -1);
  ASSERT_TRUE(ctrl->Trigger());
  ASSERT_TRUE(sender.WaitForSent(6));
  EXPECT_GE(log.Find("    1. frame    last        1"), 0);
}

// ---- failure paths ------------------------------------------------------------------

struct FailureCase {
  // More than a label: the test looks at this text to switch compression on, to leave out the
  // trigger, and to skip the check of the log order. Renaming a case can change what it tests.
  std::string name;
  std::string mode;
  std::function<void(dhyanatest::FakeSender&)> before;  // before Arm
  std::function<void(dhyanatest::FakeSender&)> after;   // after Arm, before the trigger
  std::string wantArmErr;                               // Arm fails with this
  std::string wantState;                                // the ERROR text
  std::string wantLog;                                  // begins a log line
  // Whether the cleanup line comes before the change to ERROR in the log. This is so when a
  // software trigger fails; for the other failures of a running acquisition the order is reversed.
  bool closeBeforeError;
  int wantFrames;
};

TEST_F(DhyanaController, FailurePathsEndInErrorUntilReset) {
  const auto none = [&](dhyanatest::FakeSender&) {};
  const std::vector<FailureCase> cases = {
      {"buffer allocation", "SoftwareTrigger",
       [&](auto&) { Cam().Fail("Buf_Alloc", sdktest::kNoMemory); }, none,
       "DHYANA SDK ERROR (80000101): TUCAMRET_NO_MEMORY",
       "DHYANA SDK ERROR (80000101): TUCAMRET_NO_MEMORY",
       "unexpected error when allocating buffer: DHYANA SDK ERROR (80000101)", false, 0},
      {"capture start", "SoftwareTrigger",
       [&](auto&) { Cam().Fail("Cap_Start", sdktest::kBusy); }, none,
       "DHYANA SDK ERROR (80000202): TUCAMRET_BUSY", "DHYANA SDK ERROR (80000202): TUCAMRET_BUSY",
       "unexpected error when starting to capture: DHYANA SDK ERROR (80000202)", false, 0},
      {"frame wait", "SoftwareTrigger", none,
       [&](auto&) {
         Cam().FailNextWait(sdktest::kTimeout);
       },
       "", "DHYANA SDK ERROR (80000208): TUCAMRET_TIMEOUT",
       "unexpected error when waiting for data: DHYANA SDK ERROR (80000208)", false, 0},
      {"software trigger", "SoftwareTrigger", none,
       [&](auto&) { Cam().Fail("Cap_DoSoftwareTrigger", sdktest::kOutOfRange); },
       "", "DHYANA SDK ERROR (80000311): TUCAMRET_OUT_OF_RANGE",
       "unexpected error when triggering for data: DHYANA SDK ERROR (80000311)", true, 0},
      {"receiver gone", "SoftwareTrigger", none,
       [&](auto& s) { s.SetNotReady(base::Error("0 receiver connected, must be 1 and only 1")); },
       "", "0 receiver connected, must be 1 and only 1",
       "receiver disconnected: 0 receiver connected, must be 1 and only 1", false, 0},
      {"failed send", "SoftwareTrigger", none, [&](auto& s) { s.FailSendsFrom(1); }, "",
       "sender could not send frame message: Resource temporarily unavailable",
       "error when sending message: sender could not send frame message: Resource temporarily unavailable",
       false, 0},
      {"compression", "SoftwareTrigger",
       [&](auto&) { Cam().SetImageBytes(0); }, none, "", "cannot compress an empty input",
       "error when compressing data: cannot compress an empty input", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetCam();
    log.Clear();
    sender.SetNotReady(std::nullopt);
    sender.FailSendsFrom(0);
    const size_t sentBefore = sender.Messages().size();
    const int attemptsBefore = sender.Attempts();
    Open();
    ASSERT_TRUE(ctrl->Configure(Cfg(0, c.mode, c.name == "compression")));
    c.before(sender);
    auto armed = ctrl->Arm();
    if (!c.wantArmErr.empty()) {
      ASSERT_FALSE(armed);
      EXPECT_EQ(armed.error().Message(), c.wantArmErr);
    } else {
      ASSERT_TRUE(armed);
      ASSERT_TRUE(Eventually([&] { return Cam().Waiting() == 1; }));
      c.after(sender);
      if (c.name != "frame wait") {
        ASSERT_TRUE(ctrl->Trigger());
      }
    }
    ASSERT_TRUE(EventuallyState("ERROR"));
    EXPECT_EQ(ctrl->State().ErrorText(), c.wantState);
    EXPECT_GE(log.Find(c.wantLog), 0) << c.wantLog;
    // The close message is always attempted, whether or not it can go out.
    ASSERT_TRUE(Eventually([&] { return log.Has("cleaning up"); }));
    ASSERT_TRUE(Eventually([&] { return sender.Attempts() > attemptsBefore; }));
    const int cleaning = log.Find("cleaning up");
    const int error = log.Find("state transition: RUNNING -> ERROR");
    if (c.closeBeforeError) {
      EXPECT_LT(cleaning, error);
    } else if (c.name.find("capture") == std::string::npos &&
               c.name.find("allocation") == std::string::npos) {
      EXPECT_GT(cleaning, error);
    }
    // No frame message went out.
    for (size_t i = sentBefore; i < sender.Messages().size(); ++i) {
      EXPECT_TRUE(IsClose(sender.Messages()[i]));
    }
    EXPECT_EQ(ctrl->Stop().error().Message(), "in error state, must call Reset");
    EXPECT_TRUE(ctrl->Reset());
    EXPECT_EQ(Words(ctrl->State()), (std::pair<std::string, std::string>{"IDLE", ""}));
    ctrl.reset();
  }
}

TEST_F(DhyanaController, StopEndsASendBlockedOnAGoneReceiver) {
  Armed(0, "SoftwareTrigger");
  sender.BlockSends(true);
  ASSERT_TRUE(ctrl->Trigger());
  // Makes sure that Stop meets a send which is really stuck, not one that has yet to begin.
  ASSERT_TRUE(sender.WaitForBlocked());
  ASSERT_TRUE(ctrl->Stop());
  EXPECT_EQ(StateWord(), "IDLE");
  EXPECT_TRUE(log.Has("stopped by stopChan"));
  EXPECT_EQ(sender.Messages().size(), 0u);  // the frame is lost, the close message could not go
  EXPECT_EQ(sender.Attempts(), 2);          // the frame, then the close message
  // Lifted before arming again, or the next frame would get stuck in the same way.
  sender.BlockSends(false);
  // The detector can be armed again.
  ASSERT_TRUE(ctrl->Arm());
  ASSERT_TRUE(ctrl->Trigger());
  ASSERT_TRUE(sender.WaitForSent(1));
  // Numbering starts again at 1 with each acquisition, although the previous one lost its frame.
  EXPECT_EQ(Headers()[0]["frame_number"], 1);
}

// A failed Arm's close message waits no longer than a stop's would: on a
// receiver that takes nothing it gives up instead of holding the
// operations' lock for good.
TEST_F(DhyanaController, FailedArmDoesNotWaitForAFrozenReceiver) {
  for (const bool allocation : {true, false}) {
    SCOPED_TRACE(allocation ? "buffer allocation" : "capture start");
    ResetCam();
    Open();
    Cam().Fail(allocation ? "Buf_Alloc" : "Cap_Start", sdktest::kNoMemory);
    sender.BlockSends(true);
    auto armed = std::async(std::launch::async, [&] { return ctrl->Arm(); });
    const bool answered = armed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    sender.BlockSends(false);  // lets a hung Arm finish, so that the test can end
    ASSERT_TRUE(answered) << "Arm hangs on the close message";
    EXPECT_EQ(armed.get().error().Message(), "DHYANA SDK ERROR (80000101): TUCAMRET_NO_MEMORY");
    EXPECT_EQ(sender.CloseAttempts(), allocation ? 1 : 2);
    EXPECT_EQ(StateWord(), "ERROR");
  }
}

// The receiver may go away after the last frame, or while the close message
// waits for it: the end finds out, and the acquisition ends in ERROR,
// whoever ended it.
TEST_F(DhyanaController, ALostReceiverFailsTheEnd) {
  const std::string lost =
      "the receiver went away during the acquisition: frames queued for it may be lost";
  for (const bool byStop : {true, false}) {
    SCOPED_TRACE(byStop ? "ended by Stop" : "ended by the frame count");
    ResetCam();
    log.Clear();
    Armed(byStop ? 0 : 1, "ExternalTrigger");
    const size_t before = sender.Messages().size();
    const int closesBefore = CloseMessages();
    if (byStop) {
      Cam().Deliver(1);
      ASSERT_TRUE(sender.WaitForSent(before + 1));
      sender.LoseReceiver();
      EXPECT_EQ(ctrl->Stop().error().Message(), "in error state, must call Reset");
    } else {
      sender.LoseReceiverAtClose();
      Cam().Deliver(1);
      ASSERT_TRUE(EventuallyState("ERROR"));
      EXPECT_FALSE(log.Has("state transition: RUNNING -> IDLE"));
    }
    EXPECT_EQ(Words(ctrl->State()), (std::pair<std::string, std::string>{"ERROR", lost}));
    EXPECT_TRUE(log.Has("receiver disconnected: " + lost));
    EXPECT_EQ(CloseMessages(), closesBefore + (byStop ? 1 : 0));
    EXPECT_TRUE(ctrl->Reset());
    // The next acquisition counts the receivers lost from its own Arm on.
    const size_t sent = sender.Messages().size();
    ASSERT_TRUE(ctrl->Arm());
    Cam().Deliver(1);
    ASSERT_TRUE(sender.WaitForSent(sent + 1));
    EXPECT_TRUE(ctrl->Stop());
    EXPECT_EQ(StateWord(), "IDLE");
    ctrl.reset();
  }
}

// A capture stop that fails leaves the camera capturing: the end is an
// error, and Reset stops the capture again, or reopens the camera when it
// still refuses, so that the next Arm finds it stopped.
TEST_F(DhyanaController, ResetStopsACaptureThatFailedToStop) {
  const std::string busy = "DHYANA SDK ERROR (80000202): TUCAMRET_BUSY";
  for (const int failures : {1, 2}) {
    SCOPED_TRACE(failures);
    ResetCam();
    log.Clear();
    Armed(0, "ExternalTrigger");
    const int closesBefore = CloseMessages();
    Cam().RefuseStops(failures, sdktest::kBusy);
    auto stopped = std::async(std::launch::async, [&] { return ctrl->Stop(); });
    ASSERT_TRUE(Eventually([&] { return Cam().Calls("Cap_Stop") == 1; }));
    Cam().Deliver(1);  // the camera goes on: its next frame ends the wait
    EXPECT_EQ(stopped.get().error().Message(), "in error state, must call Reset");
    EXPECT_EQ(Words(ctrl->State()), (std::pair<std::string, std::string>{"ERROR", busy}));
    EXPECT_EQ(CloseMessages(), closesBefore + 1);

    ASSERT_TRUE(ctrl->Reset());
    EXPECT_EQ(StateWord(), "IDLE");
    {
      EXPECT_FALSE(Cam().Capturing());
      EXPECT_EQ(Cam().Calls("Cap_Stop"), 2);
      EXPECT_EQ(Cam().Calls("Dev_Close"), failures - 1);
      EXPECT_EQ(Cam().Calls("Dev_Open"), failures);
    }
    EXPECT_EQ(log.Find("the capture could not be stopped again (") >= 0, failures == 2);
    const size_t sent = sender.Messages().size();
    ASSERT_TRUE(ctrl->Arm());
    Cam().Deliver(1);
    ASSERT_TRUE(sender.WaitForSent(sent + 1));
    ASSERT_TRUE(ctrl->Stop());
    ctrl.reset();
  }
}

// The camera Reset reopens is the one the service drives, not the library's first.
TEST_F(DhyanaController, ResetReopensTheCameraItOpened) {
  Cam().SetCameraCount(2);
  ctrl = std::make_unique<dhyana::Controller>(Camera(), output,
                                              dhyana::ControllerOptions{.cameraIndex = 1});
  ASSERT_TRUE(ctrl->Open());
  ASSERT_TRUE(ctrl->Configure(Cfg(0, "ExternalTrigger")));
  ASSERT_TRUE(ctrl->Arm());
  Cam().RefuseStops(2, sdktest::kBusy);
  auto stopped = std::async(std::launch::async, [&] { return ctrl->Stop(); });
  ASSERT_TRUE(Eventually([&] { return Cam().Calls("Cap_Stop") == 1; }));
  Cam().Deliver(1);
  EXPECT_FALSE(stopped.get());
  ASSERT_TRUE(ctrl->Reset());
  EXPECT_EQ(Cam().Opened(), (std::vector<uint32_t>{1, 1}));
}

// ---- races, repeated ----------------------------------------------------------------

// Each failure of a running acquisition races a Stop. Whichever ends the
// acquisition, Stop returns after "cleaning up" ran and the close message was
// attempted, no task is left in the camera, and the state is the one Stop's
// answer implies.
TEST_F(DhyanaController, RaceStopAgainstEachFailure) {
  constexpr int kRaceRounds = 200;
  struct Case {
    std::string name, mode;
    bool lz4, trigger;
    std::function<void(bool on, dhyanatest::FakeSender&)> inject;  // on, then off after Stop
    std::string errText;
  };
  const std::vector<Case> cases = {
      {"frame wait", "ExternalTrigger", false, false,
       [&](bool on, auto&) {
         Cam().FailNextWait(on ? sdktest::kTimeout : 0);
       },
       "DHYANA SDK ERROR (80000208): TUCAMRET_TIMEOUT"},
      {"trigger", "SoftwareTrigger", false, true,
       [&](bool on, auto&) {
         Cam().Fail("Cap_DoSoftwareTrigger", on ? sdktest::kOutOfRange : sdktest::kOk);
       },
       "DHYANA SDK ERROR (80000311): TUCAMRET_OUT_OF_RANGE"},
      {"send", "SoftwareTrigger", false, true,
       [&](bool on, auto& s) { s.FailSendsFrom(on ? s.Attempts() + 1 : 0); },
       "sender could not send frame message: Resource temporarily unavailable"},
      {"compression", "SoftwareTrigger", true, true,
       [&](bool on, auto&) {
         Cam().SetImageBytes(on ? 0 : 16);
       },
       "cannot compress an empty input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetCam();
    Open();
    ASSERT_TRUE(ctrl->Configure(Cfg(0, c.mode, c.lz4)));
    for (int round = 0; round < kRaceRounds; ++round) {
      log.Clear();
      const int closes = sender.CloseAttempts();
      ASSERT_TRUE(ctrl->Arm());
      c.inject(true, sender);
      if (c.trigger) {
        const auto camera = [&] {
          return std::pair{Cam().Calls("Cap_DoSoftwareTrigger"), Cam().Delivered()};
        };
        const auto before = camera();
        ASSERT_TRUE(ctrl->Trigger());
        // Every other round, Stop comes once the camera has answered the
        // trigger (or refused it), close to the failure.
        if (round % 2 == 1) {
          ASSERT_TRUE(Eventually([&] {
            const auto now = camera();
            return now.second > before.second ||
                   (c.name == "trigger" && now.first > before.first);
          }));
        }
      }
      auto stopped = ctrl->Stop();
      ASSERT_EQ(log.Count("cleaning up"), 1) << "round " << round;
      ASSERT_EQ(sender.CloseAttempts(), closes + 1) << "round " << round;
      {
        ASSERT_EQ(Cam().Waiting(), 0) << "round " << round;
      }
      if (stopped) {
        ASSERT_EQ(Words(ctrl->State()), (std::pair<std::string, std::string>{"IDLE", ""}));
      } else {
        ASSERT_EQ(stopped.error().Message(), "in error state, must call Reset");
        ASSERT_EQ(Words(ctrl->State()), (std::pair<std::string, std::string>{"ERROR", c.errText}));
        ASSERT_TRUE(ctrl->Reset());
      }
      c.inject(false, sender);
    }
    ctrl.reset();
  }
}

TEST_F(DhyanaController, ConfigurationDuringAcquisitionReplacesTheListWhole) {
  Cam().SetProps({{4, Cam().Prop(1)}});
  Armed(0, "ExternalTrigger");
  std::jthread reader([&](std::stop_token stop) {
    double t = 0;
    while (!stop.stop_requested()) {
      // Every read-back gives a new Temperature and the same new ExposureTime.
      Cam().SetProps({{4, t}, {1, t}});
      t += 1;
      auto c = ctrl->Configuration();
      ASSERT_TRUE(c);
      EXPECT_EQ(c->DetectorConfig.Features.size(), 7u);
    }
  });
  constexpr int kFrames = 200;
  Cam().Deliver(kFrames);
  ASSERT_TRUE(sender.WaitForSent(kFrames));
  reader.request_stop();
  reader.join();
  for (const auto& h : Headers()) {
    ASSERT_EQ(h["detector_config"].size(), 7u);
    // Both values come from one read-back, in which they are equal.
    EXPECT_EQ(h["detector_config"]["Temperature"], h["detector_config"]["ExposureTime"]);
  }
  ASSERT_TRUE(ctrl->Stop());
}

}  // namespace
