#include "tucamsim/camera.h"

#include <cmath>
#include <cstring>
#include <thread>

#include "streamer/dhyana/dhyanasdk/result_codes.h"
#include "tucamsim/frame_source.h"

namespace tucamsim {

namespace {

using namespace dhyanasdk::code;

// Capability and property identifiers the camera knows.
constexpr int32_t kCapaResolution = 0, kCapaBitOfDepth = 2, kCapaFanGear = 7;
constexpr int32_t kPropGlobalGain = 0, kPropExposureTime = 1, kPropTemperature = 4;
constexpr int32_t kInfoCameraModel = 9;

// The camera answers a software trigger over a control transfer.
constexpr auto kTriggerTransfer = std::chrono::microseconds(150);
constexpr double kCoolingSeconds = 20;  // time constant towards the set point

// int32_t values convert to double without loss, so one helper serves whole numbers too.
bool inRange(double v, double lo, double hi) { return v >= lo && v <= hi; }  // false for NaN

void stampCameraIndex(uint8_t* image, uint64_t camera) {
  for (size_t i = 0; i < sizeof camera; ++i) {
    image[Camera::kCameraIndexOffset + i] = static_cast<uint8_t>(camera >> (8 * i));
  }
}

}  // namespace

// The frame record for a raw frame of geometry g in buffer; the caller's
// request fields (ucFormatGet, uiRsdSize) stay as they are.
void Camera::describe(_tagTUCAM_FRAME* frame, uint8_t* buffer, uint64_t index, Geometry g) {
  const auto width = static_cast<uint16_t>(FrameSource::kWidth / g.binning);
  std::memcpy(frame->szSignature, "TUCAMSIM", 8);
  frame->usHeader = Camera::kHeaderBytes;
  frame->usOffset = Camera::kHeaderBytes;
  frame->usWidth = width;
  frame->usHeight = static_cast<uint16_t>(FrameSource::kHeight / g.binning);
  frame->uiWidthStep = width * g.pixelBytes;
  frame->ucDepth = static_cast<uint8_t>(8 * g.pixelBytes);
  frame->ucFormat = 0x10;
  frame->ucChannels = 1;
  frame->ucElemBytes = static_cast<uint8_t>(g.pixelBytes);
  frame->uiIndex = static_cast<uint32_t>(index);
  frame->uiImgSize = static_cast<uint32_t>(FrameSource::Bytes(g.binning, g.pixelBytes));
  frame->uiHstSize = 0;
  frame->pBuffer = buffer;
}

void Camera::Open(const std::string& model, double externalHz) {
  base::MutexLock lock(mu_);
  model_ = model;
  externalHz_ = externalHz;
  resolution_ = 0;
  bitOfDepth_ = 16;
  fanGear_ = 0;
  globalGain_ = 1;
  exposureMs_ = 10;
  temperatureSet_ = -10;
  temperatureFrom_ = 25;
  temperatureSince_ = Clock::now();
  trigger_ = {4, 0, 1, 0, 1};
}

void Camera::Close() {
  base::MutexLock lock(mu_);
  capturing_ = false;
  allocated_ = false;
  exposures_.clear();
  cv_.NotifyAll();
}

TUCAMRET Camera::GetInfo(_tagTUCAM_VALUE_INFO* info) {
  if (info == nullptr) return TUCAMRET_INVALID_PARAM;
  if (info->nID != kInfoCameraModel) return TUCAMRET_INVALID_IDPARAM;
  base::MutexLock lock(mu_);
  info->pText = model_.data();  // valid until the camera is opened again
  info->nTextSize = static_cast<int32_t>(model_.size());
  return TUCAMRET_SUCCESS;
}

TUCAMRET Camera::GetCapability(int32_t id, int32_t* value) {
  if (value == nullptr) return TUCAMRET_INVALID_PARAM;
  base::MutexLock lock(mu_);
  switch (id) {
    case kCapaResolution: *value = resolution_; return TUCAMRET_SUCCESS;
    case kCapaBitOfDepth: *value = bitOfDepth_; return TUCAMRET_SUCCESS;
    case kCapaFanGear: *value = fanGear_; return TUCAMRET_SUCCESS;
    default: return TUCAMRET_INVALID_IDCAPA;
  }
}

TUCAMRET Camera::SetCapability(int32_t id, int32_t value) {
  base::MutexLock lock(mu_);
  switch (id) {
    case kCapaResolution:
      // 0 and 1: 2048 x 2048, normal or enhanced; 2: 2 x 2 binning, 1024 x 1024.
      if (!inRange(value, 0, 2)) return TUCAMRET_OUT_OF_RANGE;
      resolution_ = value;
      return TUCAMRET_SUCCESS;
    case kCapaBitOfDepth:
      if (!inRange(value, 8, 16)) return TUCAMRET_OUT_OF_RANGE;
      bitOfDepth_ = value;
      return TUCAMRET_SUCCESS;
    case kCapaFanGear:
      if (!inRange(value, 0, 6)) return TUCAMRET_OUT_OF_RANGE;
      fanGear_ = value;
      return TUCAMRET_SUCCESS;
    default: return TUCAMRET_INVALID_IDCAPA;
  }
}

double Camera::temperatureLocked(Clock::time_point now) const {
  const double t = std::chrono::duration<double>(now - temperatureSince_).count();
  // The gap to the set point shrinks by the factor e every 20 seconds. From 25 towards -10 the gap
  // of 35 is 12.9 after 20 s, which reads as 2.9. Call with mu_ held.
  const double v = temperatureSet_ + (temperatureFrom_ - temperatureSet_) * std::exp(-t / kCoolingSeconds);
  return std::round(v * 10) / 10;  // the sensor reads in 0.1 degree steps
}

TUCAMRET Camera::GetProperty(int32_t id, double* value, int32_t channel) {
  if (value == nullptr) return TUCAMRET_INVALID_PARAM;
  if (channel != 0) return TUCAMRET_INVALID_CHANNEL;
  base::MutexLock lock(mu_);
  switch (id) {
    case kPropGlobalGain: *value = globalGain_; return TUCAMRET_SUCCESS;
    case kPropExposureTime: *value = exposureMs_; return TUCAMRET_SUCCESS;
    case kPropTemperature: *value = temperatureLocked(Clock::now()); return TUCAMRET_SUCCESS;
    default: return TUCAMRET_INVALID_IDPROP;
  }
}

TUCAMRET Camera::SetProperty(int32_t id, double value, int32_t channel) {
  if (channel != 0) return TUCAMRET_INVALID_CHANNEL;
  base::MutexLock lock(mu_);
  switch (id) {
    case kPropGlobalGain:
      if (!inRange(value, 0, 3)) return TUCAMRET_OUT_OF_RANGE;
      globalGain_ = value;
      return TUCAMRET_SUCCESS;
    case kPropExposureTime:
      if (!inRange(value, 0, 10000)) return TUCAMRET_OUT_OF_RANGE;  // milliseconds
      exposureMs_ = value;
      return TUCAMRET_SUCCESS;
    case kPropTemperature: {
      if (!inRange(value, -50, 50)) return TUCAMRET_OUT_OF_RANGE;  // set point, degrees C
      const auto now = Clock::now();
      temperatureFrom_ = temperatureLocked(now);
      temperatureSince_ = now;
      temperatureSet_ = value;
      return TUCAMRET_SUCCESS;
    }
    default: return TUCAMRET_INVALID_IDPROP;
  }
}

TUCAMRET Camera::AllocateBuffer(_tagTUCAM_FRAME* frame) {
  if (frame == nullptr) return TUCAMRET_INVALID_PARAM;
  if (frame->ucFormatGet != 0x10) return TUCAMRET_NOT_SUPPORT;  // raw frames only
  base::MutexLock lock(mu_);
  if (capturing_) return TUCAMRET_BUSY;
  const Geometry g{resolution_ == 2 ? 2u : 1u, bitOfDepth_ <= 8 ? 1u : 2u};
  if (!ring_[0] || g != ringGeometry_) {
    for (size_t slot = 0; slot < kRingFrames; ++slot) {
      if (!ring_[slot]) ring_[slot] = std::make_unique<uint8_t[]>(kHeaderBytes + FrameSource::kImageBytes);
      FrameSource::Get().Fill(slot, ring_[slot].get() + kHeaderBytes, g.binning, g.pixelBytes);
      stampCameraIndex(ring_[slot].get() + kHeaderBytes, index_);
    }
    ringGeometry_ = g;
  }
  allocated_ = true;
  describe(frame, ring_[0].get(), 0, g);
  return TUCAMRET_SUCCESS;
}

TUCAMRET Camera::ReleaseBuffer() {
  base::MutexLock lock(mu_);
  if (capturing_) return TUCAMRET_BUSY;
  allocated_ = false;  // the memory stays: a late reader of a frame must not fault
  return TUCAMRET_SUCCESS;
}

bool Camera::nextFrameLocked(uint64_t& index) {
  const uint64_t session = session_;
  for (;;) {
    if (!capturing_ || session_ != session) return false;
    const auto now = Clock::now();
    if (mode_ == 4) {
      if (exposures_.empty()) {
        cv_.Wait(mu_);
      } else if (now < exposures_.front().readyAt) {
        cv_.WaitUntil(mu_, exposures_.front().readyAt);
      } else {
        index = exposures_.front().index;
        exposures_.pop_front();
        return true;
      }
      continue;
    }
    // Mode 1: frame k is ready (k + 1) / rate after capture start.
    if (externalHz_ <= 0) {
      index = nextIndex_++;
      return true;
    }
    const double elapsed = std::chrono::duration<double>(now - started_).count();
    const auto ready = static_cast<uint64_t>(std::floor(elapsed * externalHz_));  // frames 0..ready-1
    if (ready > nextIndex_) {
      if (ready - nextIndex_ > kHeldFrames) nextIndex_ = ready - kHeldFrames;  // oldest dropped
      index = nextIndex_++;
      return true;
    }
    const auto due = started_ + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(static_cast<double>(nextIndex_ + 1) / externalHz_));
    cv_.WaitUntil(mu_, due);
  }
}

