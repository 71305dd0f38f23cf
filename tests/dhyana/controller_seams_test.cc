// The controller between a fake Camera and a recording FrameOutput, with no
// SDK and no wire format: the state machine, the trigger modes, the ends of
// an acquisition, its failures and the races between Stop and the tasks;
// what the camera delivers reaches the output unchanged, and the states reach
// every observer in the order they are recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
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
  void StateRecorded(const dhyana::State& now) override EXCLUDES(mu) {
    base::MutexLock g(mu);
    std::string line = std::string(dhyana::String(now.Value)) + (now.Error ? " " + now.ErrorText() : "");
    if (now.Run)
      line += " " + std::string(now.Run->triggerMode) + (now.Run->lz4Compression ? " lz4 " : " raw ") +
              std::to_string(now.Run->frameCount);
    seen.push_back(line);
  }
  void FeaturesApplied(const types::DetectorConfig& applied) override EXCLUDES(mu) {
    base::MutexLock g(mu);
    std::string names;
    for (const auto& f : applied.Features) names += (names.empty() ? "" : " ") + f.FeatureName;
    seen.push_back("applied " + names);
  }
  std::vector<std::string> Seen() EXCLUDES(mu) {
    base::MutexLock g(mu);
    return seen;
  }

 private:
  base::Mutex mu;
  std::vector<std::string> seen GUARDED_BY(mu);
};

using dhyanatest::Call;

int64_t Micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
using When = dhyanatest::FaultyCamera::When;

// The state as GET /state words it: the word and the error's text.
using Words = std::pair<std::string, std::string>;
Words WordsOf(const dhyana::State& s) { return {std::string(dhyana::String(s.Value)), s.ErrorText()}; }

class ControllerSeams : public ::testing::Test {
 protected:
  // A fresh controller over a fresh camera and output; the old controller
  // goes first.
  dhyana::Controller& Make(dhyana::Geometry geometry = {64, 32, 2},
                           std::chrono::milliseconds retrigger = std::chrono::milliseconds(50)) {
    ctrl.reset();
    output = std::make_unique<dhyanatest::RecordingOutput>();
    auto camera = std::make_unique<dhyanatest::FakeCamera>(geometry);
    cam = camera.get();
    auto faulty = std::make_unique<dhyanatest::FaultyCamera>(std::move(camera));
    faults = faulty.get();
    ctrl = std::make_unique<dhyana::Controller>(std::move(faulty), *output,
                                                dhyana::ControllerOptions{.retriggerAfter = retrigger});
    EXPECT_TRUE(ctrl->Open());
    return *ctrl;
  }
  dhyana::Controller& Armed(int64_t frames, const std::string& mode, bool lz4 = false) {
    Make();
    EXPECT_TRUE(ctrl->Configure(Cfg(frames, mode, lz4)));
    auto armed = ctrl->Arm();
    EXPECT_TRUE(armed) << armed.error().Message();
    return *ctrl;
  }
  std::string StateWord() { return std::string(dhyana::String(ctrl->State().Value)); }
  bool EventuallyState(const std::string& word) {
    return Eventually([&] { return StateWord() == word; });
  }
  bool EventuallyWaiting(int waits) {
    return Eventually([&] { return cam->Count(Call::WaitForFrame) >= waits; });
  }

  testsupport::LogCapture log;
  std::unique_ptr<dhyanatest::RecordingOutput> output;
  dhyanatest::FakeCamera* cam = nullptr;       // owned by the controller, behind faults
  dhyanatest::FaultyCamera* faults = nullptr;  // owned by the controller
  std::unique_ptr<dhyana::Controller> ctrl;
};

// ---- the operation-by-state table --------------------------------------------------

