// The worker that runs the preview's heavy work below the frame path.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <latch>
#include <memory>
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

// Submits job and waits for it; the queue must have room.
void RunOn(LowPriorityWorker& worker, std::function<void()> job) {
  auto done = worker.Submit(std::move(job));
  ASSERT_TRUE(done.has_value());
  done->get();
}

TEST(LowPriorityWorkerTest, RunsEachJobOnItsOwnLowerPriorityThreadAndWaitsForIt) {
  LowPriorityWorker worker;
  const int callerNice = NiceOfThisThread();
  const int callerPolicy = sched_getscheduler(0);
  std::thread::id ranOn;
  int jobPolicy = -1;
  RunOn(worker, [&] {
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
  EXPECT_THROW(RunOn(worker, [] { throw std::runtime_error("broken"); }), std::runtime_error);
  bool ran = false;
  RunOn(worker, [&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(LowPriorityWorkerTest, ManyCallersAtOnceEachGetTheirJobRunOnce) {
  std::vector<int> runs(16, 0);
  {
    LowPriorityWorker worker(runs.size());  // room for one job of each caller
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < runs.size(); ++i)
      callers.emplace_back([&, i] {
        for (int k = 0; k < 50; ++k) RunOn(worker, [&] { ++runs[i]; });  // jobs never overlap
      });
  }  // callers join first, then the worker
  for (int r : runs) EXPECT_EQ(r, 50);
}

TEST(LowPriorityWorkerTest, BeyondItsQueueAJobIsRefusedAtOnceAndOneLeftBehindStillRuns) {
  auto owned = std::make_shared<int>(0);
  std::latch running(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    LowPriorityWorker worker(2);
    auto first = worker.Submit([&] {
      running.count_down();
      released.wait();
    });
    running.wait();  // the worker is busy; two may wait
    auto second = worker.Submit([owned] { ++*owned; });
    auto third = worker.Submit([owned] { ++*owned; });
    ASSERT_TRUE(first && second && third);
    EXPECT_FALSE(worker.Submit([owned] { ++*owned; })) << "a third waiting job";
    // The callers stop waiting; the jobs own what they use and still run.
    EXPECT_EQ(second->wait_for(std::chrono::milliseconds(1)), std::future_status::timeout);
    release.set_value();
    third->get();
    EXPECT_EQ(*owned, 2);
    EXPECT_TRUE(worker.Submit([] {})) << "room again";
  }
  EXPECT_EQ(owned.use_count(), 1) << "the jobs' captures are gone with them";
}

}  // namespace
}  // namespace monitor
