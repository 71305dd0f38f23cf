#pragma once
// Telemetry: everything the operator's view shows beside the control API,
// in one object that the assembly creates once and feeds through the
// controller (acquisitions started), its state observer (StateTelemetry) and
// the frame output's decorator (TelemetryOutput, on the frame path), and that
// the HTTP server reads. Nothing in here takes the controller's locks, so no monitoring route
// waits for a stop.
//
// Threads: the members are safe for concurrent use as their headers state;
// Metrics may run on any number of request threads at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "streamer/monitor/camera_readings.h"
#include "streamer/monitor/counters.h"
#include "streamer/monitor/preview_store.h"
#include "streamer/monitor/run_history.h"
#include "streamer/monitor/state_mirror.h"
#include "streamer/types/detector_config.h"

namespace monitor {

class Telemetry {
 public:
  // Figures read from elsewhere when GET /metrics asks; any may be empty.
  struct Sources {
    std::function<int64_t()> receiversConnected;
    std::function<std::chrono::nanoseconds()> sendBlocked;  // total, over the process's life
  };

  explicit Telemetry(Sources sources = {});

  Counters counters;
  RunHistory history{counters};  // Arm opens its records; the states recorded end them
  StateMirror state;
  PreviewStore preview;
  CameraReadings camera;  // its source is set once the camera exists

  // The camera this service opened, as norvale_camera_info names it.
  struct CameraInfo {
    uint32_t index = 0;  // among the cameras the SDK found
    std::string model;
  };
  // Set once the camera is open, before any reader runs (the HTTP server
  // starts after it); until then norvale_camera_info has no sample.
  void SetCamera(CameraInfo opened) { camera_ = std::move(opened); }

  // A configuration's features were applied to the camera (all of them:
  // the controller calls this only when none was refused). Its
  // "Temperature" entry, if any, is the sensor's new set point: the camera
  // reads back the sensor, never the set point, so only this says it.
  void FeaturesApplied(const types::DetectorConfig& applied);

  // What norvale_build_info names, as its labels.
  struct Build {
    std::string version;
    std::string gitHash;
  };

  // The metrics page in the Prometheus text format (PrometheusText::kContentType).
  std::string Metrics(const Build& build);

  // The value at which a pixel counts as saturated: the top of the camera's
  // bit depth (16 bits when the camera cannot be read).
  uint16_t SaturationLevel();

 private:
  const Sources sources_;
  std::optional<CameraInfo> camera_;  // written once before readers start
  // Degrees Celsius; NaN until a set point was applied.
  std::atomic<double> setPoint_{std::numeric_limits<double>::quiet_NaN()};
};

}  // namespace monitor
