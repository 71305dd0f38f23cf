// The camera's calls beside the operations: a stop the camera refuses, the
// Reset that reopens it with its settings, and the reads (GET /configuration,
// the metrics' readings) beside a reopen or an apply. Run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "fakes.h"
#include "streamer/dhyana/controller.h"
#include "streamer/dhyana/dhyana_camera.h"
#include "streamer/streamer/zmq_frame_output.h"
#include "tests/dhyanasdk/scripted_sdk.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

constexpr auto kGrace = 200ms;
const std::string kBusy = "DHYANA SDK ERROR (80000202): TUCAMRET_BUSY";

types::Config Cfg(const std::string& mode, std::vector<types::DetectorFeature> features = {}) {
  types::Config c;
  c.StreamerConfig = {0, false};
  c.DetectorConfig.Features = {{"TriggerMode", mode}};
  for (auto& f : features) c.DetectorConfig.Features.push_back(std::move(f));
  return c;
}

// A camera whose next read-back, once asked to, holds on to what it read
// until the test lets it return: the moment between a read and its store.
class HeldReads final : public dhyana::Camera {
 public:
  explicit HeldReads(std::unique_ptr<dhyana::Camera> inner) : inner_(std::move(inner)) {}

  void HoldNextRead() EXCLUDES(mu_) {
    base::MutexLock g(mu_);
    hold_ = true;
  }
  bool WaitHeld() EXCLUDES(mu_) {
    base::MutexLock g(mu_);
    return cv_.WaitFor(mu_, 10s, [&]() REQUIRES(mu_) { return held_; });
  }
  void Release() EXCLUDES(mu_) {
    base::MutexLock g(mu_);
    released_ = true;
    cv_.NotifyAll();
  }

  base::Result<Found> Open(uint32_t index) override { return inner_->Open(index); }
  bool IsOpen() const override { return inner_->IsOpen(); }
  base::Result<void> Reopen(types::DetectorConfig& s, dhyana::TriggerMode& m) override {
    return inner_->Reopen(s, m);
  }
  base::Result<void> Close() override { return inner_->Close(); }
  base::Result<void> Finalise() override { return inner_->Finalise(); }
  dhyana::Geometry LargestFrame() const override { return inner_->LargestFrame(); }
  dhyana::Geometry FrameGeometry() override { return inner_->FrameGeometry(); }
  base::Result<void> Apply(types::DetectorConfig& c, dhyana::TriggerMode& m) override {
    return inner_->Apply(c, m);
  }
  std::pair<types::DetectorConfig, std::optional<base::Error>> Read(dhyana::TriggerMode m) override {
    auto read = inner_->Read(m);
    base::MutexLock g(mu_);
    if (std::exchange(hold_, false)) {
      held_ = true;
      cv_.NotifyAll();
      cv_.Wait(mu_, [&]() REQUIRES(mu_) { return released_; });
    }
    return read;
  }
  base::Result<dhyana::CameraStatus> ReadStatus() override { return inner_->ReadStatus(); }
  base::Result<void> AllocateBuffer() override { return inner_->AllocateBuffer(); }
  base::Result<void> ReleaseBuffer() override { return inner_->ReleaseBuffer(); }
  base::Result<void> StartCapture(dhyana::TriggerMode m) override { return inner_->StartCapture(m); }
  base::Result<void> StopCapture() override { return inner_->StopCapture(); }
  base::Result<void> FireTrigger() override { return inner_->FireTrigger(); }
  base::Result<dhyana::CameraFrame> WaitForFrame(const dhyana::FrameAllocator& a) override {
    return inner_->WaitForFrame(a);
  }
  base::Result<dhyana::CameraFrame> WaitForFrameInPlace() override {
    return inner_->WaitForFrameInPlace();
  }

 private:
  const std::unique_ptr<dhyana::Camera> inner_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool hold_ GUARDED_BY(mu_) = false;
  bool held_ GUARDED_BY(mu_) = false;
  bool released_ GUARDED_BY(mu_) = false;
};