TUCAMRET Camera::WaitForFrame(_tagTUCAM_FRAME* frame) {
  if (frame == nullptr) return TUCAMRET_INVALID_PARAM;
  uint64_t index = 0;
  uint8_t* buffer = nullptr;
  Geometry g;
  {
    base::MutexLock lock(mu_);
    if (!nextFrameLocked(index)) return TUCAMRET_ABORT;
    buffer = ring_[index % kRingFrames].get();
    g = ringGeometry_;
  }
  // The slot already holds its image; stamp this frame's index into it.
  for (size_t i = 0; i < sizeof index; ++i) {
    buffer[kHeaderBytes + i] = static_cast<uint8_t>(index >> (8 * i));
  }
  std::memset(buffer, 0, kHeaderBytes);
  std::memcpy(buffer, "TUCAMSIM", 8);
  std::memcpy(buffer + 8, &index, sizeof index);
  describe(frame, buffer, index, g);
  return TUCAMRET_SUCCESS;
}

TUCAMRET Camera::GetRoi(_tagTUCAM_ROI_ATTR* roi) {
  if (roi == nullptr) return TUCAMRET_INVALID_PARAM;
  *roi = {0, 0, 0, FrameSource::kWidth, FrameSource::kHeight};
  return TUCAMRET_SUCCESS;
}

