#pragma once
// The operator's routes beside the control API: GET /metrics, GET /preview,
// GET /preview/stats, GET /acquisitions, the web page (GET /, /app.js,
// /app.css) and GET /openapi.json. They read the Telemetry and never call the controller,
// so none of them waits for a control operation (a stop holds the
// controller's lock until the acquisition has ended). The page's files and
// the API document are built into the binary. The preview's figures, binning
// and PNG run on a worker below the frame path's priority, with bounded work
// (monitor::PreviewRenderer): a preview that would wait for it longer than
// kPreviewWait is answered with the last image of the same view, or 503 with
// Retry-After.
#include <chrono>
#include <utility>

#include "streamer/monitor/preview_renderer.h"
#include "streamer/monitor/telemetry.h"
#include "streamer/httpserver/http_types.h"

namespace httpserver {

class MonitorEndpoints {
 public:
  // Preview sizes: the longer side of the image at most size pixels.
  static constexpr int64_t kMinSize = 64, kMaxSize = 2048, kDefaultSize = 1024;
  // The contrast stretch without min and max: these percentiles.
  static constexpr double kLowPercentile = monitor::PreviewRenderer::kLowPercentile;
  static constexpr double kHighPercentile = monitor::PreviewRenderer::kHighPercentile;
  // The longest a preview request waits for the worker.
  static constexpr std::chrono::milliseconds kPreviewWait{1000};
  // Preview answers in progress at once (each holds its image until written).
  static constexpr size_t kMaxPreviewsInFlight = 8;

  // telemetry must outlive the endpoints; build labels norvale_build_info.
  MonitorEndpoints(monitor::Telemetry& telemetry, monitor::Telemetry::Build build)
      : telemetry_(telemetry), build_(std::move(build)) {}

  void MetricsHandler(Response& res, const Request& req);
  // ?size=N (64..2048, default 1024), ?min=&max= (0..65535, together).
  void PreviewHandler(Response& res, const Request& req);
  void PreviewStatsHandler(Response& res, const Request& req);
  // The run history, newest first.
  void AcquisitionsHandler(Response& res, const Request& req);
  void PageHandler(Response& res, const Request& req);
  void ScriptHandler(Response& res, const Request& req);
  void StyleHandler(Response& res, const Request& req);
  void OpenApiHandler(Response& res, const Request& req);

 private:
  monitor::Telemetry& telemetry_;
  const monitor::Telemetry::Build build_;
  monitor::PreviewRenderer renderer_;
};

}  // namespace httpserver
