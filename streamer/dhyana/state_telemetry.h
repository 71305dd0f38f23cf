#pragma once
// StateTelemetry: the states the controller records, fed to the operator's
// view: the metrics' state gauge and the run history, whose open record the
// end's state closes. One observer of the controller (Control::Subscribe);
// it takes only the history's own lock.
#include <string>

#include "streamer/dhyana/control.h"
#include "streamer/monitor/telemetry.h"

namespace dhyana {

class StateTelemetry final : public StateObserver {
 public:
  // The telemetry must outlive this observer.
  explicit StateTelemetry(monitor::Telemetry& telemetry) : telemetry_(telemetry) {}

  void StateRecorded(const State& now) override {
    telemetry_.state.Set(String(now.Value));
    telemetry_.history.StateRecorded(String(now.Value), now.ErrorText());
  }

 private:
  monitor::Telemetry& telemetry_;
};

}  // namespace dhyana