TEST_F(ControllerSeams, OperationByStateTable) {
  using Op = std::function<std::string(dhyana::Controller&)>;
  const auto err = [](const base::Result<void>& r) { return r ? "" : r.error().Message(); };
  const std::map<std::string, Op> ops = {
      {"State", [](dhyana::Controller& c) { return c.State().ErrorText(); }},
      {"Configuration",
       [](dhyana::Controller& c) {
         auto r = c.Configuration();
         return r ? "" : r.error().Message();
       }},
      {"Configure", [&](dhyana::Controller& c) { return err(c.Configure(Cfg(0, "SoftwareTrigger", false))); }},
      {"Arm", [&](dhyana::Controller& c) { return err(c.Arm()); }},
      {"Trigger", [&](dhyana::Controller& c) { return err(c.Trigger()); }},
      {"Stop", [&](dhyana::Controller& c) { return err(c.Stop()); }},
      {"Reset", [&](dhyana::Controller& c) { return err(c.Reset()); }},
  };
  const std::string badState = "could not send trigger(s) because of bad state";
  struct Row {
    std::string state, op, wantErr, wantState;
  };
  const std::vector<Row> rows = {
      {"IDLE", "State", "", "IDLE"},
      {"IDLE", "Configuration", "", "IDLE"},
      {"IDLE", "Configure", "", "IDLE"},
      {"IDLE", "Arm", "", "RUNNING"},
      {"IDLE", "Trigger", badState, "IDLE"},
      {"IDLE", "Stop", "", "IDLE"},
      {"IDLE", "Reset", "", "IDLE"},
      {"RUNNING", "State", "", "RUNNING"},
      {"RUNNING", "Configuration", "", "RUNNING"},
      {"RUNNING", "Configure", "cannot configure while running", "RUNNING"},
      {"RUNNING", "Arm", "already running", "RUNNING"},
      {"RUNNING", "Trigger", "", "RUNNING"},
      {"RUNNING", "Stop", "", "IDLE"},
      {"RUNNING", "Reset", "cannot Reset a non-existing error", "RUNNING"},
      {"ERROR", "State", "no memory", "ERROR"},
      {"ERROR", "Configuration", "", "ERROR"},
      {"ERROR", "Configure", "cannot configure while in error", "ERROR"},
      {"ERROR", "Arm", "state is in error", "ERROR"},
      {"ERROR", "Trigger", badState, "ERROR"},
      {"ERROR", "Stop", "in error state, must call Reset", "ERROR"},
      {"ERROR", "Reset", "", "IDLE"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state + " " + row.op);
    Make();
    ASSERT_TRUE(ctrl->Configure(Cfg(0, "SoftwareTrigger", false)));
    if (row.state == "RUNNING") {
      ASSERT_TRUE(ctrl->Arm());
    } else if (row.state == "ERROR") {
      faults->Fail(Call::AllocateBuffer, 1, base::Error("no memory"));
      ASSERT_FALSE(ctrl->Arm());
    }
    ASSERT_EQ(StateWord(), row.state);
    EXPECT_EQ(ops.at(row.op)(*ctrl), row.wantErr);
    EXPECT_EQ(StateWord(), row.wantState);
  }
}

TEST_F(ControllerSeams, UnopenedControllerRefusesCameraOperations) {
  dhyanatest::RecordingOutput out;
  dhyana::Controller c(std::make_unique<dhyanatest::FakeCamera>(dhyana::Geometry{8, 8, 2}), out);
  EXPECT_EQ(c.Configuration().error().Message(), "dhyana not opened");
  EXPECT_EQ(c.Configure(Cfg(1, "SoftwareTrigger", false)).error().Message(), "dhyana not opened");
  EXPECT_EQ(c.Arm().error().Message(), "dhyana not initialised");
  EXPECT_EQ(c.ReadCamera().error().Message(), "dhyana not opened");
  EXPECT_TRUE(c.Stop());
  EXPECT_TRUE(c.Reset());
  EXPECT_EQ(WordsOf(c.State()), (Words{"IDLE", ""}));
  EXPECT_FALSE(c.OpenedCamera());
}

// A camera that cannot open: Open gives its error as it is, cause and all,
// and no camera counts as opened.
TEST_F(ControllerSeams, OpenPassesTheCamerasRefusalOn) {
  dhyanatest::RecordingOutput out;
  auto faulty = std::make_unique<dhyanatest::FaultyCamera>(
      std::make_unique<dhyanatest::FakeCamera>(dhyana::Geometry{8, 8, 2}));
  const base::Error cause("Must call Open first");
  faulty->Fail(Call::Open, 1, base::Wrap("could not get device count", cause));
  dhyana::Controller c(std::move(faulty), out);
  auto r = c.Open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "could not get device count: Must call Open first");
  EXPECT_TRUE(r.error().Is(cause));
  EXPECT_FALSE(c.OpenedCamera());
}

// ---- the trigger modes -------------------------------------------------------------

