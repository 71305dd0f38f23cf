#include "streamer/monitor/telemetry.h"

#include <algorithm>

#include "streamer/monitor/process_stats.h"
#include "streamer/monitor/prometheus_text.h"
#include "streamer/monitor/texts.h"

namespace monitor {

Telemetry::Telemetry(Sources sources) : sources_(std::move(sources)) {}

uint16_t Telemetry::SaturationLevel() {
  auto reading = camera.Get(CameraReadings::Clock::now());
  const int bits = std::clamp(reading ? reading->bitDepth : 16, 1, 16);
  return static_cast<uint16_t>((1u << bits) - 1);
}

std::string Telemetry::Metrics(const Build& build) {
  PrometheusText out;
  auto load = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };

  out.Family("norvale_build_info", "gauge", text::kHelpBuildInfo);
  out.Sample("norvale_build_info", int64_t{1},
             {{"version", build.version}, {"git_hash", build.gitHash}});

  out.Family("norvale_state", "gauge", text::kHelpState);
  const std::string_view current = state.Get();
  for (std::string_view word : StateMirror::kWords)
    out.Sample("norvale_state", int64_t{word == current}, {{"state", word}});

  out.Family("norvale_acquisitions_total", "counter", text::kHelpAcquisitions);
  out.Sample("norvale_acquisitions_total", load(counters.acquisitions));
  out.Family("norvale_frames_sent_total", "counter", text::kHelpFramesSent);
  out.Sample("norvale_frames_sent_total", load(counters.framesSent));
  out.Family("norvale_payload_sent_bytes_total", "counter", text::kHelpPayloadBytesSent);
  out.Sample("norvale_payload_sent_bytes_total", load(counters.payloadBytesSent));
  out.Family("norvale_camera_frames_lost_total", "counter", text::kHelpCameraFramesLost);
  out.Sample("norvale_camera_frames_lost_total", load(counters.cameraFramesLost));

  out.Family("norvale_receivers_connected", "gauge", text::kHelpReceiversConnected);
  out.Sample("norvale_receivers_connected",
             sources_.receiversConnected ? sources_.receiversConnected() : int64_t{0});
  out.Family("norvale_send_blocked_seconds_total", "counter", text::kHelpSendBlocked);
  out.Sample("norvale_send_blocked_seconds_total",
             sources_.sendBlocked
                 ? std::chrono::duration<double>(sources_.sendBlocked()).count()
                 : 0.0);

  out.Family("norvale_camera_temperature_celsius", "gauge", text::kHelpCameraTemperature);
  if (auto reading = camera.Get(CameraReadings::Clock::now()))
    out.Sample("norvale_camera_temperature_celsius", reading->temperatureCelsius);

  if (auto p = ProcessStats::Read()) {
    out.Family("process_cpu_seconds_total", "counter", text::kHelpCpuSeconds);
    out.Sample("process_cpu_seconds_total", p->cpuSeconds);
    out.Family("process_resident_memory_bytes", "gauge", text::kHelpResidentMemory);
    out.Sample("process_resident_memory_bytes", p->residentBytes);
    out.Family("process_start_time_seconds", "gauge", text::kHelpStartTime);
    out.Sample("process_start_time_seconds", p->startTimeSeconds);
  }
  return out.Text();
}

}  // namespace monitor
