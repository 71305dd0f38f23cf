#pragma once
// LowPriorityWorker: one thread, below the frame path's scheduling priority
// (SCHED_IDLE; nice +10 where that is refused), that runs the heavy work of
// the operator's routes: a frame's statistics, binning, PNG encoding. While
// the frame path keeps both cores busy (compression), these jobs then get
// only what it leaves idle, so a watched acquisition keeps its rate; on an
// idle machine they run at full speed.
//
// Bounded: at most maxQueued jobs wait; Submit refuses more at once, so a
// flood of requests cannot pile up work or memory behind the worker. A caller
// may stop waiting for its job (a deadline), so a job owns what it uses.
//
// Threads: Submit from any thread; jobs run one at a time, in the order they
// came. The worker is owned by whoever constructs it; the destructor drops
// the jobs that have not started (their futures report a broken promise),
// lets the one running finish at normal priority, so that a busy machine
// cannot hold a shutdown, and joins. No job may call Submit.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "base/mutex.h"

namespace monitor {

class LowPriorityWorker {
 public:
  static constexpr int kNiceIncrement = 10;
  static constexpr size_t kDefaultMaxQueued = 4;

  explicit LowPriorityWorker(size_t maxQueued = kDefaultMaxQueued);
  ~LowPriorityWorker();
  LowPriorityWorker(const LowPriorityWorker&) = delete;
  LowPriorityWorker& operator=(const LowPriorityWorker&) = delete;

  // Queues job to run on the worker thread; the future is ready once it has
  // run (an exception it throws comes out of get). Nothing when maxQueued
  // jobs already wait.
  std::optional<std::shared_future<void>> Submit(std::function<void()> job) EXCLUDES(mu_);

 private:
  void loop(std::stop_token stop) EXCLUDES(mu_);

  const size_t maxQueued_;
  std::atomic<pid_t> tid_{0};                      // the worker thread's id, once it runs
  base::Mutex mu_;                                 // never held while a job runs
  base::CondVar cv_;                               // a job queued, or the stop
  std::deque<std::packaged_task<void()>> queue_ GUARDED_BY(mu_);
  std::jthread thread_;                            // last: started once the rest exists
};

}  // namespace monitor
