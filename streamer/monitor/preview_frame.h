#pragma once
// PreviewFrame: one camera frame kept for the preview routes, with what
// identifies it. Immutable once the store has published it; the figures
// (FrameStats) are computed on first use, by whichever request asks first.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/huge_pages.h"
#include "streamer/monitor/frame_stats.h"

namespace monitor {

// Which frame it is.
struct FrameInfo {
  int64_t frameNumber = 0;     // the frame's number in its acquisition, from 1
  uint32_t cameraIndex = 0;    // the camera's own frame index
  int64_t timestampUs = 0;     // microseconds since 1970-01-01 UTC, when it was taken for the preview
  bool operator==(const FrameInfo&) const = default;
};

// Frame-sized pixel memory, in huge pages where the kernel offers them, so
// that the frame path's copy into fresh memory does not stall on page faults.
using Pixels = std::vector<uint16_t, base::HugePageAllocator<uint16_t>>;

class PreviewFrame {
 public:
  // pixelBytes: the camera's pixel size, 1 or 2; 8-bit pixels are kept widened.
  PreviewFrame(FrameInfo info, uint32_t width, uint32_t height, monitor::Pixels pixels,
               uint32_t pixelBytes = 2)
      : info_(info), width_(width), height_(height), pixelBytes_(pixelBytes),
        pixels_(std::move(pixels)) {}

  const FrameInfo& Info() const { return info_; }
  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  // Bytes per pixel as the camera delivered them: 1 (values 0..255) or 2.
  uint32_t PixelBytes() const { return pixelBytes_; }
  // Row-major, width * height values.
  const monitor::Pixels& Pixels() const { return pixels_; }
  // Thread-safe; the first caller computes.
  const FrameStats& Stats() const;
  // Whether Stats has been computed, so that it returns at once.
  bool StatsReady() const { return statsReady_.load(std::memory_order_acquire); }

  // For the store's recycling only: the pixel memory, once no reader holds
  // the frame any more.
  monitor::Pixels TakePixels() && { return std::move(pixels_); }

 private:
  FrameInfo info_;
  uint32_t width_;
  uint32_t height_;
  uint32_t pixelBytes_;
  monitor::Pixels pixels_;
  mutable std::once_flag statsOnce_;
  mutable std::optional<FrameStats> stats_;
  mutable std::atomic<bool> statsReady_{false};
};

}  // namespace monitor
