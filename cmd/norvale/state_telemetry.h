#pragma once
// StateTelemetry: the states the controller records, fed to the operator's
// view: the acquisition count, the metrics' state gauge and the run history,
// which a RUNNING opens with the run's settings and the next state closes;
// and the features a configuration applied (the set point among them).
// One observer of the controller (Control::Subscribe); it takes only the
// history's own lock.
#include <string>

#include "streamer/dhyana/control.h"
#include "streamer/monitor/telemetry.h"

namespace norvale {

class StateTelemetry final : public dhyana::StateObserver {
 public:
  // The telemetry must outlive this observer.
  explicit StateTelemetry(monitor::Telemetry& telemetry) : telemetry_(telemetry) {}

  void StateRecorded(const dhyana::State& now) override {
    if (now.Run) {
      telemetry_.history.Started(
          {std::string(now.Run->triggerMode), now.Run->lz4Compression, now.Run->frameCount});
      telemetry_.counters.acquisitions.fetch_add(1, std::memory_order_relaxed);
    }
    telemetry_.state.Set(String(now.Value));
    telemetry_.history.StateRecorded(String(now.Value), now.ErrorText());
  }
  void FeaturesApplied(const types::DetectorConfig& applied) override {
    telemetry_.FeaturesApplied(applied);
  }

 private:
  monitor::Telemetry& telemetry_;
};

}  // namespace norvale
