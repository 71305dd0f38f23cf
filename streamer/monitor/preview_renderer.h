#pragma once
// PreviewRenderer: the preview's images (a levelled PNG, or the raw pixel
// values binned) and figures, made on a LowPriorityWorker it owns, with
// bounded work however many ask:
//  - the last kKeep images are kept, and a request for a frame and view
//    already rendered costs nothing more;
//  - one render per frame and view runs or waits, however many requests
//    wait for it;
//  - when the worker has no room, or the render is not done by the caller's
//    deadline, the caller gets the newest kept image of the same view (an
//    earlier frame), or nothing when there is none.
// Memory: kKeep images of either format (a raw one at most 8 MiB: 2048 x
// 2048 16-bit values), and the frames the worker's queued jobs hold.
//
// Threads: Image and Figures from any thread. mu_ guards kept_, pending_ and
// pendingFigures_, and is never held while a job runs; it is taken before
// the worker's own lock, never after.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "streamer/monitor/low_priority_worker.h"
#include "streamer/monitor/preview_frame.h"

namespace monitor {

enum class PreviewFormat {
  Png,  // 8-bit grey, levelled between low and high
  Raw,  // the pixel values, binned by their mean (raw_image.h)
};

// What a preview asks for.
struct PreviewView {
  uint32_t size = 1024;                // the longer side at most this many pixels
  std::optional<uint16_t> low, high;   // PNG levels; both or neither (then the percentiles)
  PreviewFormat format = PreviewFormat::Png;
  bool operator==(const PreviewView&) const = default;
};

struct PreviewImage {
  FrameInfo frame;
  PreviewView view;
  int64_t low = 0, high = 1;  // PNG: the levels used; high may be 65536 for a flat white frame
  uint32_t binning = 1;
  uint32_t width = 0, height = 0;  // of the image, after binning
  uint32_t pixelBytes = 1;         // Raw: 1 (uint8) or 2 (uint16); PNG: 1
  std::string bytes;               // the PNG file, or the raw values (row-major, little-endian)
};

class PreviewRenderer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kKeep = 4;
  // The levels without min and max: these percentiles of the frame.
  static constexpr double kLowPercentile = 0.001, kHighPercentile = 0.999;

  PreviewRenderer() = default;
  PreviewRenderer(const PreviewRenderer&) = delete;
  PreviewRenderer& operator=(const PreviewRenderer&) = delete;

  // The image of frame for view (see above). An error when rendering failed;
  // null when the worker is busy and no image of the same view is kept.
  base::Result<std::shared_ptr<const PreviewImage>> Image(std::shared_ptr<const PreviewFrame> frame,
                                                          const PreviewView& view,
                                                          Clock::time_point deadline) EXCLUDES(mu_);

  // Whether frame's figures (PreviewFrame::Stats) are ready by the deadline,
  // computed on the worker where needed; false when it is busy.
  bool Figures(const std::shared_ptr<const PreviewFrame>& frame, Clock::time_point deadline)
      EXCLUDES(mu_);

 private:
  using Outcome = base::Result<std::shared_ptr<const PreviewImage>>;
  struct Pending {
    FrameInfo frame;
    PreviewView view;
    std::shared_future<void> done;
    std::shared_ptr<Outcome> outcome;  // written by the job before done is ready
  };
  // The job's end: keeps the image, forgets the pending render.
  void finished(const FrameInfo& frame, const PreviewView& view, const Outcome& outcome)
      EXCLUDES(mu_);
  // The newest kept image of view; null when none.
  std::shared_ptr<const PreviewImage> newest(const PreviewView& view) const REQUIRES(mu_);

  base::Mutex mu_;  // taken before the worker's own lock (Submit), never after
  std::deque<std::shared_ptr<const PreviewImage>> kept_ GUARDED_BY(mu_);  // newest first
  std::vector<Pending> pending_ GUARDED_BY(mu_);
  std::optional<std::pair<FrameInfo, std::shared_future<void>>> pendingFigures_ GUARDED_BY(mu_);
  LowPriorityWorker worker_;  // last: ended first, its queued jobs use the rest
};

}  // namespace monitor
