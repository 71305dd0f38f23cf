#include "base/frame_thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

int OwnNice() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  EXPECT_EQ(errno, 0);
  return nice;
}

// Each case runs on a thread of its own: the nice value is the thread's, and
// what one case raises must not leak into the next. Whether the raise is
// allowed depends on who runs the tests (root may, a user without
// RLIMIT_NICE may not); either way the answer must say what happened.
TEST(FrameThread, RaisesItsOwnThreadAloneAndSaysSo) {
  const int outside = OwnNice();
  std::thread([&] {
    const int before = OwnNice();
    const bool raised = BecomeFrameThread("frametest");
    EXPECT_EQ(OwnNice(), raised ? before - kFramePathBoost : before);
    char name[16] = {};
    ASSERT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
    EXPECT_EQ(std::string(name), "frametest");
  }).join();
  EXPECT_EQ(OwnNice(), outside);
}

// A library thread started inside the scope takes the raised priority; the
// thread that made it is back where it was once the scope ends.
TEST(FrameThread, ScopeLendsThePriorityToThreadsStartedInIt) {
  std::thread([] {
    const int before = OwnNice();
    int child = 0;
    bool raised = false;
    {
      FramePriorityScope scope;
      raised = OwnNice() == before - kFramePathBoost;
      std::thread([&] { child = OwnNice(); }).join();
    }
    EXPECT_EQ(child, raised ? before - kFramePathBoost : before);
    EXPECT_EQ(OwnNice(), before);
  }).join();
}

}  // namespace
}  // namespace base
