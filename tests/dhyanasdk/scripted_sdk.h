#pragma once
// ScriptedSdk: a scripted camera behind dhyanasdk::SdkApi, for the tests of
// DhyanaSDK and of DhyanaCamera. Every call is counted by name; what it
// returns is scripted through the calls below, and what was done to the
// camera is read back through them. No field is public.
//
// Frames come one of two ways. By default a wait blocks until the capture
// holds a frame (a software trigger makes one, Deliver makes more) or the
// capture stops. After SetFrameBuffer, every wait returns that fixed record
// at once, started or not.
//
// Threads: every call may come from any thread; mu_ guards the state. Each
// test makes its own and keeps it alive until whatever drives it is gone.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "streamer/dhyana/dhyanasdk/sdk_api.h"

namespace sdktest {

constexpr uint32_t kOk = 1;
constexpr uint32_t kAbort = 0x80000207;
constexpr uint32_t kTimeout = 0x80000208;
constexpr uint32_t kNoMemory = 0x80000101;
constexpr uint32_t kBusy = 0x80000202;
constexpr uint32_t kOutOfRange = 0x80000311;

// The bytes a queued wait delivers as frame number n (from 1).
std::vector<std::byte> FrameBytes(int n, size_t size);

// The arguments of the latest calls that take them.
struct LastArgs {
  int32_t id = -1;       // the feature of the latest Capa_* or Prop_* call
  int32_t capa = 0;      // the latest Capa_SetValue's value
  double prop = 0;       // the latest Prop_SetValue's value
  int32_t channel = -1;  // the latest Prop_* call's channel
  int32_t infoId = -1;   // the latest Dev_GetInfo's nID
  uint32_t mode = 0;     // the latest Cap_Start's mode
  _tagTUCAM_TRIGGER_ATTR trigger{};  // the latest Cap_SetTrigger's record
  _tagTUCAM_FRAME allocated{};       // the frame record as Buf_Alloc saw it
};

class ScriptedSdk final : public dhyanasdk::SdkApi {
 public:
  // Script. A failing call changes nothing on the camera.
  void SetCameraCount(uint32_t n) EXCLUDES(mu_);
  void FailEveryCall(uint32_t code) EXCLUDES(mu_);  // kOk: back to the other scripts
  // The named call (as the SDK names it: "Cap_Start") returns code; kOk clears it.
  void Fail(const std::string& call, uint32_t code) EXCLUDES(mu_);
  // The named Capa_*/Prop_* call for feature id returns code; kOk clears it.
  void FailFeature(const std::string& call, int32_t id, uint32_t code) EXCLUDES(mu_);
  void FailNextWait(uint32_t code) EXCLUDES(mu_);  // 0: no failure pending
  void SetStopWaitResult(uint32_t code) EXCLUDES(mu_);  // what a pending wait returns on Cap_Stop
  // The next n Cap_Stop calls return code and leave the capture running.
  void RefuseStops(size_t n, uint32_t code) EXCLUDES(mu_);
  void AnswerTriggers(bool answer) EXCLUDES(mu_);  // a software trigger makes one frame
  void SetImageBytes(size_t n) EXCLUDES(mu_);       // the size of a queued frame
  // The shape every frame record gives (Buf_Alloc's too).
  void SetShape(uint16_t width, uint16_t height, uint8_t depth, uint8_t elemBytes) EXCLUDES(mu_);
  void SetInfoText(std::optional<std::string> text) EXCLUDES(mu_);  // nullopt: a null pText
  void SetCapa(int32_t id, int32_t value) EXCLUDES(mu_);
  // Several properties at once: no read sees some of them changed and not the rest.
  void SetProps(const std::map<int32_t, double>& values) EXCLUDES(mu_);
  void SetRoi(_tagTUCAM_ROI_ATTR roi) EXCLUDES(mu_);
  void SetTrigger(_tagTUCAM_TRIGGER_ATTR trigger) EXCLUDES(mu_);
  // From now on every wait returns this buffer (empty: a null pBuffer) at once.
  void SetFrameBuffer(std::vector<uint8_t> buffer) EXCLUDES(mu_);
  void SetFrameExtent(uint16_t offset, uint32_t size) EXCLUDES(mu_);
  void SetFrameIndex(uint32_t index) EXCLUDES(mu_);
  void Deliver(int frames) EXCLUDES(mu_);  // external trigger: frames become ready

