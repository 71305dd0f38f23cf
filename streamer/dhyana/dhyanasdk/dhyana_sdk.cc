/*
 * Wraps the camera library's calls around three records that live as long as the object:
 * cInitParam holds the camera count, cOpCam the open handle and cFrame the frame buffer's
 * description. The calls build on each other: initialising fills the count, opening fills the
 * handle, allocating prepares the frame record, and after the capture starts each wait refills
 * that record. Return codes all pass through result(), which turns them into errors. Because the
 * records are shared and unlocked, the order of calls is the caller's duty.
 */
#include "base/errorf.h"
#include "streamer/dhyana/dhyanasdk/dhyana_sdk.h"

#include <cstring>
#include <limits>
#include <utility>

namespace dhyanasdk {

namespace {

// The result-code rule: 1 and 0 succeed, anything else is checkError's error.
base::Result<void> result(TUCAMRET code) {
  if (code == kSuccess) return {};
  // Code 0 also comes this way; checkError yields no error for it, so it falls through to success.
  if (auto err = checkError(int64_t{code})) return base::Fail(*err);
  return {};
}

// The SDK identifier of a catalogued feature; 0 for a name not in the table.
int32_t featureCode(const Feature& feature) {
  auto it = FeatureCodes.find(feature);
  return it == FeatureCodes.end() ? 0 : it->second;
}

FrameGeometry geometryOf(const _tagTUCAM_FRAME& f) {
  uint32_t elem = f.ucElemBytes;
  // Rounds the bit depth up to whole bytes: 8 bits give (8 + 7) / 8 = 1, 12 bits give 19 / 8 = 2.
  // With neither field set, 2 is assumed.
  if (elem == 0) elem = f.ucDepth == 0 ? 2 : (uint32_t{f.ucDepth} + 7) / 8;
  return FrameGeometry{f.usWidth, f.usHeight, elem};
}

}  // namespace

DhyanaSDK::DhyanaSDK() : DhyanaSDK(LinkedSdk()) {}

DhyanaSDK::DhyanaSDK(SdkApi& sdk) : sdk_(&sdk) {}

base::Result<void> DhyanaSDK::InitialiseLibrary() {
  cInitParam.pstrConfigPath = nullptr;
  // The record is passed by address because the library writes uiCamCount into it, which
  // DeviceCount reads later.
  return result(sdk_->Api_Init(&cInitParam));
}

base::Result<void> DhyanaSDK::FinaliseLibrary() { return result(sdk_->Api_Uninit()); }

base::Result<int64_t> DhyanaSDK::DeviceCount() const {
  // The count is 0 before initialisation as well as when no camera was found, so both cases give
  // the same error.
  if (cInitParam.uiCamCount == 0) return base::Fail(ErrClosed);
  return int64_t{cInitParam.uiCamCount};
}

base::Result<void> DhyanaSDK::Open(uint32_t index) {
  cOpCam.uiIdxOpen = index;
  // The record carries the index in and the handle out; a handle that is not null is what makes
  // IsOpen true.
  return result(sdk_->Dev_Open(&cOpCam));
}

base::Result<void> DhyanaSDK::Close() {
  if (!IsOpen()) return {};
  if (auto r = result(sdk_->Dev_Close(cOpCam.hIdxTUCam)); !r) return r;
  // Cleared only after the library accepted the close, so a failed close can be tried again with
  // the same handle.
  cOpCam.hIdxTUCam = nullptr;
  return {};
}

base::Result<std::string> DhyanaSDK::DeviceInfo() {
  if (!IsOpen()) return base::Fail(ErrClosed);
  _tagTUCAM_VALUE_INFO info{};
  info.nID = 9;  // the camera model
  if (auto r = result(sdk_->Dev_GetInfo(cOpCam.hIdxTUCam, &info)); !r) return base::Fail(r.error());
  // Copied into a string of its own, so the result does not depend on the library's memory. The
  // null test is needed because building a std::string from a null pointer is undefined.
  return info.pText == nullptr ? std::string() : std::string(info.pText);
}

base::Result<int64_t> DhyanaSDK::GetPerformance(const Feature& feature) {
  if (!IsOpen()) return base::Fail(ErrClosed);
  int32_t value = 0;
  if (auto r = result(sdk_->Capa_GetValue(cOpCam.hIdxTUCam, featureCode(feature), &value)); !r) {
    return base::Fail(r.error());
  }
  return int64_t{value};
}

base::Result<void> DhyanaSDK::SetPerformance(const Feature& feature, int64_t value) {
  if (!IsOpen()) return base::Fail(ErrClosed);
  // Going through uint32_t keeps the low 32 bits and the sign pattern: -1 stays -1, while
  // 4294967297 becomes 1.
  return result(sdk_->Capa_SetValue(cOpCam.hIdxTUCam, featureCode(feature),
                                    static_cast<int32_t>(static_cast<uint32_t>(value))));
}

base::Result<double> DhyanaSDK::GetProperty(const Feature& feature) {
  if (!IsOpen()) return base::Fail(ErrClosed);
  double value = 0;
  if (auto r = result(sdk_->Prop_GetValue(cOpCam.hIdxTUCam, featureCode(feature), &value, 0)); !r) {
    return base::Fail(r.error());
  }
  return value;
}

base::Result<void> DhyanaSDK::SetProperty(const Feature& feature, double value) {
  if (!IsOpen()) return base::Fail(ErrClosed);
  return result(sdk_->Prop_SetValue(cOpCam.hIdxTUCam, featureCode(feature), value, 0));
}

base::Result<void> DhyanaSDK::AllocateBuffer() {
  if (!IsOpen()) return base::Fail(ErrClosed);
  // Set again before each allocation, since cFrame is also the record that frame waits write to.
  cFrame.ucFormatGet = 0x10;  // raw
  cFrame.uiRsdSize = 1;
  return result(sdk_->Buf_Alloc(cOpCam.hIdxTUCam, &cFrame));
}

FrameGeometry DhyanaSDK::BufferGeometry() const { return geometryOf(cFrame); }

base::Result<void> DhyanaSDK::ReleaseBuffer() {
  if (!IsOpen()) return base::Fail(ErrClosed);
  return result(sdk_->Buf_Release(cOpCam.hIdxTUCam));
}

base::Result<void> DhyanaSDK::StartCapture(const TriggerModes& mode) {
  if (!IsOpen()) return base::Fail(ErrClosed);
  return result(sdk_->Cap_Start(cOpCam.hIdxTUCam, static_cast<uint32_t>(sdkTriggerMode(mode))));
}

base::Result<void> DhyanaSDK::StopCapture() {
  if (!IsOpen()) return base::Fail(ErrClosed);
  return result(sdk_->Cap_Stop(cOpCam.hIdxTUCam));
}

base::Result<void> DhyanaSDK::DoSoftwareTrigger() {
  if (!IsOpen()) return base::Fail(ErrClosed);
  return result(sdk_->Cap_DoSoftwareTrigger(cOpCam.hIdxTUCam));
}

base::Result<Frame> DhyanaSDK::WaitForFrameInPlace() {
  if (!IsOpen()) return base::Fail(ErrClosed);
  // Writes into the shared cFrame, so only one thread may wait at a time; a second wait would
  // overwrite the fields read below.
  if (auto r = result(sdk_->Buf_WaitForFrame(cOpCam.hIdxTUCam, &cFrame)); !r) {
    return base::Fail(r.error());
  }
  // Widened to 64 bits so that the sum cannot wrap before it is compared. A size of 2147483647
  // passes at offset 0 and is refused at offset 1.
  const uint64_t offset = cFrame.usOffset;
  const uint64_t size = cFrame.uiImgSize;
  if (offset + size > uint64_t{std::numeric_limits<int32_t>::max()}) {
    return base::Fail(base::Errorf(
        "frame of {} bytes at offset {} exceeds the largest frame buffer ({} bytes)", size, offset,
        std::numeric_limits<int32_t>::max()));
  }
  // A null buffer is an error only when bytes were announced. A frame of size 0 passes, with its
  // shape and index but an empty InPlace.
  if (cFrame.pBuffer == nullptr && size > 0) {
    return base::Fail(base::Error("the camera delivered a frame without a buffer"));
  }
  Frame frame;
  frame.Geometry = geometryOf(cFrame);
  frame.Index = cFrame.uiIndex;
  // The image begins offset bytes into the buffer. The size test also keeps a null pBuffer out of
  // the pointer arithmetic.
  if (size > 0) frame.InPlace = {reinterpret_cast<const std::byte*>(cFrame.pBuffer + offset), size};
  return frame;
}

base::Result<Frame> DhyanaSDK::WaitForFrame(const FrameAllocator& allocate) {
  auto frame = WaitForFrameInPlace();
  if (!frame) return frame;
  const size_t size = frame->InPlace.size();
  // Asked for after the wait, when the exact size is known, so a slow allocator delays the copy
  // and not the capture of this frame.
  base::Buffer image = allocate ? allocate(size) : base::Buffer::Allocate(size);
  // Checked before the resize and the copy, so that an allocator giving too little memory leads to
  // an error instead of a write past its end.
  if (image.capacity() < size) {
    return base::Fail(base::Errorf("frame allocator gave {} bytes for a frame of {} bytes",
                                   image.capacity(), size));
  }
  image.resize(size);
  // Skipped for an empty frame, whose source pointer is null; memcpy does not allow null pointers
  // even for 0 bytes.
  if (size > 0) std::memcpy(image.data(), frame->InPlace.data(), size);
  frame->Image = std::move(image);
  // Must be emptied, because Frame::Bytes prefers InPlace over Image and would otherwise return
  // library memory that the next wait may overwrite.
  frame->InPlace = {};
  return frame;
}

base::Result<Roi> DhyanaSDK::GetRoi() {
  if (!IsOpen()) return base::Fail(ErrClosed);
  _tagTUCAM_ROI_ATTR roi{};
  if (auto r = result(sdk_->Cap_GetROI(cOpCam.hIdxTUCam, &roi)); !r) return base::Fail(r.error());
  return Roi{roi.nHOffset, roi.nVOffset, roi.nWidth, roi.nHeight};
}

base::Result<TriggerSetting> DhyanaSDK::GetTrigger() {
  if (!IsOpen()) return base::Fail(ErrClosed);
  _tagTUCAM_TRIGGER_ATTR attr{};
  if (auto r = result(sdk_->Cap_GetTrigger(cOpCam.hIdxTUCam, &attr)); !r) {
    return base::Fail(r.error());
  }
  // SetTrigger sends mode 4 for both "SoftwareTrigger" and "InternalTrigger", so the mode read
  // back here cannot tell those two apart.
  return TriggerSetting{triggerModeFromSdk(attr.nTgrMode), int64_t{attr.nFrames}};
}

base::Result<void> DhyanaSDK::SetTrigger(const TriggerModes& mode, int64_t frames) {
  if (!IsOpen()) return base::Fail(ErrClosed);
  _tagTUCAM_TRIGGER_ATTR attr{};
  attr.nTgrMode = sdkTriggerMode(mode);
  attr.nExpMode = 0;
  attr.nEdgeMode = 1;
  attr.nDelayTm = 0;
  attr.nFrames = static_cast<int32_t>(static_cast<uint32_t>(frames));
  return result(sdk_->Cap_SetTrigger(cOpCam.hIdxTUCam, attr));
}

}  // namespace dhyanasdk
