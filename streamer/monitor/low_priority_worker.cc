#include "streamer/monitor/low_priority_worker.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace monitor {

LowPriorityWorker::LowPriorityWorker()
    : thread_([this](std::stop_token stop) { loop(std::move(stop)); }) {}

// The jthread's destructor asks the loop to stop (which wakes its wait) and
// joins; the loop empties the queue before it leaves.
LowPriorityWorker::~LowPriorityWorker() = default;

void LowPriorityWorker::Run(const std::function<void()>& job) {
  Job j{&job, nullptr, false};
  std::unique_lock lock(mu_);
  queue_.push_back(&j);
  cv_.notify_all();
  cv_.wait(lock, [&] { return j.done; });
  if (j.error) std::rethrow_exception(j.error);
}

void LowPriorityWorker::loop(std::stop_token stop) {
  // SCHED_IDLE: the jobs run on a core the frame path leaves idle, and get
  // only a sliver of CPU beside it when it keeps both busy. Where that policy
  // is refused, a higher nice value (per thread on Linux) does most of it.
  sched_param param{};
  if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) != 0) {
    const int self = static_cast<int>(gettid());
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, self);
    if (errno == 0) setpriority(PRIO_PROCESS, self, nice + kNiceIncrement);
  }

  std::unique_lock lock(mu_);
  for (;;) {
    // A stop ends the loop only once nothing is queued: every Run returns.
    cv_.wait(lock, stop, [&] { return !queue_.empty(); });
    if (queue_.empty()) return;
    Job* j = queue_.front();
    queue_.pop_front();
    lock.unlock();
    try {
      (*j->fn)();
    } catch (...) {
      j->error = std::current_exception();
    }
    lock.lock();
    j->done = true;
    cv_.notify_all();
  }
}

}  // namespace monitor
