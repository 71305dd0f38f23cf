/*
 * Concurrent first callers block in call_once until stats_ is filled.
 */
#include "streamer/monitor/preview_frame.h"

namespace monitor {

const FrameStats& PreviewFrame::Stats() const {
  std::call_once(statsOnce_, [this] { stats_.emplace(pixels_); });
  return *stats_;
}

}  // namespace monitor
