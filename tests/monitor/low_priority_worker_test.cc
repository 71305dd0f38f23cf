// The worker that runs the preview's heavy work below the frame path.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "streamer/monitor/low_priority_worker.h"

namespace monitor {
namespace {

int NiceOfThisThread() {
  // -1 is also a valid nice value, so only errno, cleared beforehand, shows a failure.
  errno = 0;
  // Linux keeps the nice value per thread, so the thread id selects this thread alone.
  const int n = getpriority(PRIO_PROCESS, static_cast<int>(gettid()));
  EXPECT_EQ(errno, 0);
  return n;
}

TEST(LowPriorityWorkerTest, RunsEachJobOnItsOwnLowerPriorityThreadAndWaitsForIt) {
  LowPriorityWorker worker;
  const int callerNice = NiceOfThisThread();
  const int callerPolicy = sched_getscheduler(0);
  std::thread::id ranOn;
  int jobPolicy = -1;
  // Run returns after the job has finished, so the job may write to these locals by reference and
  // they can be read below without a lock.
  worker.Run([&] {
    ranOn = std::this_thread::get_id();
    jobPolicy = sched_getscheduler(0);
  });
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_EQ(jobPolicy, SCHED_IDLE);
  EXPECT_EQ(sched_getscheduler(0), callerPolicy) << "the caller's priority is left alone";
  EXPECT_EQ(NiceOfThisThread(), callerNice);
}

TEST(LowPriorityWorkerTest, AJobsExceptionReachesItsCallerAndTheWorkerGoesOn) {
  LowPriorityWorker worker;
  // The job throws on the worker's thread, yet the exception has to come out of Run in the caller.
  EXPECT_THROW(worker.Run([] { throw std::runtime_error("broken"); }), std::runtime_error);
  bool ran = false;
  // Uses the same worker, to show that its thread survived the exception.
  worker.Run([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(LowPriorityWorkerTest, ManyCallersAtOnceEachGetTheirJobRunOnce) {
  std::vector<int> runs(16, 0);
  {
    LowPriorityWorker worker;
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < runs.size(); ++i)
      callers.emplace_back([&, i] {
        // 16 callers with 50 jobs each put 800 jobs through one worker.
        for (int k = 0; k < 50; ++k) worker.Run([&] { ++runs[i]; });  // jobs never overlap
      });
  }  // callers join first, then the worker
  for (int r : runs) EXPECT_EQ(r, 50);
}

}  // namespace
}  // namespace monitor
