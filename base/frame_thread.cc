#include "base/frame_thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace base {

namespace {

// Moves the calling thread's nice value by `by`; true when it moved. On
// Linux the nice value belongs to the thread: PRIO_PROCESS with a thread id
// sets that thread's alone.
bool MoveNice(int by) {
  const auto tid = static_cast<id_t>(gettid());
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, tid);
  if (errno != 0) return false;
  return setpriority(PRIO_PROCESS, tid, nice + by) == 0;
}

}  // namespace

bool BecomeFrameThread(const char* name) {
  (void)pthread_setname_np(pthread_self(), name);
  return MoveNice(-kFramePathBoost);
}

FramePriorityScope::FramePriorityScope() : raised_(MoveNice(-kFramePathBoost)) {}

FramePriorityScope::~FramePriorityScope() {
  if (raised_) (void)MoveNice(kFramePathBoost);
}

}  // namespace base