class DhyanaCameraCalls : public ::testing::Test {
 protected:
  sdktest::ScriptedSdk& Cam() { return *cam; }
  // A fresh camera; the controller that used the old one goes first.
  void ResetCam() {
    ctrl.reset();
    cam = std::make_unique<sdktest::ScriptedSdk>();
  }
  dhyana::Controller& Open(std::unique_ptr<dhyana::Camera> camera = nullptr) {
    if (!camera) camera = std::make_unique<dhyana::DhyanaCamera>(&Cam());
    ctrl = std::make_unique<dhyana::Controller>(std::move(camera), output,
                                                dhyana::ControllerOptions{.stopGrace = kGrace});
    EXPECT_TRUE(ctrl->Open());
    return *ctrl;
  }
  std::string StateWord() { return std::string(dhyana::String(ctrl->State().Value)); }
  nlohmann::json LastFeatures() {
    return nlohmann::json::parse(sender.Messages().back().header)["detector_config"];
  }
  // Stops an acquisition whose camera refuses to stop; the camera's next
  // frame ends the wait when deliver is set, the stop's grace and a close
  // otherwise.
  void RefusedStop(int refusals, bool deliver) {
    int stops;
    {
      Cam().RefuseStops(refusals, sdktest::kBusy);
      stops = Cam().Calls("Cap_Stop");
    }
    auto stopped = std::async(std::launch::async, [&] { return ctrl->Stop(); });
    if (deliver) {
      ASSERT_TRUE(Eventually([&] { return Cam().Calls("Cap_Stop") > stops; }));
      Cam().Deliver(1);
    }
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "the stop hangs";
    EXPECT_EQ(stopped.get().error().Message(), "in error state, must call Reset");
  }

  testsupport::LogCapture log;
  std::unique_ptr<sdktest::ScriptedSdk> cam = std::make_unique<sdktest::ScriptedSdk>();
  dhyanatest::FakeSender sender;
  streamer::ZmqFrameOutput output{sender};
  std::unique_ptr<dhyana::Controller> ctrl;  // declared last: goes first
};

