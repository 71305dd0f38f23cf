/*
 * Plays the camera from state held in memory. Setters store a script under mu_; the SDK-named
 * methods look up their scripted result through Enter or EnterFeature, and on success change the
 * state and record what was done. Frames are only a count, queued_, raised by Deliver or a
 * software trigger and used up by Buf_WaitForFrame, which makes the bytes as it returns. Blocked
 * waits sleep on cv_, so whatever ends one must change the state under mu_ and notify. Cap_Start
 * empties the queue, so frames have to be queued after it.
 */
#include "scripted_sdk.h"

#include <numeric>

namespace sdktest {
namespace {

// The SDK's two success codes.
bool Succeeded(TUCAMRET r) { return r == 1 || r == 0; }

}  // namespace

// Each frame is a rising byte ramp whose start moves by 31 per frame, so neighbouring frames
// differ in every byte. Frame 1 starts at 31, frame 2 at 62, and frame 9 at 279 & 0xff = 23.
std::vector<std::byte> FrameBytes(int n, size_t size) {
  std::vector<std::byte> b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<std::byte>((static_cast<size_t>(n) * 31 + i) & 0xff);
  return b;
}

void ScriptedSdk::SetCameraCount(uint32_t n) {
  base::MutexLock g(mu_);
  camCount_ = n;
}

void ScriptedSdk::FailEveryCall(uint32_t code) {
  base::MutexLock g(mu_);
  everyCall_ = code;
}

// The code takes effect when a call enters. A wait that is already blocked does not look at
// failures_ again; FailNextWait is what ends one early.
void ScriptedSdk::Fail(const std::string& call, uint32_t code) {
  base::MutexLock g(mu_);
  if (code == kOk) {
    failures_.erase(call);
  } else {
    failures_[call] = code;
  }
  cv_.NotifyAll();
}

void ScriptedSdk::FailFeature(const std::string& call, int32_t id, uint32_t code) {
  base::MutexLock g(mu_);
  if (code == kOk) {
    featureFailures_.erase({call, id});
  } else {
    featureFailures_[{call, id}] = code;
  }
}

// Ends one blocked wait, or stays pending until a later wait reaches the check.
void ScriptedSdk::FailNextWait(uint32_t code) {
  base::MutexLock g(mu_);
  waitFailure_ = code;
  cv_.NotifyAll();
}

void ScriptedSdk::SetStopWaitResult(uint32_t code) {
  base::MutexLock g(mu_);
  stopWaitResult_ = code;
}

// Replaces refusals still left from an earlier call rather than adding to them.
void ScriptedSdk::RefuseStops(size_t n, uint32_t code) {
  base::MutexLock g(mu_);
  stopResults_.assign(n, code);
}

void ScriptedSdk::AnswerTriggers(bool answer) {
  base::MutexLock g(mu_);
  answerTriggers_ = answer;
}

void ScriptedSdk::SetImageBytes(size_t n) {
  base::MutexLock g(mu_);
  imageBytes_ = n;
}

void ScriptedSdk::SetShape(uint16_t width, uint16_t height, uint8_t depth, uint8_t elemBytes) {
  base::MutexLock g(mu_);
  width_ = width;
  height_ = height;
  depth_ = depth;
  elemBytes_ = elemBytes;
}

void ScriptedSdk::SetInfoText(std::optional<std::string> text) {
  base::MutexLock g(mu_);
  infoText_ = std::move(text);
}

void ScriptedSdk::SetCapa(int32_t id, int32_t value) {
  base::MutexLock g(mu_);
  capa_[id] = value;
}

void ScriptedSdk::SetProps(const std::map<int32_t, double>& values) {
  base::MutexLock g(mu_);
  for (const auto& [id, v] : values) prop_[id] = v;
}

void ScriptedSdk::SetRoi(_tagTUCAM_ROI_ATTR roi) {
  base::MutexLock g(mu_);
  roi_ = roi;
}

void ScriptedSdk::SetTrigger(_tagTUCAM_TRIGGER_ATTR trigger) {
  base::MutexLock g(mu_);
  trigger_ = trigger;
}

// Nothing switches back to queued frames afterwards. The buffer's length does not reach the frame
// record, so SetFrameExtent has to give the size, which is 0 by default.
void ScriptedSdk::SetFrameBuffer(std::vector<uint8_t> buffer) {
  base::MutexLock g(mu_);
  fixedFrame_ = true;
  frameBuffer_ = std::move(buffer);
}

void ScriptedSdk::SetFrameExtent(uint16_t offset, uint32_t size) {
  base::MutexLock g(mu_);
  frameOffset_ = offset;
  frameSize_ = size;
}

void ScriptedSdk::SetFrameIndex(uint32_t index) {
  base::MutexLock g(mu_);
  frameIndex_ = index;
}

// Adds to the queue even when no capture runs, but the next Cap_Start discards those frames.
void ScriptedSdk::Deliver(int frames) {
  base::MutexLock g(mu_);
  queued_ += frames;
  cv_.NotifyAll();
}

int ScriptedSdk::Calls(const std::string& call) {
  base::MutexLock g(mu_);
  auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

int ScriptedSdk::TotalCalls() {
  base::MutexLock g(mu_);
  return std::accumulate(calls_.begin(), calls_.end(), 0,
                         [](int sum, const auto& kv) { return sum + kv.second; });
}

// The histories, such as CapaSets, Opened and the thread sets, are kept.
void ScriptedSdk::ClearCalls() {
  base::MutexLock g(mu_);
  calls_.clear();
  last_ = {};
}

LastArgs ScriptedSdk::Last() {
  base::MutexLock g(mu_);
  return last_;
}

// An id that was never set reads as 0 and is added to the map by the lookup.
double ScriptedSdk::Prop(int32_t id) {
  base::MutexLock g(mu_);
  return prop_[id];
}

// The pointer outlives the lock and holds only until the next SetFrameBuffer.
const uint8_t* ScriptedSdk::FrameBufferData() {
  base::MutexLock g(mu_);
  return frameBuffer_.data();
}

std::vector<std::pair<int32_t, int32_t>> ScriptedSdk::CapaSets() {
  base::MutexLock g(mu_);
  return capaSets_;
}

std::vector<std::pair<int32_t, double>> ScriptedSdk::PropSets() {
  base::MutexLock g(mu_);
  return propSets_;
}

std::vector<int32_t> ScriptedSdk::TriggerModesSet() {
  base::MutexLock g(mu_);
  return triggerModesSet_;
}

std::vector<uint32_t> ScriptedSdk::CaptureModes() {
  base::MutexLock g(mu_);
  return captureModes_;
}

std::vector<uint32_t> ScriptedSdk::Opened() {
  base::MutexLock g(mu_);
  return opened_;
}

bool ScriptedSdk::Capturing() {
  base::MutexLock g(mu_);
  return capturing_;
}

int ScriptedSdk::Waiting() {
  base::MutexLock g(mu_);
  return waiting_;
}

int ScriptedSdk::Delivered() {
  base::MutexLock g(mu_);
  return delivered_;
}

std::set<std::thread::id> ScriptedSdk::WaitThreads() {
  base::MutexLock g(mu_);
  return waitThreads_;
}

std::set<std::thread::id> ScriptedSdk::TriggerThreads() {
  base::MutexLock g(mu_);
  return triggerThreads_;
}

// Counts before looking up a failure, so refused calls are counted too.
TUCAMRET ScriptedSdk::Enter(const char* call) {
  ++calls_[call];
  if (everyCall_ != kOk) return everyCall_;
  auto it = failures_.find(call);
  return it == failures_.end() ? kOk : it->second;
}

// A failure of the whole call wins over one scripted for the feature, which is looked up only
// after Enter succeeds.
TUCAMRET ScriptedSdk::EnterFeature(const char* call, int32_t id) {
  const TUCAMRET r = Enter(call);
  if (!Succeeded(r)) return r;
  auto it = featureFailures_.find({call, id});
  return it == featureFailures_.end() ? r : it->second;
}

// The shape is independent of imageBytes_: by default a record says 2048 x 2048 with 2 bytes per
// element while a queued frame holds 16 bytes.
void ScriptedSdk::FillShape(_tagTUCAM_FRAME* frame) {
  frame->usWidth = width_;
  frame->usHeight = height_;
  frame->ucDepth = depth_;
  frame->ucElemBytes = elemBytes_;
}

TUCAMRET ScriptedSdk::Api_Init(_tagTUCAM_INIT* init) {
  base::MutexLock g(mu_);
  init->uiCamCount = camCount_;
  return Enter("Api_Init");
}

TUCAMRET ScriptedSdk::Api_Uninit() {
  base::MutexLock g(mu_);
  return Enter("Api_Uninit");
}

TUCAMRET ScriptedSdk::Dev_Open(_tagTUCAM_OPEN* open) {
  base::MutexLock g(mu_);
  const TUCAMRET r = Enter("Dev_Open");
  if (!Succeeded(r)) return r;
  opened_.push_back(open->uiIdxOpen);
  // Any non-null address will do, since the other methods ignore the handle they are given.
  open->hIdxTUCam = reinterpret_cast<HDTUCAM>(&handleObject_);
  return r;
}

TUCAMRET ScriptedSdk::Dev_Close(HDTUCAM) {
  base::MutexLock g(mu_);
  const TUCAMRET r = Enter("Dev_Close");
  if (!Succeeded(r)) return r;
  // Closing also ends a capture, so a blocked wait returns stopWaitResult_ just as after Cap_Stop.
  capturing_ = false;
  cv_.NotifyAll();
  return r;
}

TUCAMRET ScriptedSdk::Dev_GetInfo(HDTUCAM, _tagTUCAM_VALUE_INFO* info) {
  base::MutexLock g(mu_);
  last_.infoId = info->nID;
  // Points into infoText_, so the text holds only until the next SetInfoText.
  info->pText = infoText_ ? infoText_->data() : nullptr;
  return Enter("Dev_GetInfo");
}

TUCAMRET ScriptedSdk::Capa_GetValue(HDTUCAM, int32_t id, int32_t* v) {
  base::MutexLock g(mu_);
  last_.id = id;
  const TUCAMRET r = EnterFeature("Capa_GetValue", id);
  if (!Succeeded(r)) return r;
  *v = capa_[id];
  return r;
}

TUCAMRET ScriptedSdk::Capa_SetValue(HDTUCAM, int32_t id, int32_t v) {
  base::MutexLock g(mu_);
  // Recorded before the outcome is known, so Last shows the arguments of refused calls, while
  // CapaSets lists only those that took effect.
  last_.id = id;
  last_.capa = v;
  const TUCAMRET r = EnterFeature("Capa_SetValue", id);
  if (!Succeeded(r)) return r;
  capa_[id] = v;
  capaSets_.emplace_back(id, v);
  return r;
}

TUCAMRET ScriptedSdk::Prop_GetValue(HDTUCAM, int32_t id, double* v, int32_t channel) {
  base::MutexLock g(mu_);
  last_.id = id;
  last_.channel = channel;
  const TUCAMRET r = EnterFeature("Prop_GetValue", id);
  if (!Succeeded(r)) return r;
  *v = prop_[id];
  return r;
}

TUCAMRET ScriptedSdk::Prop_SetValue(HDTUCAM, int32_t id, double v, int32_t channel) {
  base::MutexLock g(mu_);
  last_.id = id;
  last_.prop = v;
  last_.channel = channel;
  const TUCAMRET r = EnterFeature("Prop_SetValue", id);
  if (!Succeeded(r)) return r;
  prop_[id] = v;
  propSets_.emplace_back(id, v);
  return r;
}

TUCAMRET ScriptedSdk::Buf_Alloc(HDTUCAM, _tagTUCAM_FRAME* frame) {
  base::MutexLock g(mu_);
  // Copied before FillShape overwrites the shape, to keep the record as the caller passed it.
  last_.allocated = *frame;
  FillShape(frame);
  return Enter("Buf_Alloc");
}

TUCAMRET ScriptedSdk::Buf_Release(HDTUCAM) {
  base::MutexLock g(mu_);
  return Enter("Buf_Release");
}

TUCAMRET ScriptedSdk::Buf_WaitForFrame(HDTUCAM, _tagTUCAM_FRAME* frame) {
  base::MutexLock g(mu_);
  const TUCAMRET r = Enter("Buf_WaitForFrame");
  // Comes before the success check, so a scripted failure still returns a filled record. This path
  // never blocks and leaves the waiting, delivered and thread records alone.
  if (fixedFrame_) {
    frame->pBuffer = frameBuffer_.empty() ? nullptr : frameBuffer_.data();
    frame->usOffset = frameOffset_;
    frame->uiImgSize = frameSize_;
    frame->uiIndex = frameIndex_;
    FillShape(frame);
    return r;
  }
  if (!Succeeded(r)) return r;
  waitThreads_.insert(std::this_thread::get_id());
  ++waiting_;
  cv_.NotifyAll();
  // Wait gives up mu_ while asleep, which lets other calls change the state. With no capture
  // running the condition already holds, so the wait returns at once.
  cv_.Wait(mu_, [&]() REQUIRES(mu_) { return !capturing_ || queued_ > 0 || waitFailure_ != 0; });
  --waiting_;
  // A stop wins over a pending failure and over queued frames. The failure stays pending for a
  // later wait.
  if (!capturing_) return stopWaitResult_;
  // Clearing it in the same step means that only one waiter gets the failure.
  if (waitFailure_ != 0) return std::exchange(waitFailure_, 0);
  --queued_;
  ++delivered_;
  // Replaces the previous frame's bytes, so a caller must copy what pBuffer points at before the
  // next wait.
  image_ = FrameBytes(delivered_, imageBytes_);
  frame->pBuffer = reinterpret_cast<uint8_t*>(image_.data());
  frame->usOffset = 0;
  frame->uiImgSize = static_cast<uint32_t>(image_.size());
  // Indexes start at 0 while FrameBytes counts from 1. Cap_Start does not reset delivered_, so
  // after three frames and a restart the next index is 3.
  frame->uiIndex = static_cast<uint32_t>(delivered_ - 1);
  FillShape(frame);
  return r;
}

TUCAMRET ScriptedSdk::Cap_GetROI(HDTUCAM, _tagTUCAM_ROI_ATTR* roi) {
  base::MutexLock g(mu_);
  *roi = roi_;
  return Enter("Cap_GetROI");
}

TUCAMRET ScriptedSdk::Cap_GetTrigger(HDTUCAM, _tagTUCAM_TRIGGER_ATTR* trigger) {
  base::MutexLock g(mu_);
  *trigger = trigger_;
  return Enter("Cap_GetTrigger");
}

TUCAMRET ScriptedSdk::Cap_SetTrigger(HDTUCAM, _tagTUCAM_TRIGGER_ATTR attr) {
  base::MutexLock g(mu_);
  // Only recorded: Cap_GetTrigger goes on returning what SetTrigger stored.
  last_.trigger = attr;
  const TUCAMRET r = Enter("Cap_SetTrigger");
  if (!Succeeded(r)) return r;
  triggerModesSet_.push_back(attr.nTgrMode);
  return r;
}

TUCAMRET ScriptedSdk::Cap_Start(HDTUCAM, uint32_t mode) {
  base::MutexLock g(mu_);
  last_.mode = mode;
  const TUCAMRET r = Enter("Cap_Start");
  if (!Succeeded(r)) return r;
  captureModes_.push_back(mode);
  capturing_ = true;
  // Frames left over from an earlier capture must not answer this one's waits.
  queued_ = 0;
  return r;
}

TUCAMRET ScriptedSdk::Cap_Stop(HDTUCAM) {
  base::MutexLock g(mu_);
  const TUCAMRET r = Enter("Cap_Stop");
  if (!Succeeded(r)) return r;
  // Reached only when Enter succeeds, so a stop failed through Fail uses up no refusal. After
  // RefuseStops(2, kBusy), two stops return kBusy and the third ends the capture.
  if (!stopResults_.empty()) {
    const uint32_t refused = stopResults_.front();
    stopResults_.erase(stopResults_.begin());
    if (refused != kOk) return refused;
  }
  capturing_ = false;
  cv_.NotifyAll();
  return r;
}

TUCAMRET ScriptedSdk::Cap_DoSoftwareTrigger(HDTUCAM) {
  base::MutexLock g(mu_);
  const TUCAMRET r = Enter("Cap_DoSoftwareTrigger");
  triggerThreads_.insert(std::this_thread::get_id());
  // Notifying before queued_ rises loses nothing, because a woken wait cannot recheck its
  // condition until this call releases mu_.
  cv_.NotifyAll();
  if (!Succeeded(r)) return r;
  // Without a capture, or with answers switched off, the trigger still succeeds but makes no
  // frame.
  if (capturing_ && answerTriggers_) ++queued_;
  return r;
}

}  // namespace sdktest
