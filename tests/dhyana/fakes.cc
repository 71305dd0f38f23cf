#include "fakes.h"

#include <cstring>
#include <thread>
#include <utility>

#include "streamer/streamer/frame_message.h"

namespace dhyanatest {

TUCAMRET ScriptedSdk::Api_Init(_tagTUCAM_INIT* init) {
  std::lock_guard g(mu);
  init->uiCamCount = camCount;
  return kOk;
}

TUCAMRET ScriptedSdk::Dev_Open(_tagTUCAM_OPEN* open) {
  std::lock_guard g(mu);
  ++opens;
  opened.push_back(open->uiIdxOpen);
  open->hIdxTUCam = reinterpret_cast<HDTUCAM>(&handleObject_);
  return kOk;
}

TUCAMRET ScriptedSdk::Dev_Close(HDTUCAM) {
  std::lock_guard g(mu);
  ++closes;
  capturing = false;
  cv.notify_all();
  return kOk;
}

TUCAMRET ScriptedSdk::Dev_GetInfo(HDTUCAM, _tagTUCAM_VALUE_INFO* info) {
  static char model[] = "Dhyana 400BSI V2";
  info->pText = model;
  return kOk;
}

TUCAMRET ScriptedSdk::Capa_GetValue(HDTUCAM, int32_t id, int32_t* v) {
  std::lock_guard g(mu);
  if (auto f = capaGetFail.find(id); f != capaGetFail.end()) return f->second;
  *v = capa[id];
  return kOk;
}

TUCAMRET ScriptedSdk::Capa_SetValue(HDTUCAM, int32_t id, int32_t v) {
  std::lock_guard g(mu);
  if (auto f = capaSetFail.find(id); f != capaSetFail.end()) return f->second;
  capa[id] = v;
  capaSets.emplace_back(id, v);
  return kOk;
}

TUCAMRET ScriptedSdk::Prop_GetValue(HDTUCAM, int32_t id, double* v, int32_t) {
  std::lock_guard g(mu);
  if (auto f = propGetFail.find(id); f != propGetFail.end()) return f->second;
  ++propReads;
  *v = prop[id];
  return kOk;
}

TUCAMRET ScriptedSdk::Prop_SetValue(HDTUCAM, int32_t id, double v, int32_t) {
  std::lock_guard g(mu);
  if (auto f = propSetFail.find(id); f != propSetFail.end()) return f->second;
  prop[id] = v;
  propSets.emplace_back(id, v);
  return kOk;
}

TUCAMRET ScriptedSdk::Buf_Alloc(HDTUCAM, _tagTUCAM_FRAME* frame) {
  std::lock_guard g(mu);
  frame->usWidth = width;
  frame->usHeight = height;
  frame->ucElemBytes = elemBytes;
  frame->ucDepth = static_cast<uint8_t>(8 * elemBytes);
  return allocResult;
}

TUCAMRET ScriptedSdk::Buf_Release(HDTUCAM) {
  std::lock_guard g(mu);
  ++releases;
  return kOk;
}

TUCAMRET ScriptedSdk::Buf_WaitForFrame(HDTUCAM, _tagTUCAM_FRAME* frame) {
  std::unique_lock g(mu);
  waitThreads.insert(std::this_thread::get_id());
  ++waiting;
  cv.notify_all();
  cv.wait(g, [&] { return !capturing || queued > 0 || waitFailure != 0; });
  --waiting;
  if (!capturing) return stopWaitResult;
  if (waitFailure != 0) return std::exchange(waitFailure, 0);
  --queued;
  ++delivered;
  image = FrameBytes(delivered, imageBytes);
  frame->pBuffer = reinterpret_cast<uint8_t*>(image.data());
  frame->usOffset = 0;
  frame->uiImgSize = static_cast<uint32_t>(image.size());
  frame->uiIndex = static_cast<uint32_t>(delivered - 1);
  frame->usWidth = width;
  frame->usHeight = height;
  frame->ucElemBytes = elemBytes;
  frame->ucDepth = static_cast<uint8_t>(8 * elemBytes);
  return kOk;
}

TUCAMRET ScriptedSdk::Cap_SetTrigger(HDTUCAM, _tagTUCAM_TRIGGER_ATTR attr) {
  std::lock_guard g(mu);
  if (setTriggerResult != kOk) return setTriggerResult;
  triggerModesSet.push_back(attr.nTgrMode);
  return kOk;
}

TUCAMRET ScriptedSdk::Cap_Start(HDTUCAM, uint32_t mode) {
  std::lock_guard g(mu);
  if (startResult != kOk) return startResult;
  captureModes.push_back(mode);
  capturing = true;
  queued = 0;
  return kOk;
}

TUCAMRET ScriptedSdk::Cap_Stop(HDTUCAM) {
  std::lock_guard g(mu);
  ++stops;
  if (!stopResults.empty()) {
    const uint32_t result = stopResults.front();
    stopResults.erase(stopResults.begin());
    if (result != kOk) return result;
  }
  capturing = false;
  cv.notify_all();
  return kOk;
}

TUCAMRET ScriptedSdk::Cap_DoSoftwareTrigger(HDTUCAM) {
  std::lock_guard g(mu);
  ++triggersFired;
  triggerThreads.insert(std::this_thread::get_id());
  cv.notify_all();
  if (triggerResult != kOk) return triggerResult;
  if (capturing && answerTriggers) ++queued;
  return kOk;
}

void ScriptedSdk::Deliver(int frames) {
  std::lock_guard g(mu);
  queued += frames;
  cv.notify_all();
}

std::vector<std::byte> FrameBytes(int n, size_t size) {
  std::vector<std::byte> b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<std::byte>((static_cast<size_t>(n) * 31 + i) & 0xff);
  return b;
}

base::Result<void> FakeSender::IsReady() {
  base::MutexLock g(mu_);
  if (notReady_) return base::Fail(*notReady_);
  return {};
}

base::Result<void> FakeSender::Send(streamer::QuorvelMessage& message) {
  return SendCancellable(message, {});
}

base::Result<void> FakeSender::SendCancellable(streamer::QuorvelMessage& message,
                                               std::stop_token cancel) {
  // Registered before mu_ is taken: it runs at once when stop was already requested.
  std::stop_callback wake(cancel, [this] {
    base::MutexLock w(mu_);
    cv_.NotifyAll();
  });
  const auto* msg = dynamic_cast<const streamer::FrameMessage*>(&message);
  base::MutexLock g(mu_);
  ++attempts_;
  if (msg != nullptr && msg->Meta.FrameNumber == 0) {
    ++closeAttempts_;
    if (std::exchange(loseAtClose_, false)) {
      ++losses_;
      return base::Fail(base::Error("send cancelled"));
    }
  }
  cv_.NotifyAll();
  if (notReady_) {
    return base::Fail(base::Wrap("zmq socket cannot deliver message", *notReady_));
  }
  if (failFrom_ > 0 && attempts_ >= failFrom_) {
    return base::Fail(base::Error("Resource temporarily unavailable"));
  }
  if (block_) {
    blocked_ = true;
    cv_.NotifyAll();
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return cancel.stop_requested() || !block_; });
    blocked_ = false;
    if (cancel.stop_requested()) return base::Fail(base::Error("send cancelled"));
  }
  g.Unlock();
  auto frames = message.MultiPart();
  if (!frames) return base::Fail(frames.error());
  Sent s{frames->header, {frames->payload.span().begin(), frames->payload.span().end()}};
  g.Lock();
  sent_.push_back(std::move(s));
  cv_.NotifyAll();
  return {};
}

