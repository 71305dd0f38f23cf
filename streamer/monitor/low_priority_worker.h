#pragma once
// LowPriorityWorker: one thread, below the frame path's scheduling priority
// (SCHED_IDLE; nice +10 where that is refused), that runs the heavy work of
// the operator's routes: a frame's statistics, binning, PNG encoding. While
// the frame path keeps both cores busy (compression), these jobs then get
// only what it leaves idle, so a watched acquisition keeps its rate; on an
// idle machine they run at full speed.
//
// Threads: Run from any thread; jobs run one at a time, in the order they
// came. The worker is owned by whoever constructs it; the destructor runs
// the jobs already queued, then joins. No job may call Run.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace monitor {

class LowPriorityWorker {
 public:
  static constexpr int kNiceIncrement = 10;

  LowPriorityWorker();
  ~LowPriorityWorker();
  LowPriorityWorker(const LowPriorityWorker&) = delete;
  LowPriorityWorker& operator=(const LowPriorityWorker&) = delete;

  // Runs job on the worker thread and returns once it has run; an exception
  // it throws is thrown here.
  void Run(const std::function<void()>& job);

 private:
  struct Job {
    const std::function<void()>* fn;
    std::exception_ptr error;
    bool done = false;
  };
  void loop(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;  // a job queued, a job done, or the stop
  std::deque<Job*> queue_;          // guarded by mu_; owned by the callers waiting in Run
  std::jthread thread_;             // last: started once the rest exists
};

}  // namespace monitor
