/*
 * Drives RunHistory through its two inputs, Started and StateRecorded, and checks the records from
 * Newest and the totals from Ends. The history holds a reference to Counters that the tests raise
 * themselves, so a run's figures are what the counters gained after its start. That fixes the
 * order in each test: Started first, then the counters, then the state that closes the record.
 * Times are passed in as offsets from one fixed point, so no test waits or depends on the clock.
 */
#include "streamer/monitor/run_history.h"

#include <gtest/gtest.h>

#include <vector>

namespace monitor {
namespace {

using Outcome = RunHistory::Outcome;
using namespace std::chrono_literals;

const RunHistory::Clock::time_point t0{std::chrono::seconds(1'700'000'000)};

// One acquisition: started with frameCount, frames sent and lost, then the state recorded.
struct EndCase {
  const char* what;
  // Zero or less means no limit, so such a run can end as Stopped or Failed but not as Completed.
  int64_t frameCount;
  uint64_t sent;
  const char* state;
  const char* error;
  Outcome want;
};

TEST(RunHistory, HowAnAcquisitionEnded) {
  const EndCase cases[] = {
      {"every frame asked for", 3, 3, "IDLE", "", Outcome::Completed},
      {"stopped before the count", 3, 2, "IDLE", "", Outcome::Stopped},
      {"no limit ends only by a stop", 0, 7, "IDLE", "", Outcome::Stopped},
      {"a negative count is no limit", -1, 0, "IDLE", "", Outcome::Stopped},
      {"a failure", 3, 1, "ERROR", "receiver gone", Outcome::Failed},
      {"a failure after the last frame is still one", 2, 2, "ERROR", "close failed", Outcome::Failed},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.what);
    Counters counters;
    // Non-zero before Started, so a history that reported the raw totals would fail: with 3 frames
    // sent the counter ends at 13, and the run must show 3.
    counters.framesSent = 10;  // an earlier acquisition's
    counters.cameraFramesLost = 4;
    RunHistory history(counters);
    history.Started({"SoftwareTrigger", true, c.frameCount}, t0);
    counters.framesSent += c.sent;
    counters.cameraFramesLost += 2;
    history.StateRecorded(c.state, c.error, t0 + 5s);

    const auto runs = history.Newest();
    ASSERT_EQ(runs.size(), 1u);
    const RunHistory::Run& r = runs[0];
    EXPECT_EQ(r.outcome, c.want);
    EXPECT_EQ(r.framesSent, c.sent);
    EXPECT_EQ(r.cameraFramesLost, 2u);
    // The error text is expected only on a failed run; the other outcomes must leave it empty.
    EXPECT_EQ(r.error, c.want == Outcome::Failed ? c.error : "");
    EXPECT_EQ(r.start, t0);
    EXPECT_EQ(r.end, t0 + 5s);
    EXPECT_EQ(r.settings.triggerMode, "SoftwareTrigger");
    EXPECT_TRUE(r.settings.lz4Compression);

    // The metrics' count of this outcome, and the last end.
    const RunHistory::Ended ended = history.Ends();
    // Each comparison yields 0 or 1, so this demands a count of one for the wanted outcome and
    // zero for the other two.
    EXPECT_EQ((std::vector<uint64_t>{ended.completed, ended.stopped, ended.failed}),
              (std::vector<uint64_t>{c.want == Outcome::Completed, c.want == Outcome::Stopped,
                                     c.want == Outcome::Failed}));
    EXPECT_EQ(ended.lastEnd, t0 + 5s);
    EXPECT_EQ(ended.lastOutcome, c.want);
  }
}

TEST(RunHistory, TheRunningAcquisitionShowsItsFiguresSoFar) {
  Counters counters;
  RunHistory history(counters);
  history.Started({"ExternalTrigger", false, 0}, t0);
  history.StateRecorded("RUNNING", "", t0);  // recorded right after Started: changes nothing
  counters.framesSent += 5;
  counters.cameraFramesLost += 1;
  auto runs = history.Newest();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].outcome, Outcome::Running);
  // An open record has no end time; the figures below are read from the counters at the time of
  // the call.
  EXPECT_FALSE(runs[0].end);
  EXPECT_EQ(runs[0].framesSent, 5u);
  EXPECT_EQ(runs[0].cameraFramesLost, 1u);
}

TEST(RunHistory, StatesWithoutARunningAcquisitionAreNotRuns) {
  Counters counters;
  RunHistory history(counters);
  history.StateRecorded("ERROR", "could not allocate", t0);  // an arm that failed before RUNNING
  history.StateRecorded("IDLE", "", t0);                     // the reset after it
  EXPECT_TRUE(history.Newest().empty());
  EXPECT_FALSE(history.Ends().lastEnd);
  EXPECT_EQ(history.Ends().failed, 0u);  // the failed arm opened no record: the state shows it

  history.Started({"SoftwareTrigger", false, 1}, t0);
  counters.framesSent += 1;
  history.StateRecorded("IDLE", "", t0 + 1s);
  history.StateRecorded("IDLE", "", t0 + 2s);  // a second IDLE changes the closed record not
  ASSERT_EQ(history.Newest().size(), 1u);
  // Still the first IDLE's time, not the t0 + 2s of the second.
  EXPECT_EQ(history.Newest()[0].end, t0 + 1s);
}

TEST(RunHistory, KeepsTheNewestHundredNewestFirst) {
  Counters counters;
  RunHistory history(counters);
  // Seventeen more than are kept, so runs 1 to 17 must drop out and the oldest one left is number
  // 18.
  const int64_t total = RunHistory::kKept + 17;
  for (int64_t i = 1; i <= total; ++i) {
    history.Started({"InternalTrigger", false, i}, t0 + std::chrono::seconds(i));
    // Run i asks for i frames and sends i, so each one completes and its framesSent equals its
    // number; a record paired with another run's figures would show up below.
    counters.framesSent += static_cast<uint64_t>(i);
    history.StateRecorded("IDLE", "", t0 + std::chrono::seconds(i));
  }
  const auto runs = history.Newest();
  ASSERT_EQ(runs.size(), RunHistory::kKept);
  EXPECT_EQ(runs.front().number, total);
  EXPECT_EQ(runs.back().number, total - static_cast<int64_t>(RunHistory::kKept) + 1);
  for (const auto& r : runs) {
    EXPECT_EQ(r.framesSent, static_cast<uint64_t>(r.number)) << r.number;
    EXPECT_EQ(r.outcome, Outcome::Completed) << r.number;
  }  // The counts go on past the records kept; a record left open by a start
  // without its end is counted once, as stopped.
  history.Started({"SoftwareTrigger", false, 0}, t0);
  // This start closes the open record at its own time, hence the last end of t0 + 1s. The new run
  // is itself still open and not counted, so stopped stays at 1.
  history.Started({"SoftwareTrigger", false, 0}, t0 + 1s);
  const RunHistory::Ended ended = history.Ends();
  EXPECT_EQ(ended.completed, static_cast<uint64_t>(total));
  EXPECT_EQ(ended.stopped, 1u);
  EXPECT_EQ(ended.lastEnd, t0 + 1s);
  EXPECT_EQ(ended.lastOutcome, Outcome::Stopped);
}

}  // namespace
}  // namespace monitor
