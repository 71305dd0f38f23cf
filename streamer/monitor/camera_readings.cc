/*
 * Caches the source's last answer, and forgets it when the source changes.
 */
#include "streamer/monitor/camera_readings.h"

namespace monitor {

void CameraReadings::SetSource(ReadFn read) {
  base::MutexLock lock(mu_);
  read_ = std::move(read);
  readAt_.reset();
  last_.reset();
}

std::optional<CameraReading> CameraReadings::Get(Clock::time_point now) {
  base::MutexLock lock(mu_);
  if (!read_) return std::nullopt;
  if (!readAt_ || now - *readAt_ >= kReadEvery) {
    // Set whatever the read returns, so a failure too is kept for kReadEvery.
    readAt_ = now;
    auto r = read_();
    last_ = r ? std::optional(*r) : std::nullopt;
  }
  return last_;
}

}  // namespace monitor
