#pragma once
// Camera: the camera as the controller and its acquisitions drive it, the
// seam between the detector control and one camera model's SDK. The Dhyana
// implementation (DhyanaCamera) wraps DhyanaSDK and the feature mapping and
// is the only code that knows the SDK; controller tests give a scripted
// camera of their own, or DhyanaCamera over a scripted SDK.
//
// Threads: the owner orders the calls: one thread at a time waits for
// frames, while others may fire triggers, stop the capture, release the
// buffer and read features beside that wait; a stop of the capture ends a
// pending wait, and so does Close (a camera that refuses to stop). The
// camera itself keeps every other call away from Open, Reopen, Close,
// Finalise and Apply: no read sees a camera half opened or half configured.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/buffer.h"
#include "base/error.h"
#include "streamer/types/detector_config.h"

namespace dhyana {

// Who fires the triggers: the operator through POST /trigger (Software), the
// controller's own sequence of FrameCount triggers (Internal), or a signal on
// the camera's trigger input (External).
enum class TriggerMode { Software, External, Internal };

// "SoftwareTrigger", "ExternalTrigger" or "InternalTrigger": the word the
// configuration, the log lines and the run history use.
std::string_view String(TriggerMode mode);
// The mode a word names; none for any other text.
std::optional<TriggerMode> TriggerModeNamed(std::string_view word);

// A frame's shape as the camera describes it: pixels across, lines and bytes
// per pixel.
struct Geometry {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytesPerPixel = 2;
  // The pixel type as receivers name it: "uint8", "uint16", "uint32" or
  // "uint64" for 1, 2, 4 or 8 bytes; "uint16", the camera's usual type, for
  // a size no raw monochrome frame has. A literal: valid for the program's life.
  std::string_view Dtype() const;
  size_t Pixels() const { return size_t{width} * height; }
  size_t Bytes() const { return Pixels() * bytesPerPixel; }
};

// One frame as a wait hands it over: either copied once out of the camera's
// buffer into image, or seen in place (valid until the next wait or the
// buffer's release), with the camera's own index of the frame, which the
// camera counts on its own: a gap in it means the camera dropped frames.
struct CameraFrame {
  base::Buffer image;
  std::span<const std::byte> inPlace;
  uint32_t index = 0;
  Geometry geometry;

  // The image bytes, wherever they are.
  std::span<const std::byte> Bytes() const { return inPlace.empty() ? image.span() : inPlace; }
};

// Memory for one frame's image: returns a Buffer of at least `size` bytes.
// May be called from the waiting thread; must not fail silently (throw
// std::bad_alloc instead of returning less).
using FrameAllocator = std::function<base::Buffer(size_t size)>;

// What the operator's view shows of the camera, read on demand.
struct CameraStatus {
  double temperature = 0;
  int bitDepth = 0;
};

// Whether a library that found count cameras has one at index; the error
// says "no camera at index 2: 2 cameras found".
base::Result<void> CameraFound(uint32_t index, int64_t count);

class Camera {
 public:
  virtual ~Camera() = default;

  // What Open found: how many cameras the library sees, and the opened one's model.
  struct Found {
    int64_t count = 0;
    std::string model;
  };

  // Starts the camera library and opens the camera at index among those it
  // finds. An index it did not find fails before any camera is opened.
  virtual base::Result<Found> Open(uint32_t index) = 0;
  virtual bool IsOpen() const = 0;
  // Closes the camera (closing ends a capture it refuses to stop), opens
  // the one Open opened again (the reopened model is logged) and applies
  // settings as Apply does, before any other call sees the reopened camera.
  virtual base::Result<void> Reopen(types::DetectorConfig& settings, TriggerMode& mode) = 0;
  // Closes the camera; then Finalise ends the library.
  virtual base::Result<void> Close() = 0;
  virtual base::Result<void> Finalise() = 0;

  // The frames' shape as the buffer's allocation reported it (zero width
  // and height where the camera said nothing); for the owner after
  // AllocateBuffer and before the capture starts. Each frame carries its own.
  virtual Geometry FrameGeometry() = 0;
  // Applies the entries in order and stops at the first refused or failed
  // one (those before it stay applied); rewrites an entry's value to the one
  // actually set. A TriggerMode entry sets mode before the camera is told.
  virtual base::Result<void> Apply(types::DetectorConfig& config, TriggerMode& mode) = 0;
  // Every feature, read back; TriggerMode is reported as mode. On failure:
  // the entries read so far and the error.
  virtual std::pair<types::DetectorConfig, std::optional<base::Error>> Read(TriggerMode mode) = 0;
  // The temperature and bit depth now; "dhyana not opened" before Open.
  virtual base::Result<CameraStatus> ReadStatus() = 0;

  // The camera's frame buffer, for one capture at a time.
  virtual base::Result<void> AllocateBuffer() = 0;
  virtual base::Result<void> ReleaseBuffer() = 0;
  virtual base::Result<void> StartCapture(TriggerMode mode) = 0;
  // Ends a pending wait; safe to repeat (Reset relies on it).
  virtual base::Result<void> StopCapture() = 0;
  virtual base::Result<void> FireTrigger() = 0;
  // Blocks until the next frame and copies it once into memory from
  // allocate (plain heap memory when empty).
  virtual base::Result<CameraFrame> WaitForFrame(const FrameAllocator& allocate) = 0;
  // The same wait, copying nothing: inPlace is the camera's buffer, valid
  // until the next wait or ReleaseBuffer, for a caller that reads the image
  // once before it waits again (compression).
  virtual base::Result<CameraFrame> WaitForFrameInPlace() = 0;
};

}  // namespace dhyana
