// Applying a detector configuration to the camera and reading it back.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "fakes.h"
#include "tests/dhyanasdk/scripted_sdk.h"
#include "tests/support/log_capture.h"
#include "streamer/dhyana/controller.h"
#include "streamer/dhyana/dhyana_camera.h"
#include "streamer/streamer/zmq_frame_output.h"

namespace {

class DhyanaConfigure : public ::testing::Test {
 protected:
  void SetUp() override {
    ctrl = std::make_unique<dhyana::Controller>(Camera(), output);
    ASSERT_TRUE(ctrl->Open());
  }
  sdktest::ScriptedSdk& Cam() { return *cam; }
  // The Dhyana camera over the scripted SDK, for a controller to own.
  std::unique_ptr<dhyana::Camera> Camera() { return std::make_unique<dhyana::DhyanaCamera>(&Cam()); }
  // A fresh camera; the controller that used the old one goes first.
  void ResetCam() {
    ctrl.reset();
    cam = std::make_unique<sdktest::ScriptedSdk>();
  }
  types::Config With(std::vector<types::DetectorFeature> features) {
    types::Config c;
    c.StreamerConfig = {7, true};
    c.ReceiverConfig = std::map<std::string, types::Value>{{"k", "v"}};
    c.DetectorConfig.Features = std::move(features);
    return c;
  }
  types::Value ReadBack(const std::string& feature) {
    auto c = ctrl->Configuration();
    EXPECT_TRUE(c);
    return c->DetectorConfig.ToMap()[feature];
  }

