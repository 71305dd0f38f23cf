#include "fakes.h"

#include <cstring>
#include <thread>

#include "base/log.h"
#include "streamer/dhyana/quorvel_message.h"

namespace dhyanatest {

namespace {

FakeCamera* camera = new FakeCamera();  // never freed: stale SDK calls may come late
int handleObject;
HDTUCAM Handle() { return reinterpret_cast<HDTUCAM>(&handleObject); }

TUCAMRET ApiInit(_tagTUCAM_INIT* init) {
  std::lock_guard g(Cam().mu);
  init->uiCamCount = Cam().camCount;
  return kOk;
}
TUCAMRET ApiUninit() { return kOk; }
TUCAMRET DevOpen(_tagTUCAM_OPEN* open) {
  open->hIdxTUCam = Handle();
  return kOk;
}
TUCAMRET DevClose(HDTUCAM) { return kOk; }
TUCAMRET DevGetInfo(HDTUCAM, _tagTUCAM_VALUE_INFO* info) {
  static char model[] = "Dhyana 400BSI V2";
  info->pText = model;
  return kOk;
}
TUCAMRET CapaGet(HDTUCAM, int32_t id, int32_t* v) {
  std::lock_guard g(Cam().mu);
  if (auto f = Cam().capaGetFail.find(id); f != Cam().capaGetFail.end()) return f->second;
  *v = Cam().capa[id];
  return kOk;
}
TUCAMRET CapaSet(HDTUCAM, int32_t id, int32_t v) {
  std::lock_guard g(Cam().mu);
  if (auto f = Cam().capaSetFail.find(id); f != Cam().capaSetFail.end()) return f->second;
  Cam().capa[id] = v;
  Cam().capaSets.emplace_back(id, v);
  return kOk;
}
TUCAMRET PropGet(HDTUCAM, int32_t id, double* v, int32_t) {
  std::lock_guard g(Cam().mu);
  if (auto f = Cam().propGetFail.find(id); f != Cam().propGetFail.end()) return f->second;
  ++Cam().propReads;
  *v = Cam().prop[id];
  return kOk;
}
TUCAMRET PropSet(HDTUCAM, int32_t id, double v, int32_t) {
  std::lock_guard g(Cam().mu);
  if (auto f = Cam().propSetFail.find(id); f != Cam().propSetFail.end()) return f->second;
  Cam().prop[id] = v;
  Cam().propSets.emplace_back(id, v);
  return kOk;
}
TUCAMRET BufAlloc(HDTUCAM, _tagTUCAM_FRAME*) {
  std::lock_guard g(Cam().mu);
  return Cam().allocResult;
}
TUCAMRET BufRelease(HDTUCAM) {
  std::lock_guard g(Cam().mu);
  ++Cam().releases;
  return kOk;
}
TUCAMRET BufWait(HDTUCAM, _tagTUCAM_FRAME* frame) {
  FakeCamera& c = Cam();
  std::unique_lock g(c.mu);
  c.waitThreads.insert(std::this_thread::get_id());
  ++c.waiting;
  c.cv.notify_all();
  c.cv.wait(g, [&] { return !c.capturing || c.queued > 0 || c.waitFailure != 0; });
  --c.waiting;
  if (!c.capturing) return c.stopWaitResult;
  if (c.waitFailure != 0) return std::exchange(c.waitFailure, 0);
  --c.queued;
  ++c.delivered;
  c.image = FrameBytes(c.delivered, c.imageBytes);
  frame->pBuffer = reinterpret_cast<uint8_t*>(c.image.data());
  frame->usOffset = 0;
  frame->uiImgSize = static_cast<uint32_t>(c.image.size());
  return kOk;
}
TUCAMRET GetRoi(HDTUCAM, _tagTUCAM_ROI_ATTR*) { return kOk; }
TUCAMRET GetTrigger(HDTUCAM, _tagTUCAM_TRIGGER_ATTR*) { return kOk; }
TUCAMRET SetTrigger(HDTUCAM, _tagTUCAM_TRIGGER_ATTR attr) {
  std::lock_guard g(Cam().mu);
  if (Cam().setTriggerResult != kOk) return Cam().setTriggerResult;
  Cam().triggerModesSet.push_back(attr.nTgrMode);
  return kOk;
}
TUCAMRET CapStart(HDTUCAM, uint32_t mode) {
  std::lock_guard g(Cam().mu);
  if (Cam().startResult != kOk) return Cam().startResult;
  Cam().captureModes.push_back(mode);
  Cam().capturing = true;
  Cam().queued = 0;
  return kOk;
}
TUCAMRET CapStop(HDTUCAM) {
  std::lock_guard g(Cam().mu);
  ++Cam().stops;
  Cam().capturing = false;
  Cam().cv.notify_all();
  return kOk;
}
TUCAMRET CapTrigger(HDTUCAM) {
  std::lock_guard g(Cam().mu);
  ++Cam().triggersFired;
  Cam().triggerThreads.insert(std::this_thread::get_id());
  Cam().cv.notify_all();
  if (Cam().triggerResult != kOk) return Cam().triggerResult;
  if (Cam().capturing && Cam().answerTriggers) ++Cam().queued;
  return kOk;
}

const dhyanasdk::SdkFunctions kTable{ApiInit,  ApiUninit, DevOpen,    DevClose,   DevGetInfo,
                                     CapaGet,  CapaSet,   PropGet,    PropSet,    BufAlloc,
                                     BufRelease, BufWait, GetRoi,     GetTrigger, SetTrigger,
                                     CapStart, CapStop,   CapTrigger};

}  // namespace

void FakeCamera::Deliver(int frames) {
  std::lock_guard g(mu);
  queued += frames;
  cv.notify_all();
}

FakeCamera& Cam() { return *camera; }

void ResetCam() {
  // The mutex and condition variable stay; everything else goes back to defaults.
  std::lock_guard g(camera->mu);
  FakeCamera& c = *camera;
  c.camCount = 1;
  c.allocResult = c.startResult = c.triggerResult = c.setTriggerResult = kOk;
  c.capaSetFail.clear();
  c.propSetFail.clear();
  c.capaGetFail.clear();
  c.propGetFail.clear();
  c.waitFailure = 0;
  c.stopWaitResult = kAbort;
  c.answerTriggers = true;
  c.imageBytes = 16;
  c.capa = {{0, 0}, {2, 16}, {7, 1}};
  c.prop = {{0, 1.0}, {1, 10.0}, {4, -10.0}};
  c.capaSets.clear();
  c.propSets.clear();
  c.triggerModesSet.clear();
  c.captureModes.clear();
  c.propReads = 0;
  c.capturing = false;
  c.queued = c.delivered = c.waiting = c.triggersFired = c.stops = c.releases = 0;
  c.waitThreads.clear();
  c.triggerThreads.clear();
}

const dhyanasdk::SdkFunctions& FakeSdk() { return kTable; }

std::vector<std::byte> FrameBytes(int n, size_t size) {
  std::vector<std::byte> b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<std::byte>((static_cast<size_t>(n) * 31 + i) & 0xff);
  return b;
}

base::Result<void> FakeSender::IsReady() {
  std::lock_guard g(mu_);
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
    std::lock_guard w(mu_);
    cv_.notify_all();
  });
  const auto* msg = dynamic_cast<const dhyana::quorvelMessage*>(&message);
  std::unique_lock g(mu_);
  ++attempts_;
  if (msg != nullptr && msg->Meta.FrameNumber == 0) ++closeAttempts_;
  cv_.notify_all();
  if (notReady_) {
    return base::Fail(base::Wrap("zmq socket cannot deliver message", *notReady_));
  }
  if (failFrom_ > 0 && attempts_ >= failFrom_) {
    return base::Fail(base::Error("Resource temporarily unavailable"));
  }
  if (block_) {
    blocked_ = true;
    cv_.notify_all();
    cv_.wait(g, [&] { return cancel.stop_requested() || !block_; });
    blocked_ = false;
    if (cancel.stop_requested()) return base::Fail(base::Error("send cancelled"));
  }
  g.unlock();
  auto frames = message.MultiPart();
  if (!frames) return base::Fail(frames.error());
  Sent s{frames->header, {frames->payload.span().begin(), frames->payload.span().end()}};
  g.lock();
  sent_.push_back(std::move(s));
  cv_.notify_all();
  return {};
}

