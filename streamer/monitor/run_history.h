#pragma once
// RunHistory: the last kKept acquisitions, for GET /acquisitions. Kept in
// memory, bounded, never touched on the frame path: the controller calls
// Started once per acquisition, and its observer (StateTelemetry) calls
// StateRecorded for every state the controller records.
//
// A record opens at Started and closes when the state leaves RUNNING:
// ERROR means failed (with the error's text); IDLE means completed when
// every frame asked for was sent, stopped otherwise. Frames sent and camera
// frames lost are what the Counters grew by meanwhile: one acquisition runs
// at a time and only its frame task adds to them, and the state that ends a
// run is recorded after its last frame was counted.
//
// Threads: any; one mutex guards the records, held only to change or copy
// them. Lock order: the controller's state lock, then mu_.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "streamer/monitor/counters.h"

namespace monitor {

class RunHistory {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr size_t kKept = 100;

  enum class Outcome { Running, Completed, Stopped, Failed };
  static std::string_view Word(Outcome o);  // "running", "completed", ...

  struct Settings {
    std::string triggerMode;
    bool lz4Compression = false;
    int64_t frameCount = 0;  // asked for; 0 or less: no limit
  };

  struct Run {
    int64_t number = 0;  // 1 for the first acquisition of the process
    Settings settings;
    Clock::time_point start;
    std::optional<Clock::time_point> end;  // none while running
    uint64_t framesSent = 0;               // so far, while running
    uint64_t cameraFramesLost = 0;
    Outcome outcome = Outcome::Running;
    std::string error;  // the failure's text; empty otherwise
  };

  // counters must outlive the history.
  explicit RunHistory(const Counters& counters) : counters_(counters) {}

  // An acquisition starts; called before its frame task can count anything.
  void Started(Settings settings, Clock::time_point now = Clock::now()) EXCLUDES(mu_);
  // The controller recorded a state ("IDLE", "RUNNING", "ERROR"); error is
  // the text of the error it holds, empty for none.
  void StateRecorded(std::string_view state, std::string_view error,
                     Clock::time_point now = Clock::now()) EXCLUDES(mu_);

  // Newest first; the running acquisition with its figures so far.
  std::vector<Run> Newest() const EXCLUDES(mu_);

  // How the acquisitions of the process ended, for the metrics: every one
  // counted once, when its record closes, however many records are kept.
  struct Ended {
    uint64_t completed = 0;
    uint64_t stopped = 0;
    uint64_t failed = 0;
    std::optional<Clock::time_point> lastEnd;  // none before the first end
    Outcome lastOutcome = Outcome::Running;    // Running before the first end
  };
  Ended Ends() const EXCLUDES(mu_);

 private:
  void finishLocked(Outcome outcome, std::string_view error, Clock::time_point now) REQUIRES(mu_);

  const Counters& counters_;
  mutable base::Mutex mu_;
  std::deque<Run> runs_ GUARDED_BY(mu_);  // oldest first, at most kKept
  bool running_ GUARDED_BY(mu_) = false;  // the last record is open
  Ended ended_ GUARDED_BY(mu_);
  // The counters at Started.
  uint64_t sentAtStart_ GUARDED_BY(mu_) = 0;
  uint64_t lostAtStart_ GUARDED_BY(mu_) = 0;
};

}  // namespace monitor
