#pragma once
// DhyanaSDK: the program's only door to the camera. Each operation makes at
// most one SDK call on the caller's thread and turns its result code into an
// error: 1 and 0 succeed, any other code is the error of checkError.
// Operations that need an open camera return ErrClosed, calling nothing,
// while the camera handle is null.
//
// Threads: no operation takes a lock; callers order their use. While one
// thread waits in WaitForFrame, others may call DoSoftwareTrigger,
// StopCapture, ReleaseBuffer and the feature getters/setters: these only read
// the handle, and the frame record is written by the SDK during the wait alone.
// Open and Close must not run concurrently with anything else, except that
// Close may end a pending WaitForFrame (which read the handle before it
// began to wait): a camera that refuses to stop its capture.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/buffer.h"
#include "base/error.h"
#include "streamer/dhyana/dhyanasdk/errors.h"
#include "streamer/dhyana/dhyanasdk/features.h"
#include "streamer/dhyana/dhyanasdk/sdk_api.h"
#include "streamer/dhyana/dhyanasdk/tucam_api.h"

namespace dhyanasdk {

// The camera's region of interest, as the SDK reports it.
struct Roi {
  int64_t HOffset = 0;
  int64_t VOffset = 0;
  int64_t NWidth = 0;
  int64_t NHeight = 0;
  friend bool operator==(const Roi&, const Roi&) = default;
};

// The trigger setting the camera reports.
struct TriggerSetting {
  TriggerModes Mode;
  int64_t Frames = 0;  // frames per trigger
};

// A frame's shape as the SDK's frame record describes it: usWidth by
// usHeight pixels of ElemBytes bytes (ucElemBytes; where the record leaves
// that 0, the bytes that ucDepth bits take, and 2 when it says neither). A
// binned or 8-bit frame says so here, never elsewhere.
struct FrameGeometry {
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint32_t ElemBytes = 2;
  friend bool operator==(const FrameGeometry&, const FrameGeometry&) = default;
};

// One frame as WaitForFrame hands it over: the image bytes, copied once out
// of the SDK's buffer, its shape, and the camera's own index of the frame
// (uiIndex of the frame record), which the camera counts on its own: a gap
// in it means the camera dropped frames.
struct Frame {
  base::Buffer Image;
  FrameGeometry Geometry;
  uint32_t Index = 0;
  // Set instead of Image for a frame seen in place (WaitForFrameInPlace).
  std::span<const std::byte> InPlace;

  // The image bytes, wherever they are.
  std::span<const std::byte> Bytes() const { return InPlace.empty() ? Image.span() : InPlace; }
};

// Memory for one frame's image: returns a Buffer of at least `size` bytes.
// May be called from the waiting thread; must not fail silently (throw
// std::bad_alloc instead of returning less).
using FrameAllocator = std::function<base::Buffer(size_t size)>;

class DhyanaSDK {
 public:
  // All records zero (no camera open); the SDK is the linked library.
  DhyanaSDK();
  // The same over another SDK (e.g. a test's scripted camera), which must
  // outlive this object.
  explicit DhyanaSDK(SdkApi& sdk);

  DhyanaSDK(const DhyanaSDK&) = delete;
  DhyanaSDK& operator=(const DhyanaSDK&) = delete;

  // Library lifetime. Neither needs an open camera.
  base::Result<void> InitialiseLibrary();
  base::Result<void> FinaliseLibrary();
  // The camera count initialisation reported, without calling the SDK;
  // ErrClosed when it is 0.
  base::Result<int64_t> DeviceCount() const;

  // Opens the camera at index (0: the first). Checks neither an existing
  // handle nor the count.
  base::Result<void> Open(uint32_t index = 0);
  // Succeeds without calling the SDK when no camera is open; a failed close keeps the handle.
  base::Result<void> Close();
  bool IsOpen() const { return cOpCam.hIdxTUCam != nullptr; }

  // The camera's model text ("" when the SDK gives none).
  base::Result<std::string> DeviceInfo();

  // Integer capabilities, by feature name (see FeatureCodes). SetPerformance
  // passes the low 32 bits of value.
  base::Result<int64_t> GetPerformance(const Feature& feature);
  base::Result<void> SetPerformance(const Feature& feature, int64_t value);
  // Floating-point properties, on channel 0.
  base::Result<double> GetProperty(const Feature& feature);
  base::Result<void> SetProperty(const Feature& feature, double value);

  // The SDK's frame buffer, owned by the SDK; raw frames, of the shape the
  // camera's settings give at the allocation.
  base::Result<void> AllocateBuffer();
  base::Result<void> ReleaseBuffer();
  // The frames' shape as the allocation reported it (zero width and height
  // where the SDK said nothing). For the owner before the capture starts:
  // a frame wait writes the same record.
  FrameGeometry BufferGeometry() const;

  // Capture mode 1 for exactly "ExternalTrigger", else 4 (software trigger).
  base::Result<void> StartCapture(const TriggerModes& mode);
  // Makes a pending WaitForFrame end with Err_TUCAMRET_ABORT.
  base::Result<void> StopCapture();
  base::Result<void> DoSoftwareTrigger();

  // Blocks until the next frame and returns exactly its image bytes, copied
  // once out of the SDK's buffer into memory from allocate (plain heap memory
  // when empty), with the camera's frame index. The SDK's buffer may be
  // overwritten by the next wait; the returned image stays valid. Fails,
  // copying nothing, when the frame's extent does not fit a signed 32-bit
  // count or the SDK gives no buffer.
  base::Result<Frame> WaitForFrame(const FrameAllocator& allocate = {});
  // The same wait, copying nothing: the frame's InPlace bytes are the SDK's
  // buffer, valid until the next wait on this object or ReleaseBuffer. For a
  // caller that reads the image once, into memory of its own, before it
  // waits again (compression). Fails like WaitForFrame.
  base::Result<Frame> WaitForFrameInPlace();

  base::Result<Roi> GetRoi();
  base::Result<TriggerSetting> GetTrigger();
  // nTgrMode 1 for exactly "ExternalTrigger", else 4; nExpMode 0, nEdgeMode 1,
  // nDelayTm 0, nFrames the low 32 bits of frames.
  base::Result<void> SetTrigger(const TriggerModes& mode, int64_t frames);

 private:
  SdkApi* sdk_;
  _tagTUCAM_OPEN cOpCam{};
  _tagTUCAM_INIT cInitParam{};
  _tagTUCAM_FRAME cFrame{};
};

}  // namespace dhyanasdk

// "{HOffset VOffset NWidth NHeight}".
template <>
struct fmt::formatter<dhyanasdk::Roi> : fmt::formatter<std::string_view> {
  auto format(const dhyanasdk::Roi& r, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{{} {} {} {}}}", r.HOffset, r.VOffset, r.NWidth, r.NHeight);
  }
};