TUCAMRET Camera::GetTrigger(_tagTUCAM_TRIGGER_ATTR* attr) {
  if (attr == nullptr) return TUCAMRET_INVALID_PARAM;
  base::MutexLock lock(mu_);
  *attr = trigger_;
  return TUCAMRET_SUCCESS;
}

TUCAMRET Camera::SetTrigger(const _tagTUCAM_TRIGGER_ATTR& attr) {
  if (!inRange(attr.nTgrMode, 0, 4) || !inRange(attr.nExpMode, 0, 1) ||
      !inRange(attr.nEdgeMode, 0, 1) || !inRange(attr.nDelayTm, 0, 10'000'000) ||
      !inRange(attr.nFrames, 1, 10'000)) {
    return TUCAMRET_OUT_OF_RANGE;
  }
  base::MutexLock lock(mu_);
  if (capturing_) return TUCAMRET_BUSY;
  trigger_ = attr;
  return TUCAMRET_SUCCESS;
}

TUCAMRET Camera::StartCapture(uint32_t mode) {
  if (mode != 1 && mode != 4) return TUCAMRET_NOT_SUPPORT;
  base::MutexLock lock(mu_);
  if (capturing_) return TUCAMRET_BUSY;
  if (!allocated_) return TUCAMRET_NOT_READY;
  capturing_ = true;
  mode_ = mode;
  ++session_;
  nextIndex_ = 0;
  exposures_.clear();
  started_ = Clock::now();
  return TUCAMRET_SUCCESS;
}

TUCAMRET Camera::StopCapture() {
  base::MutexLock lock(mu_);
  capturing_ = false;
  exposures_.clear();
  cv_.NotifyAll();
  return TUCAMRET_SUCCESS;
}

TUCAMRET Camera::SoftwareTrigger() {
  std::this_thread::sleep_for(kTriggerTransfer);
  base::MutexLock lock(mu_);
  // Outside software-trigger capture, or while busy, the trigger is accepted and ignored.
  if (!capturing_ || mode_ != 4 || !exposures_.empty()) return TUCAMRET_SUCCESS;
  const auto now = Clock::now();
  const auto exposure = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::milli>(exposureMs_));
  for (int32_t i = 1; i <= trigger_.nFrames; ++i) exposures_.push_back({nextIndex_++, now + i * exposure});
  cv_.NotifyAll();
  return TUCAMRET_SUCCESS;
}

}  // namespace tucamsim
