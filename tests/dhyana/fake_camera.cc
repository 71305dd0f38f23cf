/*
 * Test doubles that let capture code run without a camera or an SDK. A scripted camera numbers its
 * frames and queues them, either on request or in answer to a software trigger, and a frame wait
 * takes them off the queue oldest first. A wrapper passes calls on to another camera and swaps in
 * an error where a test has armed one. A recording sink keeps what it is given so that a test can
 * compare it later. Each double guards its shared state with its own mutex, since the test and the
 * code under test may run on different threads.
 */
#include "fake_camera.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "streamer/types/detector_config.h"

namespace dhyanatest {

// ---- FakeCamera --------------------------------------------------------------------

std::vector<std::byte> FakeCamera::FrameBytes(uint32_t n) const {
  std::vector<std::byte> bytes(geometry_.Bytes());
  // The pattern depends only on position and frame number, so a test can rebuild the expected
  // pixels: frame 1 starts 13, 20, 27 and frame 2 starts 26, 33, 40. Numbers 256 apart give
  // identical bytes.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>((i * 7 + n * 13) & 0xff);
  return bytes;
}

std::vector<dhyana::TriggerMode> FakeCamera::Started() {
  base::MutexLock g(mu_);
  return started_;
}

int FakeCamera::Count(Call call) {
  base::MutexLock g(mu_);
  return counts_[call];
}

// Takes mu_ itself, so methods that already hold the lock increment counts_ directly instead of
// calling this.
void FakeCamera::count(Call call) {
  base::MutexLock g(mu_);
  ++counts_[call];
}

void FakeCamera::AnswerTriggers(bool answer) {
  base::MutexLock g(mu_);
  answerTriggers_ = answer;
}

// Frames are queued whether or not a capture is running. Stopping does not empty the queue either,
// so leftovers are handed out by the next capture.
void FakeCamera::Deliver(int frames) {
  base::MutexLock g(mu_);
  for (int i = 0; i < frames; ++i) ready_.push_back(++made_);
  cv_.NotifyAll();
}

base::Result<dhyana::Camera::Found> FakeCamera::Open(uint32_t) {
  count(Call::Open);
  return Found{1, "Fake"};
}

base::Result<void> FakeCamera::Reopen(types::DetectorConfig& settings, dhyana::TriggerMode& mode) {
  {
    base::MutexLock g(mu_);
    ++counts_[Call::Reopen];
    capturing_ = false;  // closing ends a capture
    cv_.NotifyAll();
  }
  return applied(settings, mode);
}

base::Result<void> FakeCamera::Close() {
  base::MutexLock g(mu_);
  ++counts_[Call::Close];
  capturing_ = false;  // closing ends a capture, and a pending wait
  cv_.NotifyAll();
  return {};
}

base::Result<void> FakeCamera::Finalise() {
  count(Call::Finalise);
  return {};
}

base::Result<void> FakeCamera::Apply(types::DetectorConfig& config, dhyana::TriggerMode& mode) {
  count(Call::Apply);
  return applied(config, mode);
}

// Touches nothing guarded by mu_, so callers run it without the lock. Features other than
// TriggerMode are ignored; with no such entry mode keeps its value, and with several the last one
// wins.
base::Result<void> FakeCamera::applied(types::DetectorConfig& config, dhyana::TriggerMode& mode) {
  for (const auto& entry : config.Features) {
    if (entry.FeatureName != "TriggerMode") continue;
    auto named = dhyana::TriggerModeNamed(entry.Value.get<std::string>());
    if (!named) return base::Fail(base::Error("unknown trigger mode"));
    mode = *named;
  }
  return {};
}

std::pair<types::DetectorConfig, std::optional<base::Error>> FakeCamera::Read(dhyana::TriggerMode mode) {
  count(Call::Read);
  types::DetectorConfig config;
  // The same feature name and spelling that applied() parses, so a config read here can be applied
  // again.
  config.Features = {{"TriggerMode", std::string(dhyana::String(mode))}};
  return {config, std::nullopt};
}

base::Result<dhyana::CameraStatus> FakeCamera::ReadStatus() {
  count(Call::ReadStatus);
  return dhyana::CameraStatus{-10, 16};
}

base::Result<void> FakeCamera::AllocateBuffer() {
  count(Call::AllocateBuffer);
  return {};
}

base::Result<void> FakeCamera::ReleaseBuffer() {
  count(Call::ReleaseBuffer);
  return {};
}

base::Result<void> FakeCamera::StartCapture(dhyana::TriggerMode mode) {
  base::MutexLock g(mu_);
  ++counts_[Call::StartCapture];
  started_.push_back(mode);
  capturing_ = true;
  return {};
}

base::Result<void> FakeCamera::StopCapture() {
  base::MutexLock g(mu_);
  ++counts_[Call::StopCapture];
  capturing_ = false;
  cv_.NotifyAll();
  return {};
}

base::Result<void> FakeCamera::FireTrigger() {
  base::MutexLock g(mu_);
  ++counts_[Call::FireTrigger];
  // A refused trigger has already been counted. With answerTriggers_ off, a trigger during a
  // capture succeeds but yields no frame, which lets a test starve a waiter.
  if (!capturing_) return base::Fail(base::Error("not capturing"));
  if (answerTriggers_) ready_.push_back(++made_);
  cv_.NotifyAll();
  return {};
}

base::Result<uint32_t> FakeCamera::nextReady() {
  base::MutexLock g(mu_);
  // Both kinds of wait are counted here, before blocking, so Count can show that a waiter has
  // arrived.
  ++counts_[Call::WaitForFrame];
  cv_.Wait(mu_, [&]() REQUIRES(mu_) { return !capturing_ || !ready_.empty(); });
  // Checked before the queue, so a stop wins over frames still waiting, and a wait outside a
  // capture fails at once instead of blocking.
  if (!capturing_) return base::Fail(base::Error("aborted"));
  const uint32_t index = ready_.front();
  ready_.pop_front();
  return index;
}

base::Result<dhyana::CameraFrame> FakeCamera::WaitForFrame(const dhyana::FrameAllocator& allocate) {
  auto next = nextReady();
  if (!next) return base::Fail(next.error());
  const uint32_t index = *next;
  const auto bytes = FrameBytes(index);
  // An empty allocator falls back to a plain allocation. The resize then sets the image to the
  // frame's exact length before the copy.
  base::Buffer image = allocate ? allocate(bytes.size()) : base::Buffer::Allocate(bytes.size());
  image.resize(bytes.size());
  std::copy(bytes.begin(), bytes.end(), image.data());
  return dhyana::CameraFrame{.image = std::move(image), .inPlace = {}, .index = index, .geometry = geometry_};
}

base::Result<dhyana::CameraFrame> FakeCamera::WaitForFrameInPlace() {
  auto next = nextReady();
  if (!next) return base::Fail(next.error());
  const uint32_t index = *next;
  inPlace_ = FrameBytes(index);  // the frame task alone touches it, until its next wait
  return dhyana::CameraFrame{.image = {}, .inPlace = inPlace_, .index = index, .geometry = geometry_};
}

// ---- FaultyCamera ------------------------------------------------------------------

void FaultyCamera::Fail(Call call, int nth, base::Error err, When when, bool every) {
  base::MutexLock g(mu_);
  // One fault is held per call kind, so arming again replaces the earlier one. nth counts from
  // this moment, not from the camera's first call.
  faults_.insert_or_assign(call, Fault{nth, std::move(err), when, every});
}

void FaultyCamera::Clear() {
  base::MutexLock g(mu_);
  faults_.clear();
}

std::optional<FaultyCamera::Fault> FaultyCamera::due(Call call) {
  base::MutexLock g(mu_);
  auto it = faults_.find(call);
  if (it == faults_.end()) return std::nullopt;
  Fault& f = it->second;
  // With nth 3, two calls pass while the count drops to 1 and the third gets the fault. A
  // repeating fault stays at 1, so it then hits every later call until cleared or replaced.
  if (f.nth > 1) {
    --f.nth;
    return std::nullopt;
  }
  // Copied first, because erasing the entry would leave f dangling.
  Fault now = f;
  if (!f.every) faults_.erase(it);
  return now;
}

// Unless the fault is Instead, the wrapped call still runs and keeps its side effects, and only
// its result is replaced. The lock is not held during that call, so a blocked wait does not stop a
// test from arming faults; one armed meanwhile applies to the next call.
template <typename T, typename F>
base::Result<T> FaultyCamera::forward(Call call, F&& f) {
  auto fault = due(call);
  if (fault && fault->when == When::Instead) return base::Fail(fault->err);
  base::Result<T> r = f();
  if (fault) return base::Fail(fault->err);
  return r;
}

base::Result<dhyana::Camera::Found> FaultyCamera::Open(uint32_t index) {
  return forward<Found>(Call::Open, [&] { return next_->Open(index); });
}
base::Result<void> FaultyCamera::Reopen(types::DetectorConfig& settings, dhyana::TriggerMode& mode) {
  return forward<void>(Call::Reopen, [&] { return next_->Reopen(settings, mode); });
}
base::Result<void> FaultyCamera::Close() {
  return forward<void>(Call::Close, [&] { return next_->Close(); });
}
base::Result<void> FaultyCamera::Finalise() {
  return forward<void>(Call::Finalise, [&] { return next_->Finalise(); });
}
base::Result<void> FaultyCamera::Apply(types::DetectorConfig& config, dhyana::TriggerMode& mode) {
  return forward<void>(Call::Apply, [&] { return next_->Apply(config, mode); });
}
std::pair<types::DetectorConfig, std::optional<base::Error>> FaultyCamera::Read(dhyana::TriggerMode mode) {
  // Read returns a pair, not a Result, so it cannot go through forward. A fault after the call
  // keeps the config that was read and replaces only the error.
  auto fault = due(Call::Read);
  if (fault && fault->when == When::Instead) return {types::DetectorConfig{}, fault->err};
  auto r = next_->Read(mode);
  if (fault) r.second = fault->err;
  return r;
}
base::Result<dhyana::CameraStatus> FaultyCamera::ReadStatus() {
  return forward<dhyana::CameraStatus>(Call::ReadStatus, [&] { return next_->ReadStatus(); });
}
base::Result<void> FaultyCamera::AllocateBuffer() {
  return forward<void>(Call::AllocateBuffer, [&] { return next_->AllocateBuffer(); });
}
base::Result<void> FaultyCamera::ReleaseBuffer() {
  return forward<void>(Call::ReleaseBuffer, [&] { return next_->ReleaseBuffer(); });
}
base::Result<void> FaultyCamera::StartCapture(dhyana::TriggerMode mode) {
  return forward<void>(Call::StartCapture, [&] { return next_->StartCapture(mode); });
}
base::Result<void> FaultyCamera::StopCapture() {
  return forward<void>(Call::StopCapture, [&] { return next_->StopCapture(); });
}
base::Result<void> FaultyCamera::FireTrigger() {
  return forward<void>(Call::FireTrigger, [&] { return next_->FireTrigger(); });
}
base::Result<dhyana::CameraFrame> FaultyCamera::WaitForFrame(const dhyana::FrameAllocator& allocate) {
  return forward<dhyana::CameraFrame>(Call::WaitForFrame, [&] { return next_->WaitForFrame(allocate); });
}
base::Result<dhyana::CameraFrame> FaultyCamera::WaitForFrameInPlace() {
  // Shares its key with WaitForFrame, so nth counts waits of both kinds together.
  return forward<dhyana::CameraFrame>(Call::WaitForFrame, [&] { return next_->WaitForFrameInPlace(); });
}

// ---- RecordingOutput ---------------------------------------------------------------

void RecordingOutput::Begin(const streamer::FrameShape& frames) {
  base::MutexLock g(mu_);
  recorded_.begins.push_back(frames);
  // Only the per-run state is reset. The recordings accumulate, and an armed frame failure stays
  // and counts afresh in the new run.
  framesSinceBegin_ = 0;
  lost_.reset();
}

std::optional<base::Error> RecordingOutput::ReceiverLost() {
  base::MutexLock g(mu_);
  return lost_;
}

void RecordingOutput::Arrived(const streamer::ArrivedFrame& frame) {
  base::MutexLock g(mu_);
  recorded_.arrived.push_back(frame);
  // The bytes go into arrivedPixels at the same position as this record, so the stored copy does
  // not refer to the caller's pixels.
  recorded_.arrived.back().pixels = {};
  recorded_.arrivedPixels.emplace_back(frame.pixels.begin(), frame.pixels.end());
}

base::Result<void> RecordingOutput::Frame(const streamer::FrameRecord& record, base::Buffer payload,
                                          std::stop_token) {
  base::MutexLock g(mu_);
  // Frames are counted only while a failure is armed. With n 3, two frames are recorded, then the
  // third and later ones are refused and left out of the recording until the next Begin.
  if (failFrames_ && ++framesSinceBegin_ >= failFrames_->first) return base::Fail(failFrames_->second);
  recorded_.frames.push_back(record);
  recorded_.payloads.emplace_back(payload.span().begin(), payload.span().end());
  return {};
}

base::Result<void> RecordingOutput::Close(std::stop_token) {
  base::MutexLock g(mu_);
  ++recorded_.closes;
  cv_.NotifyAll();
  return {};
}

void RecordingOutput::FailFramesFrom(int n, base::Error err) {
  base::MutexLock g(mu_);
  failFrames_.emplace(n, std::move(err));
}

void RecordingOutput::LoseReceiver(base::Error err) {
  base::MutexLock g(mu_);
  // Reported by ReceiverLost until the next Begin; Frame and Close do not look at it.
  lost_ = std::move(err);
}

Recorded RecordingOutput::Get() {
  base::MutexLock g(mu_);
  return recorded_;
}

bool RecordingOutput::WaitForCloses(int n) {
  base::MutexLock g(mu_);
  // closes is a running total that Begin does not reset, so waiting for a second run to close
  // needs n 2. The ten-second limit keeps a missing Close from hanging the test.
  return cv_.WaitFor(mu_, std::chrono::seconds(10), [&]() REQUIRES(mu_) { return recorded_.closes >= n; });
}

}  // namespace dhyanatest
