/*
 * Computes the figures once, raising the ready flag only after they are stored.
 */
#include "streamer/monitor/preview_frame.h"

namespace monitor {

const FrameStats& PreviewFrame::Stats() const {
  std::call_once(statsOnce_, [this] {
    stats_.emplace(pixels_);
    statsReady_.store(true, std::memory_order_release);
  });
  return *stats_;
}

}  // namespace monitor