  // Record.
  int Calls(const std::string& call) EXCLUDES(mu_);
  int TotalCalls() EXCLUDES(mu_);
  void ClearCalls() EXCLUDES(mu_);  // the counts and the last arguments
  LastArgs Last() EXCLUDES(mu_);
  double Prop(int32_t id) EXCLUDES(mu_);
  const uint8_t* FrameBufferData() EXCLUDES(mu_);
  std::vector<std::pair<int32_t, int32_t>> CapaSets() EXCLUDES(mu_);
  std::vector<std::pair<int32_t, double>> PropSets() EXCLUDES(mu_);
  std::vector<int32_t> TriggerModesSet() EXCLUDES(mu_);
  std::vector<uint32_t> CaptureModes() EXCLUDES(mu_);
  std::vector<uint32_t> Opened() EXCLUDES(mu_);  // the index of each Dev_Open
  bool Capturing() EXCLUDES(mu_);
  int Waiting() EXCLUDES(mu_);    // waits blocked now
  int Delivered() EXCLUDES(mu_);  // frames a queued wait returned
  // The threads that waited for frames and fired triggers.
  std::set<std::thread::id> WaitThreads() EXCLUDES(mu_);
  std::set<std::thread::id> TriggerThreads() EXCLUDES(mu_);

  TUCAMRET Api_Init(_tagTUCAM_INIT* init) override EXCLUDES(mu_);
  TUCAMRET Api_Uninit() override EXCLUDES(mu_);
  TUCAMRET Dev_Open(_tagTUCAM_OPEN* open) override EXCLUDES(mu_);
  TUCAMRET Dev_Close(HDTUCAM camera) override EXCLUDES(mu_);
  TUCAMRET Dev_GetInfo(HDTUCAM camera, _tagTUCAM_VALUE_INFO* info) override EXCLUDES(mu_);
  TUCAMRET Capa_GetValue(HDTUCAM camera, int32_t id, int32_t* value) override EXCLUDES(mu_);
  TUCAMRET Capa_SetValue(HDTUCAM camera, int32_t id, int32_t value) override EXCLUDES(mu_);
  TUCAMRET Prop_GetValue(HDTUCAM camera, int32_t id, double* value, int32_t channel) override
      EXCLUDES(mu_);
  TUCAMRET Prop_SetValue(HDTUCAM camera, int32_t id, double value, int32_t channel) override
      EXCLUDES(mu_);
  TUCAMRET Buf_Alloc(HDTUCAM camera, _tagTUCAM_FRAME* frame) override EXCLUDES(mu_);
  TUCAMRET Buf_Release(HDTUCAM camera) override EXCLUDES(mu_);
  TUCAMRET Buf_WaitForFrame(HDTUCAM camera, _tagTUCAM_FRAME* frame) override EXCLUDES(mu_);
  TUCAMRET Cap_GetROI(HDTUCAM camera, _tagTUCAM_ROI_ATTR* roi) override EXCLUDES(mu_);
  TUCAMRET Cap_GetTrigger(HDTUCAM camera, _tagTUCAM_TRIGGER_ATTR* trigger) override EXCLUDES(mu_);
  TUCAMRET Cap_SetTrigger(HDTUCAM camera, _tagTUCAM_TRIGGER_ATTR trigger) override EXCLUDES(mu_);
  TUCAMRET Cap_Start(HDTUCAM camera, uint32_t mode) override EXCLUDES(mu_);
  TUCAMRET Cap_Stop(HDTUCAM camera) override EXCLUDES(mu_);
  TUCAMRET Cap_DoSoftwareTrigger(HDTUCAM camera) override EXCLUDES(mu_);