bool FakeSender::WaitForSent(size_t n, std::chrono::seconds timeout) {
  base::MutexLock g(mu_);
  return cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return sent_.size() >= n; });
}

bool FakeSender::WaitForBlocked(std::chrono::seconds timeout) {
  base::MutexLock g(mu_);
  return cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return blocked_; });
}

std::vector<Sent> FakeSender::Messages() {
  base::MutexLock g(mu_);
  return sent_;
}

int FakeSender::Attempts() {
  base::MutexLock g(mu_);
  return attempts_;
}

int FakeSender::CloseAttempts() {
  base::MutexLock g(mu_);
  return closeAttempts_;
}

void FakeSender::SetNotReady(std::optional<base::Error> err) {
  base::MutexLock g(mu_);
  notReady_ = std::move(err);
}

void FakeSender::FailSendsFrom(int attempt) {
  base::MutexLock g(mu_);
  failFrom_ = attempt;
}

void FakeSender::LoseReceiver() {
  base::MutexLock g(mu_);
  ++losses_;
}

void FakeSender::LoseReceiverAtClose() {
  base::MutexLock g(mu_);
  loseAtClose_ = true;
}

uint64_t FakeSender::ReceiverLosses() {
  base::MutexLock g(mu_);
  return losses_;
}

void FakeSender::BlockSends(bool block) {
  base::MutexLock g(mu_);
  block_ = block;
  cv_.NotifyAll();
}

}  // namespace dhyanatest
