#include "streamer/monitor/low_priority_worker.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace monitor {

LowPriorityWorker::LowPriorityWorker(size_t maxQueued)
    : maxQueued_(maxQueued), thread_([this](std::stop_token stop) { loop(std::move(stop)); }) {}

// The jthread's destructor then asks the loop to stop (which wakes its wait)
// and joins.
LowPriorityWorker::~LowPriorityWorker() {
  std::deque<std::packaged_task<void()>> dropped;
  {
    base::MutexLock lock(mu_);
    dropped.swap(queue_);
  }
  dropped.clear();
  // At idle priority the job still running could wait for a free core for
  // as long as the machine stays busy.
  // Best effort: a service without the right to raise it keeps idle priority.
  sched_param param{};
  pthread_setschedparam(thread_.native_handle(), SCHED_OTHER, &param);
  if (const pid_t tid = tid_.load()) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 0);
}

std::optional<std::shared_future<void>> LowPriorityWorker::Submit(std::function<void()> job) {
  std::packaged_task<void()> task(std::move(job));
  std::shared_future<void> done = task.get_future().share();
  {
    base::MutexLock lock(mu_);
    if (queue_.size() >= maxQueued_) return std::nullopt;
    queue_.push_back(std::move(task));
  }
  cv_.NotifyOne();
  return done;
}

void LowPriorityWorker::loop(std::stop_token stop) {
  // SCHED_IDLE: the jobs run on a core the frame path leaves idle, and get
  // only a sliver of CPU beside it when it keeps both busy. Where that policy
  // is refused, a higher nice value (per thread on Linux) does most of it.
  tid_.store(gettid());
  sched_param param{};
  if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) != 0) {
    const int self = static_cast<int>(gettid());
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, self);
    if (errno == 0) setpriority(PRIO_PROCESS, self, nice + kNiceIncrement);
  }

  base::MutexLock lock(mu_);
  for (;;) {
    // Nothing is queued once a stop comes (the destructor dropped it).
    cv_.Wait(mu_, stop, [&]() REQUIRES(mu_) { return !queue_.empty(); });
    if (queue_.empty()) return;
    std::packaged_task<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.Unlock();
    task();     // an exception goes into the future
    task = {};  // what the job owns goes before the lock is taken again
    lock.Lock();
  }
}

}  // namespace monitor
