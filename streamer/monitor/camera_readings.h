#pragma once
// CameraReadings: the camera's temperature and bit depth, read through a
// function the assembly provides (the controller's camera, which exists only
// after the telemetry), at most once per kReadEvery and only when someone
// asks: never on the frame path, and not at all while nobody looks.
//
// Threads: Get from any thread; a caller that finds the reading stale reads
// the camera under mu_, so concurrent callers wait for that one read.
#include <chrono>
#include <functional>
#include <optional>

#include "base/error.h"
#include "base/mutex.h"

namespace monitor {

struct CameraReading {
  double temperatureCelsius = 0;
  int bitDepth = 16;  // bits per pixel the camera delivers
};

class CameraReadings {
 public:
  using Clock = std::chrono::steady_clock;
  using ReadFn = std::function<base::Result<CameraReading>()>;
  static constexpr auto kReadEvery = std::chrono::seconds(5);

  // Sets where readings come from; until then there are none.
  void SetSource(ReadFn read) EXCLUDES(mu_);

  // The latest reading, refreshed first when older than kReadEvery; none
  // when the camera could not be read the last time it was asked.
  std::optional<CameraReading> Get(Clock::time_point now) EXCLUDES(mu_);

 private:
  base::Mutex mu_;  // held across the camera read: callers wait for one read
  ReadFn read_ GUARDED_BY(mu_);
  std::optional<Clock::time_point> readAt_ GUARDED_BY(mu_);
  std::optional<CameraReading> last_ GUARDED_BY(mu_);
};

}  // namespace monitor
