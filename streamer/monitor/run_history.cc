/*
 * Keeps a bounded list of acquisition records and running totals of how they ended. Started opens
 * a record and notes the counters; finishLocked, reached from a later state or from the next
 * start, closes it with their growth since then. At most one record is open, and it is the last in
 * the deque. Newest and Ends return copies made under the lock.
 */
#include "streamer/monitor/run_history.h"

#include <utility>

namespace monitor {

std::string_view RunHistory::Word(Outcome o) {
  switch (o) {
    case Outcome::Running: return "running";
    case Outcome::Completed: return "completed";
    case Outcome::Stopped: return "stopped";
    case Outcome::Failed: return "failed";
  }
  return "running";
}

void RunHistory::Started(Settings settings, Clock::time_point now) {
  base::MutexLock lock(mu_);
  // The controller ends every acquisition before it starts one; a record
  // still open would be one whose end was never recorded.
  if (running_) finishLocked(Outcome::Stopped, {}, now);
  // Numbering goes on from the newest record, so dropping old ones never reuses a number: with 1
  // to 100 kept, the next is 101 and 1 goes.
  const int64_t number = runs_.empty() ? 1 : runs_.back().number + 1;
  if (runs_.size() == kKept) runs_.pop_front();
  Run run;
  run.number = number;
  run.settings = std::move(settings);
  run.start = now;
  runs_.push_back(std::move(run));
  running_ = true;
  sentAtStart_ = counters_.framesSent.load(std::memory_order_relaxed);
  lostAtStart_ = counters_.cameraFramesLost.load(std::memory_order_relaxed);
}

void RunHistory::StateRecorded(std::string_view state, std::string_view error,
                               Clock::time_point now) {
  if (state == "RUNNING") return;
  base::MutexLock lock(mu_);
  if (!running_) return;  // IDLE after a reset, ERROR of an arm that never ran
  if (state == "ERROR") return finishLocked(Outcome::Failed, error, now);
  finishLocked(Outcome::Completed, {}, now);  // made Stopped below when frames are missing
}

void RunHistory::finishLocked(Outcome outcome, std::string_view error, Clock::time_point now) {
  Run& run = runs_.back();
  run.framesSent = counters_.framesSent.load(std::memory_order_relaxed) - sentAtStart_;
  run.cameraFramesLost = counters_.cameraFramesLost.load(std::memory_order_relaxed) - lostAtStart_;
  const int64_t asked = run.settings.frameCount;
  // Needs framesSent from above. Of 10 frames asked for, 10 sent stays Completed and 9 becomes
  // Stopped; without a limit the end is Stopped whatever was sent. Failed passes unchanged.
  if (outcome == Outcome::Completed && (asked <= 0 || run.framesSent < static_cast<uint64_t>(asked)))
    outcome = Outcome::Stopped;
  run.outcome = outcome;
  run.error = error;
  run.end = now;
  running_ = false;
  switch (outcome) {
    case Outcome::Completed: ++ended_.completed; break;
    case Outcome::Stopped: ++ended_.stopped; break;
    case Outcome::Failed: ++ended_.failed; break;
    case Outcome::Running: break;
  }
  ended_.lastEnd = now;
  ended_.lastOutcome = outcome;
}

RunHistory::Ended RunHistory::Ends() const {
  base::MutexLock lock(mu_);
  return ended_;
}

std::vector<RunHistory::Run> RunHistory::Newest() const {
  std::vector<Run> out;
  {
    base::MutexLock lock(mu_);
    out.assign(runs_.rbegin(), runs_.rend());
    if (running_) {
      // The stored record gets its figures only when it closes, so the copy is filled in here.
      // While running_ is set the deque holds at least the open record, so front exists.
      out.front().framesSent = counters_.framesSent.load(std::memory_order_relaxed) - sentAtStart_;
      out.front().cameraFramesLost =
          counters_.cameraFramesLost.load(std::memory_order_relaxed) - lostAtStart_;
    }
  }
  return out;
}

}  // namespace monitor