// Software and internal triggers make no frame once the capture should have
// stopped: the stop waits its grace for the frame wait, then closes the
// camera, which ends it; the close message goes out and the camera's error
// stands until Reset reopens the camera.
TEST_F(DhyanaCameraCalls, AStopTheCameraRefusesEndsTheWaitByClosingIt) {
  for (const bool triggered : {true, false}) {
    SCOPED_TRACE(triggered ? "after a trigger" : "before any trigger");
    Open();
    ASSERT_TRUE(ctrl->Configure(Cfg("SoftwareTrigger", {{"ExposureTime", 3.0}})));
    ASSERT_TRUE(ctrl->Arm());
    const size_t before = sender.Messages().size();
    if (triggered) {
      ASSERT_TRUE(ctrl->Trigger());
      ASSERT_TRUE(sender.WaitForSent(before + 1));
    }
    ASSERT_TRUE(Eventually([&] { return Cam().Waiting() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    RefusedStop(1, false);
    EXPECT_GE(std::chrono::steady_clock::now() - start, kGrace);
    EXPECT_EQ(ctrl->State().ErrorText(), kBusy);
    EXPECT_TRUE(log.Has("the frame wait did not end within 200 ms of the failed capture stop: "
                        "closing the camera"));
    EXPECT_FALSE(log.Find("error when releasing the buffer") >= 0);
    EXPECT_EQ(sender.Messages().back().payload.size(), 0u);  // the close message
    {
      EXPECT_EQ(Cam().Calls("Dev_Close"), 1);
      EXPECT_EQ(Cam().Waiting(), 0);
    }

    const auto propSets = Cam().PropSets().size();
    ASSERT_TRUE(ctrl->Reset());
    EXPECT_EQ(StateWord(), "IDLE");
    {
      EXPECT_EQ(Cam().Calls("Dev_Open"), 2);
      EXPECT_EQ(Cam().Calls("Cap_Stop"), 1);  // a closed camera is reopened, not stopped again
      ASSERT_EQ(Cam().PropSets().size(), propSets + 1);
      EXPECT_EQ(Cam().PropSets().back(), (std::pair<int32_t, double>{1, 3.0}));
    }
    EXPECT_TRUE(log.Has("the configured camera settings applied again to the reopened camera: "
                        "ExposureTime, TriggerMode"));
    ASSERT_TRUE(ctrl->Arm());
    const size_t sent = sender.Messages().size();  // counted before the frame can come
    ASSERT_TRUE(ctrl->Trigger());
    ASSERT_TRUE(sender.WaitForSent(sent + 1));
    EXPECT_EQ(LastFeatures()["ExposureTime"], 3.0);
    ASSERT_TRUE(ctrl->Stop());
    ResetCam();
    log.Clear();
  }
}

// A reopened camera that refuses its settings keeps the detector in ERROR
// with the reason; the next Reset applies them without reopening again.
TEST_F(DhyanaCameraCalls, AResetThatCannotReapplyTheSettingsFails) {
  Open();
  ASSERT_TRUE(ctrl->Configure(Cfg("ExternalTrigger", {{"GlobalGain", 2.0}})));
  ASSERT_TRUE(ctrl->Arm());
  RefusedStop(2, true);  // refuses again at Reset: reopened
  Cam().FailFeature("Prop_SetValue", 0, sdktest::kBusy);
  auto reset = ctrl->Reset();
  ASSERT_FALSE(reset);
  const std::string reason = "could not reopen the camera: could not configure feature GlobalGain: " + kBusy;
  EXPECT_EQ(reset.error().Message(), reason);
  EXPECT_EQ(ctrl->State().ErrorText(), reason);
  Cam().FailFeature("Prop_SetValue", 0, sdktest::kOk);
  ASSERT_TRUE(ctrl->Reset());
  EXPECT_EQ(StateWord(), "IDLE");
  EXPECT_EQ(Cam().Calls("Dev_Open"), 2);
  EXPECT_EQ(Cam().PropSets().back(), (std::pair<int32_t, double>{0, 2.0}));
}

// GET /configuration and the metrics' readings on other threads, while Reset
// closes and reopens the camera and Configure applies two settings together,
// round after round: no read fails for a closed camera, and none sees one of
// the two settings without the other.
TEST_F(DhyanaCameraCalls, ReadsNeverRunBesideAReopenOrAnApply) {
  Open();
  ASSERT_TRUE(ctrl->Configure(Cfg("ExternalTrigger", {{"GlobalGain", 0.0}, {"ExposureTime", 0.0}})));
  std::atomic<int> reads{0};
  std::vector<std::string> failures;
  std::mutex failuresMu;
  const auto fail = [&](std::string what) {
    std::lock_guard g(failuresMu);
    failures.push_back(std::move(what));
  };
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&, i](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (i == 0) {
          if (auto r = ctrl->ReadCamera(); !r) fail(r.error().Message());
        } else if (auto c = ctrl->Configuration(); !c) {
          fail(c.error().Message());
        } else {
          auto m = c->DetectorConfig.ToMap();
          if (m["GlobalGain"] != m["ExposureTime"]) fail("a read between the settings of one apply");
        }
        reads.fetch_add(1);
      }
    });
  }
  constexpr int kRounds = 40;
  for (int round = 1; round <= kRounds; ++round) {
    const double v = round % 4;
    ASSERT_TRUE(ctrl->Configure(Cfg("ExternalTrigger", {{"GlobalGain", v}, {"ExposureTime", v}})));
    ASSERT_TRUE(ctrl->Arm());
    RefusedStop(2, true);
    ASSERT_TRUE(ctrl->Reset());
  }
  readers.clear();
  {
    EXPECT_EQ(Cam().Calls("Dev_Open"), kRounds + 1);
  }
  EXPECT_GT(reads.load(), kRounds);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed reads, the first: " << failures[0];
}

// A read that began before a Configure, and ends after it, is not stored
// over the Configure's: the frames carry the newer list.
TEST_F(DhyanaCameraCalls, AReadThatBeganBeforeAConfigureNeverReplacesIt) {
  auto held = std::make_unique<HeldReads>(std::make_unique<dhyana::DhyanaCamera>(&Cam()));
  HeldReads& camera = *held;
  Open(std::move(held));
  camera.HoldNextRead();
  auto reading = std::async(std::launch::async, [&] { return ctrl->Configuration(); });
  ASSERT_TRUE(camera.WaitHeld());
  ASSERT_TRUE(ctrl->Configure(Cfg("SoftwareTrigger", {{"ExposureTime", 3.0}})));
  camera.Release();
  auto older = reading.get();
  ASSERT_TRUE(older);
  EXPECT_EQ(older->DetectorConfig.ToMap()["ExposureTime"], types::Value(10.0));  // its own answer
  ASSERT_TRUE(ctrl->Arm());
  ASSERT_TRUE(ctrl->Trigger());
  ASSERT_TRUE(sender.WaitForSent(1));
  EXPECT_EQ(LastFeatures()["ExposureTime"], 3.0);
  ASSERT_TRUE(ctrl->Stop());
}

}  // namespace
