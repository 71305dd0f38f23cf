#include "fake_camera.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "streamer/types/detector_config.h"

namespace dhyanatest {

std::vector<std::byte> FakeCamera::FrameBytes(uint32_t n) const {
  std::vector<std::byte> bytes(geometry_.Bytes());
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>((i * 7 + n * 13) & 0xff);
  return bytes;
}

base::Result<void> FakeCamera::Apply(types::DetectorConfig& config, dhyana::TriggerMode& mode) {
  for (const auto& entry : config.Features) {
    if (entry.FeatureName != "TriggerMode") continue;
    auto named = dhyana::TriggerModeNamed(entry.Value.get<std::string>());
    if (!named) return base::Fail(base::Error("unknown trigger mode"));
    mode = *named;
  }
  return {};
}

std::pair<types::DetectorConfig, std::optional<base::Error>> FakeCamera::Read(dhyana::TriggerMode mode) {
  types::DetectorConfig config;
  config.Features = {{"TriggerMode", std::string(dhyana::String(mode))}};
  return {config, std::nullopt};
}

base::Result<void> FakeCamera::AllocateBuffer() {
  if (allocateFailure) return base::Fail(*std::exchange(allocateFailure, std::nullopt));
  return {};
}

base::Result<void> FakeCamera::StartCapture(dhyana::TriggerMode mode) {
  base::MutexLock g(mu_);
  started.push_back(mode);
  capturing_ = true;
  return {};
}

base::Result<void> FakeCamera::StopCapture() {
  base::MutexLock g(mu_);
  capturing_ = false;
  cv_.NotifyAll();
  return {};
}

base::Result<void> FakeCamera::FireTrigger() {
  base::MutexLock g(mu_);
  if (!capturing_) return base::Fail(base::Error("not capturing"));
  ready_.push_back(++made_);
  cv_.NotifyAll();
  return {};
}

base::Result<uint32_t> FakeCamera::nextReady() {
  base::MutexLock g(mu_);
  cv_.Wait(mu_, [&]() REQUIRES(mu_) { return !capturing_ || !ready_.empty(); });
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

void RecordingOutput::Begin(const streamer::FrameShape& frames) {
  base::MutexLock g(mu_);
  ++recorded_.begins;
  recorded_.shape = frames;
}

void RecordingOutput::Arrived(const streamer::ArrivedFrame& frame) {
  base::MutexLock g(mu_);
  recorded_.arrived.push_back(frame);
  recorded_.arrived.back().pixels = {};
  recorded_.arrivedPixels.emplace_back(frame.pixels.begin(), frame.pixels.end());
}

base::Result<void> RecordingOutput::Frame(const streamer::FrameRecord& record, base::Buffer payload,
                                          std::stop_token) {
  base::MutexLock g(mu_);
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

Recorded RecordingOutput::Get() {
  base::MutexLock g(mu_);
  return recorded_;
}

bool RecordingOutput::WaitForCloses(int n) {
  base::MutexLock g(mu_);
  return cv_.WaitFor(mu_, std::chrono::seconds(10), [&]() REQUIRES(mu_) { return recorded_.closes >= n; });
}

}  // namespace dhyanatest
