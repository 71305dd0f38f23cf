#pragma once
// HeartBeater: sends a Heartbeat whenever the stream has been quiet for
// Interval and exactly one receiver is connected.
#include <chrono>
#include <latch>
#include <memory>

#include "base/mutex.h"
#include "streamer/streamer/output_pipe.h"

namespace streamer {

class HeartBeater {
 public:
  // How often the task looks at the stream.
  static constexpr std::chrono::nanoseconds kTick = std::chrono::milliseconds(250);

  explicit HeartBeater(std::chrono::nanoseconds interval) : Interval(interval) {}

  // Quiet time after which a heartbeat is due; 0 or less makes every tick due.
  const std::chrono::nanoseconds Interval;

  // The body of the heartbeat task; returns only after Stop. Counts down
  // started (if given) once running. Ticks every kTick; on a due tick with
  // one receiver it sends a Heartbeat through pipe. A send refused because
  // the receiver count is no longer 1 skips the tick; any other send failure
  // ends the process with "error: could not send heartbeat: <cause>".
  // pipe must outlive the task. Run it on one thread at a time, once.
  void Start(OutputPipe& pipe, std::latch* started = nullptr) EXCLUDES(mu_);

  // Leaves the stop signal for the task, which ends at once (or at its next
  // wake-up, if busy sending). Does not wait for it; the owner of the task's
  // thread joins it. Safe from any thread, also before Start.
  void Stop() EXCLUDES(mu_);

 private:
  bool Stopped() EXCLUDES(mu_);

  // A leaf: the task sends with it released.
  base::Mutex mu_;
  base::CondVar wake_;
  bool stop_ GUARDED_BY(mu_) = false;  // the stop signal
};

std::shared_ptr<HeartBeater> NewHeartBeater(std::chrono::nanoseconds interval);

}  // namespace streamer
