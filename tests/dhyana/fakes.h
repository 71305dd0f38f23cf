#pragma once
// Test doubles for the controller's tests of the Dhyana camera: a scripted
// camera behind the SDK interface (DhyanaCamera drives it as it drives the
// camera's library), and a Sender that records what ZmqFrameOutput sends.
// Tests that need no SDK use fake_camera.h instead.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "streamer/dhyana/dhyanasdk/sdk_api.h"
#include "streamer/streamer/frame_message.h"
#include "streamer/streamer/sender.h"

namespace dhyanatest {

constexpr uint32_t kOk = 1;
constexpr uint32_t kAbort = 0x80000207;
constexpr uint32_t kTimeout = 0x80000208;
constexpr uint32_t kNoMemory = 0x80000101;
constexpr uint32_t kBusy = 0x80000202;
constexpr uint32_t kOutOfRange = 0x80000311;

// A scripted camera behind the SDK interface, for a DhyanaCamera to drive.
// Every field is guarded by mu;
// the SDK calls may come from any thread. Each test makes its own and keeps
// it alive until the controller that uses it is gone.
class ScriptedSdk final : public dhyanasdk::SdkApi {
 public:
  std::mutex mu;
  std::condition_variable cv;

  // Scripted results (kOk, or a result code).
  uint32_t camCount = 1;
  uint32_t allocResult = kOk;
  uint32_t startResult = kOk;
  uint32_t triggerResult = kOk;
  uint32_t setTriggerResult = kOk;
  std::map<int32_t, uint32_t> capaSetFail, propSetFail, capaGetFail, propGetFail;
  uint32_t waitFailure = 0;           // the next wait fails with this code
  uint32_t stopWaitResult = kAbort;   // what a pending wait returns on Cap_Stop
  std::vector<uint32_t> stopResults;  // the next Cap_Stop calls' results (then kOk);
                                      // a failed one leaves the capture running
  bool answerTriggers = true;         // a software trigger makes one frame
  size_t imageBytes = 16;
  // The shape every frame record gives (Buf_Alloc's too), whatever imageBytes is.
  uint16_t width = 2048, height = 2048;
  uint8_t elemBytes = 2;

  // Camera values and what was done to it.
  std::map<int32_t, int32_t> capa{{0, 0}, {2, 16}, {7, 1}};
  std::map<int32_t, double> prop{{0, 1.0}, {1, 10.0}, {4, -10.0}};
  std::vector<std::pair<int32_t, int32_t>> capaSets;
  std::vector<std::pair<int32_t, double>> propSets;
  std::vector<int32_t> triggerModesSet;
  std::vector<uint32_t> captureModes;
  std::vector<uint32_t> opened;  // the index of each Dev_Open
  int propReads = 0;
  bool capturing = false;
  int queued = 0;
  int delivered = 0;
  int waiting = 0;
  int triggersFired = 0;
  int stops = 0;
  int releases = 0;
  int opens = 0;
  int closes = 0;
  // The threads that waited for frames and fired triggers.
  std::set<std::thread::id> waitThreads, triggerThreads;
  std::vector<std::byte> image;

  void Deliver(int frames);  // external trigger: frames become ready

  TUCAMRET Api_Init(_tagTUCAM_INIT* init) override;
  TUCAMRET Api_Uninit() override { return kOk; }
  TUCAMRET Dev_Open(_tagTUCAM_OPEN* open) override;
  TUCAMRET Dev_Close(HDTUCAM) override;
  TUCAMRET Dev_GetInfo(HDTUCAM camera, _tagTUCAM_VALUE_INFO* info) override;
  TUCAMRET Capa_GetValue(HDTUCAM camera, int32_t id, int32_t* value) override;
  TUCAMRET Capa_SetValue(HDTUCAM camera, int32_t id, int32_t value) override;
  TUCAMRET Prop_GetValue(HDTUCAM camera, int32_t id, double* value, int32_t channel) override;
  TUCAMRET Prop_SetValue(HDTUCAM camera, int32_t id, double value, int32_t channel) override;
  TUCAMRET Buf_Alloc(HDTUCAM camera, _tagTUCAM_FRAME* frame) override;
  TUCAMRET Buf_Release(HDTUCAM camera) override;
  TUCAMRET Buf_WaitForFrame(HDTUCAM camera, _tagTUCAM_FRAME* frame) override;
  TUCAMRET Cap_GetROI(HDTUCAM, _tagTUCAM_ROI_ATTR*) override { return kOk; }
  TUCAMRET Cap_GetTrigger(HDTUCAM, _tagTUCAM_TRIGGER_ATTR*) override { return kOk; }
  TUCAMRET Cap_SetTrigger(HDTUCAM camera, _tagTUCAM_TRIGGER_ATTR trigger) override;
  TUCAMRET Cap_Start(HDTUCAM camera, uint32_t mode) override;
  TUCAMRET Cap_Stop(HDTUCAM camera) override;
  TUCAMRET Cap_DoSoftwareTrigger(HDTUCAM camera) override;

 private:
  int handleObject_ = 0;  // what the opened handle points at
};

// The bytes the fake camera delivers as frame number n (from 1).
std::vector<std::byte> FrameBytes(int n, size_t size);

struct Sent {
  std::string header;
  std::vector<std::byte> payload;
};

class FakeSender final : public streamer::Sender {
 public:
  base::Result<void> IsReady() override EXCLUDES(mu_);
  base::Result<void> Send(streamer::QuorvelMessage& message) override EXCLUDES(mu_);
  base::Result<void> SendCancellable(streamer::QuorvelMessage& message,
                                     std::stop_token cancel) override EXCLUDES(mu_);

  // Waits until n messages were sent; false at the deadline.
  bool WaitForSent(size_t n, std::chrono::seconds timeout = std::chrono::seconds(10)) EXCLUDES(mu_);
  bool WaitForBlocked(std::chrono::seconds timeout = std::chrono::seconds(10)) EXCLUDES(mu_);
  std::vector<Sent> Messages() EXCLUDES(mu_);
  int Attempts() EXCLUDES(mu_);
  int CloseAttempts() EXCLUDES(mu_);  // close messages handed to a send, delivered or not

  void SetNotReady(std::optional<base::Error> err) EXCLUDES(mu_);
  void FailSendsFrom(int attempt) EXCLUDES(mu_);  // from this attempt on (1-based), sends fail
  void BlockSends(bool block) EXCLUDES(mu_);      // sends wait until cancelled (receiver gone mid-send)
  // A counted receiver goes away: now, or while the next close message waits
  // (which is then not delivered).
  void LoseReceiver() EXCLUDES(mu_);
  void LoseReceiverAtClose() EXCLUDES(mu_);
  uint64_t ReceiverLosses() override EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<Sent> sent_ GUARDED_BY(mu_);
  int attempts_ GUARDED_BY(mu_) = 0;
  int closeAttempts_ GUARDED_BY(mu_) = 0;
  std::optional<base::Error> notReady_ GUARDED_BY(mu_);
  int failFrom_ GUARDED_BY(mu_) = 0;
  bool block_ GUARDED_BY(mu_) = false;
  bool blocked_ GUARDED_BY(mu_) = false;
  uint64_t losses_ GUARDED_BY(mu_) = 0;
  bool loseAtClose_ GUARDED_BY(mu_) = false;
};

}  // namespace dhyanatest