  // Declared in the order they must outlive each other: the controller goes first.
  testsupport::LogCapture log;
  std::unique_ptr<sdktest::ScriptedSdk> cam = std::make_unique<sdktest::ScriptedSdk>();
  dhyanatest::FakeSender sender;
  streamer::ZmqFrameOutput output{sender};  // builds the headers the sender records
  std::unique_ptr<dhyana::Controller> ctrl;
};

TEST_F(DhyanaConfigure, AppliesWithConversions) {
  ASSERT_TRUE(ctrl->Configure(With({
      {"ExposureTime", 20.0},   // JSON numbers arrive as floats
      {"GlobalGain", 3},        // an integer for a float feature is widened
      {"FanGear", 2.9},         // a float for an integer feature is truncated
      {"Resolution", -1.5},
      {"BitOfDepth", 12},
      {"TriggerMode", "InternalTrigger"},
  })));
  EXPECT_EQ(Cam().PropSets(), (std::vector<std::pair<int32_t, double>>{{1, 20.0}, {0, 3.0}}));
  EXPECT_EQ(Cam().CapaSets(), (std::vector<std::pair<int32_t, int32_t>>{{7, 2}, {0, -1}, {2, 12}}));
  EXPECT_EQ(Cam().TriggerModesSet(), std::vector<int32_t>{4});  // the camera runs in software mode
  EXPECT_EQ(ReadBack("TriggerMode"), "InternalTrigger");
  EXPECT_TRUE(log.Has("setting feature FanGear to value 2.9"));
  EXPECT_TRUE(log.Has("setting feature TriggerMode to value InternalTrigger"));
}

// The kind belongs to the feature, not to the number: a whole ExposureTime is still a float. Three
// floats, three integers and the trigger mode word make up the seven features.
TEST_F(DhyanaConfigure, ReadBackKinds) {
  auto c = ctrl->Configuration();
  ASSERT_TRUE(c);
  const auto m = c->DetectorConfig.ToMap();
  ASSERT_EQ(c->DetectorConfig.Features.size(), 7u);
  for (const char* f : {"ExposureTime", "GlobalGain", "Temperature"}) {
    EXPECT_TRUE(m.at(f).is_number_float()) << f;
  }
  for (const char* f : {"Resolution", "BitOfDepth", "FanGear"}) {
    EXPECT_TRUE(m.at(f).is_number_integer()) << f;
  }
  EXPECT_EQ(m.at("TriggerMode"), "SoftwareTrigger");
  EXPECT_EQ(m.at("BitOfDepth"), 16);
}

struct PartialCase {
  std::string name;
  std::vector<types::DetectorFeature> features;
  // Runs after the camera is opened and before Configure, to make the fake refuse a later call.
  std::function<void()> script;
  std::string wantErr;
  // The property sets expected to have reached the camera before the failing feature ended the
  // list.
  std::vector<std::pair<int32_t, double>> wantPropSets;
};

TEST_F(DhyanaConfigure, PartialFailuresKeepWhatCameBefore) {
  const std::vector<PartialCase> cases = {
      {"unknown feature",
       {{"ExposureTime", 5.0}, {"Gain", 1.0}, {"GlobalGain", 2.0}},
       [&] {},
       "could not apply configuration: invalid configuration - unknown feature: Gain",
       {{1, 5.0}}},
      {"float feature given text",
       {{"ExposureTime", 5.0}, {"GlobalGain", "high"}},
       [&] {},
       "could not apply configuration: feature GlobalGain must be float",
       {{1, 5.0}}},
      {"integer feature given text",
       {{"ExposureTime", 5.0}, {"GlobalGain", 2.0}, {"FanGear", "fast"}},
       [&] {},
       "could not apply configuration: key 2 feature FanGear value fast must be int",
       {{1, 5.0}, {0, 2.0}}},
      {"integer feature beyond 64 bits",
       {{"FanGear", 1e300}},
       [&] {},
       "could not apply configuration: key 0 feature FanGear value 1e+300 must be int",
       {}},
      {"unknown trigger mode word",
       {{"ExposureTime", 5.0}, {"TriggerMode", "Softwaretrigger"}, {"GlobalGain", 2.0}},
       [&] {},
       "could not apply configuration: invalid configuration - unknown trigger mode: Softwaretrigger",
       {{1, 5.0}}},
      {"capability value beyond 32 bits",
       {{"ExposureTime", 5.0}, {"Resolution", 4294967297.0}, {"GlobalGain", 2.0}},
       [&] {},
       "could not apply configuration: key 1 feature Resolution value 4294967297 must fit in 32 bits",
       {{1, 5.0}}},
      {"capability value below 32 bits",
       {{"FanGear", int64_t{-2147483649}}},
       [&] {},
       "could not apply configuration: key 0 feature FanGear value -2147483649 must fit in 32 bits",
       {}},
      {"camera refuses a value",
       {{"ExposureTime", 5.0}, {"GlobalGain", 99.0}, {"Temperature", 1.0}},
       [&] { Cam().FailFeature("Prop_SetValue", 0, sdktest::kOutOfRange); },
       "could not apply configuration: could not configure feature GlobalGain: "
       "DHYANA SDK ERROR (80000311): TUCAMRET_OUT_OF_RANGE",
       {{1, 5.0}}},
      {"camera refuses the trigger mode",
       {{"ExposureTime", 5.0}, {"TriggerMode", "ExternalTrigger"}, {"GlobalGain", 2.0}},
       [&] { Cam().Fail("Cap_SetTrigger", sdktest::kBusy); },
       "could not apply configuration: could not configure feature TriggerMode: "
       "DHYANA SDK ERROR (80000202): TUCAMRET_BUSY",
       {{1, 5.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetCam();
    ctrl = std::make_unique<dhyana::Controller>(Camera(), output);
    ASSERT_TRUE(ctrl->Open());
    const auto before = ctrl->Configuration()->DetectorConfig.ToMap();
    c.script();
    auto r = ctrl->Configure(With(c.features));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.wantErr);
    EXPECT_EQ(Cam().PropSets(), c.wantPropSets);
    // Streamer and receiver configuration are replaced all the same.
    Cam().FailFeature("Prop_SetValue", 0, sdktest::kOk);
    auto now = ctrl->Configuration();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->StreamerConfig.FrameCount, 7);
    EXPECT_TRUE(now->StreamerConfig.LZ4Compression);
    ASSERT_TRUE(now->ReceiverConfig);
    EXPECT_EQ(now->ReceiverConfig->at("k"), "v");
  }
}

TEST_F(DhyanaConfigure, TriggerModeChangedBeforeTheCameraRefusedIt) {
  Cam().Fail("Cap_SetTrigger", sdktest::kBusy);
  ASSERT_FALSE(ctrl->Configure(With({{"TriggerMode", "ExternalTrigger"}})));
  EXPECT_EQ(ReadBack("TriggerMode"), "ExternalTrigger");
}

// A trigger mode the camera does not have is refused like an unknown
// feature, whatever its kind, and leaves the mode as it was.
TEST_F(DhyanaConfigure, UnknownTriggerModesRefused) {
  const struct {
    types::Value value;
    const char* shown;
  } cases[] = {{"externaltrigger", "externaltrigger"}, {51.0, "51"}, {nullptr, "null"}, {true, "true"}};
  for (const auto& c : cases) {
    auto r = ctrl->Configure(With({{"TriggerMode", c.value}}));
    ASSERT_FALSE(r) << c.shown;
    EXPECT_EQ(r.error().Message(),
              std::string("could not apply configuration: invalid configuration - unknown trigger mode: ") + c.shown);
  }
  EXPECT_TRUE(Cam().TriggerModesSet().empty());
  EXPECT_EQ(ReadBack("TriggerMode"), "SoftwareTrigger");
}

// The widest 32-bit values reach the camera unchanged.
TEST_F(DhyanaConfigure, CapabilityValuesAtThe32BitBounds) {
  ASSERT_TRUE(ctrl->Configure(With({{"Resolution", 2147483647.0}, {"FanGear", int64_t{-2147483648}}})));
  EXPECT_EQ(Cam().CapaSets(), (std::vector<std::pair<int32_t, int32_t>>{{0, 2147483647}, {7, -2147483648}}));
}

TEST_F(DhyanaConfigure, EmptyListSetsNothing) {
  ASSERT_TRUE(ctrl->Configure(With({})));
  EXPECT_TRUE(Cam().PropSets().empty());
  EXPECT_TRUE(Cam().CapaSets().empty());
}

// A failed read says what failed, and the frame headers keep every feature:
// those the read got are fresh, the rest as the last complete read had them.
TEST_F(DhyanaConfigure, ReadBackFailureKeepsTheLastCompleteList) {
  Cam().FailFeature("Capa_GetValue", 2, sdktest::kTimeout);  // BitOfDepth
  auto r = ctrl->Configuration();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "could not read metadata: could not read feature BitOfDepth: "
            "DHYANA SDK ERROR (80000208): TUCAMRET_TIMEOUT");
  Cam().SetCapa(0, 2);  // the camera's Resolution changes; the failed read may or may not see it
  auto c = ctrl->Configure(With({{"ExposureTime", 4.0}, {"GlobalGain", 2.0}}));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message().rfind("could not read metadata: could not read feature BitOfDepth", 0), 0u);
  EXPECT_EQ(Cam().PropSets(), (std::vector<std::pair<int32_t, double>>{{1, 4.0}, {0, 2.0}}));

  ASSERT_TRUE(ctrl->Arm());
  ASSERT_TRUE(ctrl->Trigger());
  ASSERT_TRUE(sender.WaitForSent(1));
  const auto h = nlohmann::json::parse(sender.Messages()[0].header)["detector_config"];
  ASSERT_EQ(h.size(), 7u) << h.dump();
  EXPECT_EQ(h["BitOfDepth"], 16);  // from Open's complete read
  EXPECT_EQ(h["TriggerMode"], "SoftwareTrigger");
  // Whatever the failed reads got before BitOfDepth is theirs, the rest Open's.
  for (const auto& [feature, fresh, old] :
       std::vector<std::tuple<std::string, double, double>>{
           {"ExposureTime", 4.0, 10.0}, {"GlobalGain", 2.0, 1.0}, {"Resolution", 2, 0}}) {
    EXPECT_TRUE(h[feature] == fresh || h[feature] == old) << feature << ": " << h[feature];
  }
  ASSERT_TRUE(ctrl->Stop());
}

}  // namespace