// Each mode streams its frame count and ends IDLE, with one clean-up and one
// close message: software triggers one frame per Trigger, internal runs its
// own sequence, external takes the frames the camera makes on its own.
TEST_F(ControllerSeams, EachTriggerModeStreamsItsFrameCount) {
  const struct {
    std::string mode;
    dhyana::TriggerMode started;
    int fired;        // software triggers the camera saw
    int executions;   // "executing triggers" lines
  } cases[] = {
      {"SoftwareTrigger", dhyana::TriggerMode::Software, 3, 3},
      {"InternalTrigger", dhyana::TriggerMode::Internal, 3, 1},
      {"ExternalTrigger", dhyana::TriggerMode::External, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    log.Clear();
    const int64_t before = Micros();
    Armed(3, c.mode);
    if (c.mode == "SoftwareTrigger") {
      for (size_t n = 1; n <= 3; ++n) {
        ASSERT_TRUE(ctrl->Trigger());
        ASSERT_TRUE(Eventually([&] { return output->Get().frames.size() == n; }));
      }
    } else if (c.mode == "ExternalTrigger") {
      cam->Deliver(3);
    }
    ASSERT_TRUE(output->WaitForCloses(1));
    ASSERT_TRUE(EventuallyState("IDLE"));
    const auto got = output->Get();
    ASSERT_EQ(got.frames.size(), 3u);
    for (int n = 1; n <= 3; ++n) {
      EXPECT_EQ(got.frames[n - 1].number, n);
      // Made when the message was: after Arm, in order, not after now.
      EXPECT_GE(got.frames[n - 1].timestamp, n == 1 ? before : got.frames[n - 2].timestamp);
      EXPECT_LE(got.frames[n - 1].timestamp, Micros());
    }
    EXPECT_EQ(got.closes, 1);
    EXPECT_EQ(cam->Started(), std::vector<dhyana::TriggerMode>{c.started});
    EXPECT_EQ(cam->Count(Call::FireTrigger), c.fired);
    EXPECT_EQ(cam->Count(Call::StopCapture), 1);
    EXPECT_EQ(cam->Count(Call::ReleaseBuffer), 1);
    EXPECT_TRUE(log.Has("frame count (3) reached, stopping"));
    EXPECT_EQ(log.Count("cleaning up"), 1);
    EXPECT_LT(log.Find("cleaning up"), log.Find("state transition: RUNNING -> IDLE"));
    EXPECT_EQ(log.Count("executing triggers"), c.executions);
  }
}

TEST_F(ControllerSeams, InternalTriggerWithFrameCountZeroRunsUntilStop) {
  Armed(0, "InternalTrigger");
  EXPECT_TRUE(Eventually([&] { return log.Has("finished sequence of triggers"); }));
  EXPECT_TRUE(log.Has("doing sequence of 0 software trigger(s)"));
  EXPECT_EQ(StateWord(), "RUNNING");
  ASSERT_TRUE(ctrl->Stop());
  EXPECT_EQ(StateWord(), "IDLE");
  EXPECT_EQ(cam->Count(Call::FireTrigger), 0);
  EXPECT_TRUE(log.Has("stopped by stopChan"));
  EXPECT_EQ(output->Get().frames.size(), 0u);
  EXPECT_EQ(output->Get().closes, 1);
}

TEST_F(ControllerSeams, UnansweredTriggerIsFiredAgainUntilStopped) {
  Make({8, 8, 2}, std::chrono::milliseconds(5));
  ASSERT_TRUE(ctrl->Configure(Cfg(0, "SoftwareTrigger", false)));
  ASSERT_TRUE(ctrl->Arm());
  cam->AnswerTriggers(false);
  ASSERT_TRUE(ctrl->Trigger());
  ASSERT_TRUE(Eventually([&] { return cam->Count(Call::FireTrigger) >= 3; }));
  ASSERT_TRUE(ctrl->Stop());
  EXPECT_TRUE(log.Has("stopped by stopTrigChan"));
  EXPECT_EQ(output->Get().frames.size(), 0u);
}

// ---- the ends ----------------------------------------------------------------------

// A stop ends a pending wait: silently, IDLE, one clean-up, one close message.
TEST_F(ControllerSeams, StopDuringFrameWaitIsSilent) {
  Armed(0, "SoftwareTrigger");
  ASSERT_TRUE(EventuallyWaiting(1));
  ASSERT_TRUE(ctrl->Stop());
  EXPECT_EQ(WordsOf(ctrl->State()), (Words{"IDLE", ""}));
  EXPECT_EQ(output->Get().closes, 1);
  EXPECT_EQ(log.Count("cleaning up"), 1);
  EXPECT_TRUE(log.Has("stopped by stopChan"));
  EXPECT_EQ(log.Find("unexpected error"), -1);
  EXPECT_TRUE(ctrl->Stop());  // IDLE: nothing to stop
  EXPECT_EQ(output->Get().closes, 1);
}

struct FailureCase {
  std::string name;
  std::string mode;
  std::function<void(dhyanatest::FaultyCamera&, dhyanatest::RecordingOutput&)> before;  // before Arm
  std::function<void(dhyanatest::FaultyCamera&, dhyanatest::RecordingOutput&)> after;   // after Arm
  bool trigger;           // a Trigger after `after`
  std::string armErr;     // Arm fails with this; empty: Arm succeeds
  std::string errorText;  // the ERROR's text
  std::string logLine;    // begins a log line
  bool cleanUpFirst;      // "cleaning up" before the ERROR transition
};

// Every failure ends in ERROR with its error, cleans up once (the close
// message goes out, no frame did), refuses Stop, and Reset leaves it for an
// IDLE from which the next acquisition runs.
TEST_F(ControllerSeams, FailuresEndInErrorUntilReset) {
  const auto none = [](auto&, auto&) {};
  const std::vector<FailureCase> cases = {
      {"buffer allocation", "SoftwareTrigger",
       [](auto& f, auto&) { f.Fail(Call::AllocateBuffer, 1, base::Error("no memory")); }, none, false,
       "no memory", "no memory", "unexpected error when allocating buffer: no memory", false},
      {"capture start", "SoftwareTrigger",
       [](auto& f, auto&) { f.Fail(Call::StartCapture, 1, base::Error("busy")); }, none, false, "busy",
       "busy", "unexpected error when starting to capture: busy", false},
      {"frame wait", "ExternalTrigger",
       [](auto& f, auto&) { f.Fail(Call::WaitForFrame, 1, base::Error("timeout")); }, none, false, "",
       "timeout", "unexpected error when waiting for data: timeout", false},
      {"software trigger", "SoftwareTrigger", none,
       [](auto& f, auto&) { f.Fail(Call::FireTrigger, 1, base::Error("out of range")); }, true, "",
       "out of range", "unexpected error when triggering for data: out of range", true},
      {"receiver gone", "SoftwareTrigger", none,
       [](auto&, auto& o) { o.LoseReceiver(base::Error("receiver gone")); }, true, "", "receiver gone",
       "receiver disconnected: receiver gone", false},
      {"failed send", "SoftwareTrigger", none,
       [](auto&, auto& o) { o.FailFramesFrom(1, base::Error("could not send")); }, true, "",
       "could not send", "error when sending message: could not send", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    ASSERT_TRUE(ctrl->Configure(Cfg(0, c.mode, false)));
    log.Clear();
    c.before(*faults, *output);
    auto armed = ctrl->Arm();
    if (!c.armErr.empty()) {
      ASSERT_FALSE(armed);
      EXPECT_EQ(armed.error().Message(), c.armErr);
    } else {
      ASSERT_TRUE(armed);
      c.after(*faults, *output);
      if (c.trigger) {
        ASSERT_TRUE(ctrl->Trigger());
      }
    }
    ASSERT_TRUE(EventuallyState("ERROR"));
    EXPECT_EQ(ctrl->State().ErrorText(), c.errorText);
    ASSERT_TRUE(output->WaitForCloses(1));
    EXPECT_GE(log.Find(c.logLine), 0) << c.logLine;
    ASSERT_TRUE(Eventually([&] { return log.Count("cleaning up") == 1; }));
    const int cleaning = log.Find("cleaning up");
    const int error = std::max(log.Find("state transition: RUNNING -> ERROR"),
                               log.Find("state transition: IDLE -> ERROR"));
    ASSERT_GE(error, 0);
    if (c.cleanUpFirst) {
      EXPECT_LT(cleaning, error);
    } else {
      EXPECT_GT(cleaning, error);
    }
    EXPECT_EQ(output->Get().frames.size(), 0u);
    EXPECT_EQ(ctrl->Stop().error().Message(), "in error state, must call Reset");
    ASSERT_TRUE(ctrl->Reset());
    EXPECT_EQ(WordsOf(ctrl->State()), (Words{"IDLE", ""}));
    // Back to work: the next acquisition streams.
    faults->Clear();
    if (c.name == "failed send") output->FailFramesFrom(1000, base::Error("never"));
    ASSERT_TRUE(ctrl->Configure(Cfg(1, "InternalTrigger", false)));
    ASSERT_TRUE(ctrl->Arm());
    ASSERT_TRUE(output->WaitForCloses(2));
    ASSERT_TRUE(EventuallyState("IDLE"));
    EXPECT_EQ(output->Get().frames.size(), 1u);
  }
}

// A receiver that went away since Arm makes the end an error, whoever ended
// the acquisition: a Stop, or the last frame.
TEST_F(ControllerSeams, ALostReceiverFailsTheEnd) {
  for (const bool byStop : {true, false}) {
    SCOPED_TRACE(byStop ? "ended by Stop" : "ended by the frame count");
    Armed(byStop ? 0 : 2, "ExternalTrigger");
    log.Clear();
    cam->Deliver(1);
    ASSERT_TRUE(Eventually([&] { return output->Get().frames.size() == 1; }));
    output->LoseReceiver(base::Error("gone"));
    if (byStop) {
      EXPECT_EQ(ctrl->Stop().error().Message(), "in error state, must call Reset");
    } else {
      // The last frame's check sees the loss first.
      cam->Deliver(1);
      ASSERT_TRUE(EventuallyState("ERROR"));
    }
    EXPECT_EQ(WordsOf(ctrl->State()), (Words{"ERROR", "gone"}));
    EXPECT_TRUE(log.Has("receiver disconnected: gone"));
    EXPECT_FALSE(log.Has("state transition: RUNNING -> IDLE"));
    ASSERT_TRUE(output->WaitForCloses(1));
    EXPECT_TRUE(ctrl->Reset());
  }
}

// A capture stop that fails makes the end an error; Reset stops the capture
// again, or reopens the camera when it still refuses, and the next Arm finds
// it stopped.
TEST_F(ControllerSeams, ResetStopsACaptureThatFailedToStop) {
  for (const int failures : {1, 2}) {
    SCOPED_TRACE(failures);
    Armed(0, "ExternalTrigger");
    log.Clear();
    // The camera says the stop failed, but the wait ends.
    faults->Fail(Call::StopCapture, 1, base::Error("busy"), When::After, failures == 2);
    EXPECT_EQ(ctrl->Stop().error().Message(), "in error state, must call Reset");
    EXPECT_EQ(WordsOf(ctrl->State()), (Words{"ERROR", "busy"}));
    EXPECT_EQ(output->Get().closes, 1);

    ASSERT_TRUE(ctrl->Reset());
    faults->Clear();
    EXPECT_EQ(StateWord(), "IDLE");
    EXPECT_EQ(cam->Count(Call::StopCapture), 2);
    EXPECT_EQ(cam->Count(Call::Reopen), failures - 1);
    EXPECT_EQ(log.Find("the capture could not be stopped again (") >= 0, failures == 2);
    ASSERT_TRUE(ctrl->Arm());
    cam->Deliver(1);
    ASSERT_TRUE(Eventually([&] { return output->Get().frames.size() == 1; }));
    ASSERT_TRUE(ctrl->Stop());
  }
}

// ---- races, repeated ---------------------------------------------------------------

// A Stop races each way an acquisition ends on its own. Whichever wins, Stop
// returns after the one clean-up and the close message, and the state is
// the one its answer implies: IDLE after a success, the failure's ERROR
// after "in error state, must call Reset".
TEST_F(ControllerSeams, RaceStopAgainstEachEnd) {
  constexpr int kRounds = 100;
  struct Case {
    std::string name, mode;
    int64_t frames;
    std::function<void()> before, after;  // before and after Arm
    std::string errText;                                  // empty: the end is a completion
  };
  const auto none = [] {};
  const std::vector<Case> cases = {
      {"frame count", "InternalTrigger", 1, none, none, ""},
      {"frame wait", "ExternalTrigger", 0,
       [this] { faults->Fail(Call::WaitForFrame, 1, base::Error("timeout")); }, none,
       "timeout"},
      {"trigger", "SoftwareTrigger", 0,
       [this] { faults->Fail(Call::FireTrigger, 1, base::Error("out of range")); },
       [this] { ASSERT_TRUE(ctrl->Trigger()); }, "out of range"},
      {"send", "SoftwareTrigger", 0,
       [this] { output->FailFramesFrom(1, base::Error("could not send")); },
       [this] { ASSERT_TRUE(ctrl->Trigger()); }, "could not send"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; ++round) {
      Make();
      ASSERT_TRUE(ctrl->Configure(Cfg(c.frames, c.mode, false)));
      log.Clear();
      c.before();
      ASSERT_TRUE(ctrl->Arm());
      c.after();
      auto stopped = ctrl->Stop();
      ASSERT_EQ(log.Count("cleaning up"), 1) << "round " << round;
      ASSERT_EQ(output->Get().closes, 1) << "round " << round;
      if (stopped) {
        ASSERT_EQ(WordsOf(ctrl->State()), (Words{"IDLE", ""})) << "round " << round;
      } else {
        ASSERT_FALSE(c.errText.empty()) << "round " << round;
        ASSERT_EQ(stopped.error().Message(), "in error state, must call Reset");
        ASSERT_EQ(WordsOf(ctrl->State()), (Words{"ERROR", c.errText})) << "round " << round;
      }
    }
  }
}

// ---- what the seams carry ----------------------------------------------------------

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
    ASSERT_EQ(got.begins.size(), 1u);
    EXPECT_EQ(got.begins[0].Pixels(), geometry.Pixels());
    EXPECT_EQ(cam->Started(), std::vector<dhyana::TriggerMode>{dhyana::TriggerMode::Internal});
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
// the one it subscribed in; a RUNNING carries the run's settings, a failed
// Arm's ERROR its error. So do the features of every configuration applied
// in full.
TEST_F(ControllerSeams, ObserversHearEveryStateInOrder) {
  auto& c = Make({64, 64, 2});
  Observer first, second;
  c.Subscribe(first);
  ASSERT_TRUE(c.Configure(Cfg(0, "SoftwareTrigger", false)));
  ASSERT_TRUE(c.Arm());
  c.Subscribe(second);
  ASSERT_TRUE(c.Stop());
  ASSERT_TRUE(c.Configure(Cfg(5, "ExternalTrigger", true)));
  ASSERT_TRUE(c.Arm());
  ASSERT_TRUE(c.Stop());
  faults->Fail(Call::AllocateBuffer, 1, base::Error("no memory"));
  ASSERT_FALSE(c.Arm());
  ASSERT_TRUE(c.Reset());
  faults->Fail(Call::Apply, 1, base::Error("refused"));
  ASSERT_FALSE(c.Configure(Cfg(1, "SoftwareTrigger", false)));  // refused: not told

  EXPECT_EQ(first.Seen(), (std::vector<std::string>{"IDLE", "applied TriggerMode",
                                                    "RUNNING SoftwareTrigger raw 0", "IDLE",
                                                    "applied TriggerMode", "RUNNING ExternalTrigger lz4 5",
                                                    "IDLE", "ERROR no memory", "IDLE"}));
  EXPECT_EQ(second.Seen(), (std::vector<std::string>{"RUNNING SoftwareTrigger raw 0", "IDLE",
                                                     "applied TriggerMode", "RUNNING ExternalTrigger lz4 5",
                                                     "IDLE", "ERROR no memory", "IDLE"}));
}

// Begin tells the output the frames' shape before the capture starts; the
// camera's status and model reach the controller's callers unchanged.
TEST_F(ControllerSeams, BeginCarriesTheFramesShape) {
  Armed(0, "ExternalTrigger");
  const auto got = output->Get();
  ASSERT_EQ(got.begins.size(), 1u);
  EXPECT_EQ(got.begins[0].width, 64u);
  EXPECT_EQ(got.begins[0].height, 32u);
  EXPECT_EQ(got.begins[0].bytesPerPixel, 2u);
  auto status = ctrl->ReadCamera();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->temperature, -10);
  EXPECT_EQ(status->bitDepth, 16);
  ASSERT_TRUE(ctrl->OpenedCamera());
  EXPECT_EQ(ctrl->OpenedCamera()->model, "Fake");
  ASSERT_TRUE(ctrl->Stop());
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