 private:
  // Counts the call; the scripted result: every call's, else this call's, else kOk.
  TUCAMRET Enter(const char* call) REQUIRES(mu_);
  // Enter, then the failure scripted for feature id.
  TUCAMRET EnterFeature(const char* call, int32_t id) REQUIRES(mu_);
  void FillShape(_tagTUCAM_FRAME* frame) REQUIRES(mu_);

  base::Mutex mu_;
  base::CondVar cv_;
  uint32_t camCount_ GUARDED_BY(mu_) = 1;
  uint32_t everyCall_ GUARDED_BY(mu_) = kOk;
  std::map<std::string, uint32_t> failures_ GUARDED_BY(mu_);
  std::map<std::pair<std::string, int32_t>, uint32_t> featureFailures_ GUARDED_BY(mu_);
  uint32_t waitFailure_ GUARDED_BY(mu_) = 0;
  uint32_t stopWaitResult_ GUARDED_BY(mu_) = kAbort;
  std::vector<uint32_t> stopResults_ GUARDED_BY(mu_);
  bool answerTriggers_ GUARDED_BY(mu_) = true;
  size_t imageBytes_ GUARDED_BY(mu_) = 16;
  uint16_t width_ GUARDED_BY(mu_) = 2048;
  uint16_t height_ GUARDED_BY(mu_) = 2048;
  uint8_t depth_ GUARDED_BY(mu_) = 16;
  uint8_t elemBytes_ GUARDED_BY(mu_) = 2;
  std::optional<std::string> infoText_ GUARDED_BY(mu_) = "Dhyana 400BSI V2";
  std::map<int32_t, int32_t> capa_ GUARDED_BY(mu_){{0, 0}, {2, 16}, {7, 1}};
  std::map<int32_t, double> prop_ GUARDED_BY(mu_){{0, 1.0}, {1, 10.0}, {4, -10.0}};
  _tagTUCAM_ROI_ATTR roi_ GUARDED_BY(mu_){};
  _tagTUCAM_TRIGGER_ATTR trigger_ GUARDED_BY(mu_){};
  bool fixedFrame_ GUARDED_BY(mu_) = false;
  std::vector<uint8_t> frameBuffer_ GUARDED_BY(mu_);
  uint16_t frameOffset_ GUARDED_BY(mu_) = 0;
  uint32_t frameSize_ GUARDED_BY(mu_) = 0;
  uint32_t frameIndex_ GUARDED_BY(mu_) = 0;

  std::map<std::string, int> calls_ GUARDED_BY(mu_);
  LastArgs last_ GUARDED_BY(mu_);
  std::vector<std::pair<int32_t, int32_t>> capaSets_ GUARDED_BY(mu_);
  std::vector<std::pair<int32_t, double>> propSets_ GUARDED_BY(mu_);
  std::vector<int32_t> triggerModesSet_ GUARDED_BY(mu_);
  std::vector<uint32_t> captureModes_ GUARDED_BY(mu_);
  std::vector<uint32_t> opened_ GUARDED_BY(mu_);
  bool capturing_ GUARDED_BY(mu_) = false;
  int queued_ GUARDED_BY(mu_) = 0;
  int delivered_ GUARDED_BY(mu_) = 0;
  int waiting_ GUARDED_BY(mu_) = 0;
  std::set<std::thread::id> waitThreads_ GUARDED_BY(mu_), triggerThreads_ GUARDED_BY(mu_);
  std::vector<std::byte> image_ GUARDED_BY(mu_);  // the latest queued frame's bytes
  int handleObject_ = 0;                          // what the opened handle points at
};

}  // namespace sdktest
