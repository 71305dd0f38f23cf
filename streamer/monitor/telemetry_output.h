#pragma once
// TelemetryOutput: a FrameOutput that feeds the telemetry with what passes
// through it and hands everything on to the output it wraps: the preview's
// memory as an acquisition begins, the camera's
// lost frames and the preview copies as frames arrive, the frames and
// payload bytes sent once the wrapped output took them. The acquisition
// knows nothing of the operator's view; the assembly puts this decorator
// between it and the stream.
//
// Threads: as FrameOutput. The wrapped output and the telemetry must outlive
// the decorator; it takes no lock of its own (the counters are atomics, the
// preview store has its own rules).
#include "streamer/monitor/telemetry.h"
#include "streamer/streamer/frame_output.h"

namespace monitor {

class TelemetryOutput final : public streamer::FrameOutput {
 public:
  TelemetryOutput(streamer::FrameOutput& next, Telemetry& telemetry)
      : next_(next), telemetry_(telemetry) {}

  // Reserves the preview's memory for frames of that shape.
  void Begin(const streamer::FrameShape& frames) override;
  base::Result<void> Ready() override { return next_.Ready(); }
  std::optional<base::Error> ReceiverLost() override { return next_.ReceiverLost(); }
  void Arrived(const streamer::ArrivedFrame& frame) override;
  base::Result<void> Frame(const streamer::FrameRecord& record, base::Buffer payload,
                           std::stop_token cancel) override;
  base::Result<void> Close(std::stop_token cancel) override { return next_.Close(std::move(cancel)); }

 private:
  streamer::FrameOutput& next_;
  Telemetry& telemetry_;
};

}  // namespace monitor
