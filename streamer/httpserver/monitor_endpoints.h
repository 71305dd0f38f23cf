#pragma once
// The operator's routes beside the control API: GET /metrics, GET /preview,
// GET /preview/stats, GET /acquisitions, the web page (GET /, /app.js,
// /app.css), GET /openapi.json and GET /features (the camera's features, given
// once at construction). They read the Telemetry and never call the controller,
// so none of them waits for a control operation (a stop holds the
// controller's lock until the acquisition has ended). The page's files and
// the API document are built into the binary. The preview's figures, binning
// and PNG run on a worker below the frame path's priority, with bounded work
// (monitor::PreviewRenderer): a preview that would wait for it longer than
// kPreviewWait is answered with the last image of the same view, or 503 with
// Retry-After.
#include <chrono>
#include <string>
#include <utility>

#include "streamer/monitor/preview_renderer.h"
#include "streamer/monitor/telemetry.h"
#include "streamer/httpserver/http_types.h"
#include "streamer/types/feature_description.h"

namespace httpserver {

// The body of GET /features: {"features": [{"name", "kind", "type", "unit",
// "min", "max", "values", "description"}, ...]}, min and max null when absent.
base::Result<std::string> MarshalFeatures(const types::FeatureCatalogue& features);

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
  MonitorEndpoints(monitor::Telemetry& telemetry, monitor::Telemetry::Build build,
                   types::FeatureCatalogue features = {});

  void MetricsHandler(Response& res, const Request& req);
  // ?size=N (64..2048, default 1024), ?min=&max= (0..65535, together);
  // ?format=raw: the binned pixel values instead of the PNG (no levels).
  void PreviewHandler(Response& res, const Request& req);
  void PreviewStatsHandler(Response& res, const Request& req);
  // The run history, newest first.
  void AcquisitionsHandler(Response& res, const Request& req);
  void PageHandler(Response& res, const Request& req);
  void ScriptHandler(Response& res, const Request& req);
  void StyleHandler(Response& res, const Request& req);
  void OpenApiHandler(Response& res, const Request& req);
  // {"features": [...]}, the catalogue given, in its order.
  void FeaturesHandler(Response& res, const Request& req);

 private:
  monitor::Telemetry& telemetry_;
  const monitor::Telemetry::Build build_;
  const types::FeatureCatalogue features_;
  monitor::PreviewRenderer renderer_;
};

}  // namespace httpserver
