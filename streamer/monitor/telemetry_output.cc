/*
 * Counts and previews frames on their way to the next output. Arrived adds the camera's losses and
 * may copy the pixels for the preview before passing the frame on; Frame passes the record on
 * first, counts it only if that succeeded, and returns the result unchanged.
 */
#include "streamer/monitor/telemetry_output.h"

#include <chrono>
#include <utility>

namespace monitor {

void TelemetryOutput::Arrived(const streamer::ArrivedFrame& frame) {
  if (frame.cameraFramesLost > 0)
    telemetry_.counters.cameraFramesLost.fetch_add(frame.cameraFramesLost, std::memory_order_relaxed);
  const auto now = PreviewStore::Clock::now();
  if (telemetry_.preview.Wanted(now, frame.edge)) {
    // Wall-clock time for the frame's info; the steady now above serves the store's intervals.
    const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    telemetry_.preview.Capture({frame.number, frame.cameraIndex, micros}, frame.width, frame.height,
                               frame.bytesPerPixel, frame.pixels, now);
  }
  next_.Arrived(frame);
}

base::Result<void> TelemetryOutput::Frame(const streamer::FrameRecord& record,
                                          base::Buffer payload, std::stop_token cancel) {
  // Read before payload is moved away below.
  const size_t payloadBytes = payload.size();
  // An uncompressed record without an image size counts its payload: imageBytes 0 with 5000
  // payload bytes gives 5000. An lz4 record keeps its 0.
  const size_t imageBytes = record.imageBytes > 0 || record.lz4 ? record.imageBytes : payloadBytes;
  auto sent = next_.Frame(record, std::move(payload), std::move(cancel));
  if (sent) {
    telemetry_.counters.framesSent.fetch_add(1, std::memory_order_relaxed);
    telemetry_.counters.payloadBytesSent.fetch_add(payloadBytes, std::memory_order_relaxed);
    telemetry_.counters.imageBytesSent.fetch_add(imageBytes, std::memory_order_relaxed);
  }
  return sent;
}

}  // namespace monitor