bool FakeSender::WaitForSent(size_t n, std::chrono::seconds timeout) {
  std::unique_lock g(mu_);
  return cv_.wait_for(g, timeout, [&] { return sent_.size() >= n; });
}

bool FakeSender::WaitForBlocked(std::chrono::seconds timeout) {
  std::unique_lock g(mu_);
  return cv_.wait_for(g, timeout, [&] { return blocked_; });
}

std::vector<Sent> FakeSender::Messages() {
  std::lock_guard g(mu_);
  return sent_;
}

int FakeSender::Attempts() {
  std::lock_guard g(mu_);
  return attempts_;
}

int FakeSender::CloseAttempts() {
  std::lock_guard g(mu_);
  return closeAttempts_;
}

void FakeSender::SetNotReady(std::optional<base::Error> err) {
  std::lock_guard g(mu_);
  notReady_ = std::move(err);
}

void FakeSender::FailSendsFrom(int attempt) {
  std::lock_guard g(mu_);
  failFrom_ = attempt;
}

void FakeSender::BlockSends(bool block) {
  std::lock_guard g(mu_);
  block_ = block;
  cv_.notify_all();
}

std::shared_ptr<LogCapture> LogCapture::Installed() {
  // Added once, before any test starts a thread.
  static std::shared_ptr<LogCapture> capture = [] {
    auto c = std::make_shared<LogCapture>();
    base::Logger().sinks().push_back(c);
    return c;
  }();
  return capture;
}

void LogCapture::sink_it_(const spdlog::details::log_msg& msg) {
  std::lock_guard g(linesMu_);
  lines_.emplace_back(msg.payload.data(), msg.payload.size());
}

std::vector<std::string> LogCapture::Lines() {
  std::lock_guard g(linesMu_);
  return lines_;
}

bool LogCapture::Has(const std::string& line) { return Count(line) > 0; }

int LogCapture::Count(const std::string& line) {
  std::lock_guard g(linesMu_);
  int n = 0;
  for (const auto& l : lines_) n += l == line ? 1 : 0;
  return n;
}

int LogCapture::Find(const std::string& text) {
  std::lock_guard g(linesMu_);
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].rfind(text, 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

void LogCapture::Clear() {
  std::lock_guard g(linesMu_);
  lines_.clear();
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace dhyanatest
