#include "streamer/monitor/telemetry.h"

#include <algorithm>

#include "streamer/monitor/process_stats.h"
#include "streamer/monitor/prometheus_text.h"

namespace monitor {

Telemetry::Telemetry(Sources sources) : sources_(std::move(sources)) {}

uint16_t Telemetry::SaturationLevel() {
  auto reading = camera.Get(CameraReadings::Clock::now());
  const int bits = std::clamp(reading ? reading->bitDepth : 16, 1, 16);
  return static_cast<uint16_t>((1u << bits) - 1);
}

std::string Telemetry::Metrics() {
  PrometheusText out;
  auto load = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };

  out.Family("norvale_state", "gauge", "Detector state: 1 for the current one, 0 for the others.");
  const std::string_view current = state.Get();
  for (std::string_view word : StateMirror::kWords)
    out.Sample("norvale_state", int64_t{word == current}, {{"state", word}});

  out.Family("norvale_acquisitions_total", "counter", "Acquisitions started.");
  out.Sample("norvale_acquisitions_total", load(counters.acquisitions));
  out.Family("norvale_frames_sent_total", "counter", "Frame messages sent to the receiver.");
  out.Sample("norvale_frames_sent_total", load(counters.framesSent));
  out.Family("norvale_payload_bytes_sent_total", "counter",
             "Payload bytes of the frame messages sent, as sent (compressed or raw).");
  out.Sample("norvale_payload_bytes_sent_total", load(counters.payloadBytesSent));
  out.Family("norvale_camera_frames_lost_total", "counter",
             "Frames the camera made that never reached the service (gaps in the camera's frame index).");
  out.Sample("norvale_camera_frames_lost_total", load(counters.cameraFramesLost));

  out.Family("norvale_receivers_connected", "gauge", "Receivers connected to the data port.");
  out.Sample("norvale_receivers_connected",
             sources_.receiversConnected ? sources_.receiversConnected() : int64_t{0});
  out.Family("norvale_send_blocked_seconds_total", "counter",
             "Time frames waited for the receiver to take them (back-pressure).");
  out.Sample("norvale_send_blocked_seconds_total",
             sources_.sendBlocked
                 ? std::chrono::duration<double>(sources_.sendBlocked()).count()
                 : 0.0);

  out.Family("norvale_camera_temperature_celsius", "gauge",
             "Camera sensor temperature, read at most every few seconds.");
  if (auto reading = camera.Get(CameraReadings::Clock::now()))
    out.Sample("norvale_camera_temperature_celsius", reading->temperatureCelsius);

  if (auto p = ProcessStats::Read()) {
    out.Family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    out.Sample("process_cpu_seconds_total", p->cpuSeconds);
    out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    out.Sample("process_resident_memory_bytes", p->residentBytes);
    out.Family("process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.");
    out.Sample("process_start_time_seconds", p->startTimeSeconds);
  }
  return out.Text();
}

}  // namespace monitor
