/*
 * Turns the figures gathered in one Telemetry object into a metrics page, built afresh on each
 * call. Metrics reads state, counters, history, camera and process one after the other, so the
 * page is not a single instant: a frame sent meanwhile may show in one counter and not in another.
 * An unknown camera, temperature, set point or last end leaves its family without samples, while
 * an empty source function gives zero.
 */
#include "streamer/monitor/telemetry.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "streamer/monitor/process_stats.h"
#include "streamer/monitor/prometheus_text.h"
#include "streamer/monitor/texts.h"

namespace monitor {

Telemetry::Telemetry(Sources sources) : sources_(std::move(sources)) {}

uint16_t Telemetry::SaturationLevel() {
  auto reading = camera.Get(CameraReadings::Clock::now());
  // The clamp keeps the shift and the 16-bit result in range whatever depth is reported: 12 bits
  // give 4095, 16 give 65535, and 0 is treated as 1, which gives 1.
  const int bits = std::clamp(reading ? reading->bitDepth : 16, 1, 16);
  return static_cast<uint16_t>((1u << bits) - 1);
}

// Without a numeric Temperature entry the earlier set point stays. The store is atomic because
// Metrics may be reading the value on another thread.
void Telemetry::FeaturesApplied(const types::DetectorConfig& applied) {
  for (const types::DetectorFeature& f : applied.Features) {  // the last entry of a name wins
    if (f.FeatureName == "Temperature" && f.Value.is_number())
      setPoint_.store(f.Value.get<double>(), std::memory_order_relaxed);
  }
}

std::string Telemetry::Metrics(const Build& build) {
  PrometheusText out;
  auto load = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };

  out.Family("norvale_build_info", "gauge", text::kHelpBuildInfo);
  // Sample is overloaded for double, uint64_t and int64_t, and a plain int would convert to each
  // equally well and not compile; hence the explicit int64_t here and below.
  out.Sample("norvale_build_info", int64_t{1},
             {{"version", build.version}, {"git_hash", build.gitHash}});

  out.Family("norvale_camera_info", "gauge", text::kHelpCameraInfo);
  if (camera_) {
    const std::string index = std::to_string(camera_->index);
    out.Sample("norvale_camera_info", int64_t{1}, {{"index", index}, {"model", camera_->model}});
  }

  out.Family("norvale_state", "gauge", text::kHelpState);
  // Read once, so that exactly one word gets 1 and the others 0; reading again for each word could
  // show two states, or none, when the state changes in between.
  const std::string_view current = state.Get();
  for (std::string_view word : StateMirror::kWords)
    out.Sample("norvale_state", int64_t{word == current}, {{"state", word}});

  out.Family("norvale_acquisitions_total", "counter", text::kHelpAcquisitions);
  out.Sample("norvale_acquisitions_total", load(counters.acquisitions));
  // One copy taken under the history's lock, so the totals, the last end and the last outcome
  // agree with each other.
  const RunHistory::Ended ended = history.Ends();
  out.Family("norvale_acquisitions_ended_total", "counter", text::kHelpAcquisitionsEnded);
  for (auto [outcome, n] : {std::pair{RunHistory::Outcome::Completed, ended.completed},
                            std::pair{RunHistory::Outcome::Stopped, ended.stopped},
                            std::pair{RunHistory::Outcome::Failed, ended.failed}})
    out.Sample("norvale_acquisitions_ended_total", n, {{"outcome", RunHistory::Word(outcome)}});
  // Both without samples until an acquisition ended: no time 0 to alert on.
  out.Family("norvale_last_acquisition_end_time_seconds", "gauge", text::kHelpLastEndTime);
  if (ended.lastEnd)
    out.Sample("norvale_last_acquisition_end_time_seconds",
               std::chrono::duration<double>(ended.lastEnd->time_since_epoch()).count());
  out.Family("norvale_last_acquisition_outcome", "gauge", text::kHelpLastOutcome);
  if (ended.lastEnd) {
    for (auto outcome : {RunHistory::Outcome::Completed, RunHistory::Outcome::Stopped,
                         RunHistory::Outcome::Failed})
      out.Sample("norvale_last_acquisition_outcome", int64_t{outcome == ended.lastOutcome},
                 {{"outcome", RunHistory::Word(outcome)}});
  }
  out.Family("norvale_frames_sent_total", "counter", text::kHelpFramesSent);
  out.Sample("norvale_frames_sent_total", load(counters.framesSent));
  out.Family("norvale_payload_sent_bytes_total", "counter", text::kHelpPayloadBytesSent);
  out.Sample("norvale_payload_sent_bytes_total", load(counters.payloadBytesSent));
  out.Family("norvale_image_sent_bytes_total", "counter", text::kHelpImageBytesSent);
  out.Sample("norvale_image_sent_bytes_total", load(counters.imageBytesSent));
  out.Family("norvale_camera_frames_lost_total", "counter", text::kHelpCameraFramesLost);
  out.Sample("norvale_camera_frames_lost_total", load(counters.cameraFramesLost));

  out.Family("norvale_receivers_connected", "gauge", text::kHelpReceiversConnected);
  // Calling an empty std::function throws, so an unset source is tested first and reported as 0.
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

  out.Family("norvale_camera_temperature_setpoint_celsius", "gauge", text::kHelpSetPoint);
  // NaN marks that no set point was applied yet. It is loaded once, so the value tested is the
  // value written.
  if (const double setPoint = setPoint_.load(std::memory_order_relaxed); !std::isnan(setPoint))
    out.Sample("norvale_camera_temperature_setpoint_celsius", setPoint);

  // When the process figures cannot be read, these families are left out and the rest of the page
  // is still returned.
  if (auto p = ProcessStats::Read()) {
    out.Family("process_cpu_seconds_total", "counter", text::kHelpCpuSeconds);
    out.Sample("process_cpu_seconds_total", p->cpuSeconds);
    out.Family("process_resident_memory_bytes", "gauge", text::kHelpResidentMemory);
    out.Sample("process_resident_memory_bytes", p->residentBytes);
    out.Family("process_start_time_seconds", "gauge", text::kHelpStartTime);
    out.Sample("process_start_time_seconds", p->startTimeSeconds);
    if (p->openFds) {
      out.Family("process_open_fds", "gauge", text::kHelpOpenFds);
      out.Sample("process_open_fds", *p->openFds);
    }
    out.Family("process_max_fds", "gauge", text::kHelpMaxFds);
    out.Sample("process_max_fds", p->maxFds);
  }
  return out.Text();
}

}  // namespace monitor
