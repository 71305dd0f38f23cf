/*
 * Answers the monitoring routes from the shared Telemetry, the feature catalogue and the built-in
 * assets. A handler with parameters to check parses the query and lets OnlyParams refuse what it
 * does not know, then gathers its data, and fills the response last, so an error answer never
 * mixes with a half-built body. Live, Static and Body write the successful answers and differ in
 * their caching header. The preview handlers take the latest frame from the telemetry and leave
 * the costly work to the renderer, with a deadline.
 */
#include "streamer/httpserver/monitor_endpoints.h"

#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "streamer/monitor/prometheus_text.h"
#include "streamer/httpserver/assets.h"
#include "streamer/httpserver/query.h"
#include "streamer/httpserver/responses.h"
#include "streamer/httpserver/texts.h"
#include "streamer/types/json_writer.h"

namespace httpserver {

namespace {

using Clock = std::chrono::steady_clock;

// The page may load its own files, talk to its own origin and show blob
// images; nothing from another host, and no other site may frame it.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// Common part of the successful answers. It sets no caching header, so a caller adds its own;
// nosniff keeps browsers from guessing another type than the one given.
void Body(Response& res, std::string_view contentType, std::string body) {
  res.result(http::status::ok);
  res.set(http::field::content_type, contentType);
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
}

// Copies the built-in asset, since the response owns its body as a string. With no-cache a browser
// may store the file but must revalidate it before each use, so a new binary's page is not hidden
// by an old copy.
void Static(Response& res, std::string_view contentType, std::string_view body) {
  Body(res, contentType, std::string(body));
  res.set(http::field::cache_control, "no-cache");
}

// For answers that change from one request to the next: no-store keeps caches from holding them at
// all.
void Live(Response& res, std::string_view contentType, std::string body) {
  Body(res, contentType, std::move(body));
  res.set(http::field::cache_control, "no-store");
}

// Refuses query parameters other than those named; false when answered.
bool OnlyParams(Response& res, const base::Result<Query>& q,
                std::initializer_list<std::string_view> known) {
  // Comes first because q holds no Query to look into after a failed parse.
  if (!q) {
    PlainError(res, http::status::bad_request, q.error().Message());
    return false;
  }
  if (auto name = q->Unknown(known)) {
    PlainError(res, http::status::bad_request, fmt::format(text::kUnknownQueryParameter, *name));
    return false;
  }
  // From here on the caller may dereference q without a check of its own.
  return true;
}

// The worker has no room for the request, and nothing rendered to show instead.
void PreviewBusy(Response& res) {
  PlainError(res, http::status::service_unavailable, text::kPreviewBusy);
  res.set(http::field::retry_after, "1");
}

// RFC 3339 in UTC, to the millisecond: "2026-01-31T09:05:07.042Z".
std::string Rfc3339(std::chrono::system_clock::time_point t) {
  // Floor rather than truncation, so that times before 1970 round to the earlier millisecond as
  // well.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Integer division truncates toward zero, so a negative remainder takes one second more off. For
  // ms = -1 this gives second -1 and, in the next line, (-1 + 1000) % 1000 = 999: 23:59:59.999 on
  // the day before the epoch.
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0));
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", fmt::gmtime(seconds), (ms % 1000 + 1000) % 1000);
}

}  // namespace

// Writes the features in catalogue order. It fails as a whole when a bound cannot be written as a
// number, and the partial text is dropped with the writer.
base::Result<std::string> MarshalFeatures(const types::FeatureCatalogue& features) {
  types::JsonWriter w;
  w.BeginObject();
  w.Key("features");
  w.BeginArray();
  for (const types::FeatureDescription& f : features) {
    w.BeginObject();
    w.Key("name");
    w.String(f.name);
    w.Key("kind");
    w.String(f.kind);
    w.Key("type");
    w.String(f.type);
    w.Key("unit");
    w.String(f.unit);
    // Pointers to the optionals, so the loop handles both bounds without copying them: *bound is
    // the optional, **bound its number.
    for (auto [key, bound] : {std::pair{"min", &f.min}, std::pair{"max", &f.max}}) {
      w.Key(key);
      if (!*bound) {
        w.Null();
      } else if (auto ok = w.Double(**bound); !ok) {
        return base::Fail(ok.error());
      }
    }
    // An object keyed by value, with the meaning as its text; it is written as {} for a feature
    // without listed values.
    w.Key("values");
    w.BeginObject();
    for (const auto& [value, meaning] : f.values) {
      w.Key(value);
      w.String(meaning);
    }
    w.EndObject();
    w.Key("description");
    w.String(f.description);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take() + "\n";
}

// Keeps a reference to telemetry but its own copies of build and features. Those two are const, so
// concurrent handlers can read them without a lock.
MonitorEndpoints::MonitorEndpoints(monitor::Telemetry& telemetry, monitor::Telemetry::Build build,
                                   types::FeatureCatalogue features)
    : telemetry_(telemetry), build_(std::move(build)), features_(std::move(features)) {}

void MonitorEndpoints::MetricsHandler(Response& res, const Request&) {
  Live(res, monitor::PrometheusText::kContentType, telemetry_.Metrics(build_));
}

// Checks the parameters before it looks for a frame, so a malformed request gets 400 even while
// there is none. Then come 404 without a frame, 500 when rendering fails and 503 when the renderer
// returns no image by the deadline.
void MonitorEndpoints::PreviewHandler(Response& res, const Request& req) {
  auto query = Query::Parse(req.target());
  // On false the refusal is already in res, and writing more would spoil it.
  if (!OnlyParams(res, query, {"size", "min", "max", "format"})) return;
  monitor::PreviewView view;
  if (auto format = query->Get("format")) {
    if (*format == "raw") view.format = monitor::PreviewFormat::Raw;
    else if (*format != "png") return PlainError(res, http::status::bad_request, text::kUnknownPreviewFormat);
  }
  int64_t size = kDefaultSize;
  if (auto v = query->Get("size")) {
    auto n = IntegerParam("size", *v, kMinSize, kMaxSize);
    if (!n) return PlainError(res, http::status::bad_request, n.error().Message());
    size = *n;
  }
  std::optional<int64_t> low, high;
  // Both levels share one parse. The limit of 65535 is what makes the later casts to uint16_t
  // lossless.
  for (auto [name, out] : {std::pair{"min", &low}, std::pair{"max", &high}}) {
    if (auto v = query->Get(name)) {
      auto n = IntegerParam(name, *v, 0, 65535);
      if (!n) return PlainError(res, http::status::bad_request, n.error().Message());
      *out = *n;
    }
  }
  // One level alone is refused. After this check, testing low is enough to know that both are
  // there.
  if (low.has_value() != high.has_value())
    return PlainError(res, http::status::bad_request, text::kLevelsTogether);
  // Equal levels are refused too: min=100&max=100 would leave a stretch of zero width.
  if (low && *low >= *high) return PlainError(res, http::status::bad_request, text::kMinBelowMax);
  if (low && view.format == monitor::PreviewFormat::Raw)
    return PlainError(res, http::status::bad_request, text::kLevelsOfPngOnly);

  auto frame = telemetry_.preview.Latest(Clock::now());
  if (!frame) return PlainError(res, http::status::not_found, text::kNoFrameYet);
  view.size = static_cast<uint32_t>(size);
  if (low) {
    view.low = static_cast<uint16_t>(*low);
    view.high = static_cast<uint16_t>(*high);
  }
  // The frame can be moved away because the headers below describe the image's own frame, which
  // may be an earlier one when the renderer falls back to its last image of this view.
  auto image = renderer_.Image(std::move(frame), view, Clock::now() + kPreviewWait);
  // Two separate checks: the result may hold an error, and a successful result may still hold a
  // null image, which means busy.
  if (!image) return PlainError(res, http::status::internal_server_error, image.error().Message());
  if (!*image) return PreviewBusy(res);
  // Refers into image, which lives until the handler returns; the body below is a copy of the
  // bytes.
  const monitor::PreviewImage& shown = **image;
  if (view.format == monitor::PreviewFormat::Raw) {
    Live(res, "application/octet-stream", shown.bytes);
    res.set("X-Frame-Number", std::to_string(shown.frame.frameNumber));
    res.set("X-Camera-Index", std::to_string(shown.frame.cameraIndex));
    res.set("X-Width", std::to_string(shown.width));
    res.set("X-Height", std::to_string(shown.height));
    // Lets a client decode the body, which is bare pixel data without any header of its own.
    res.set("X-Dtype", shown.pixelBytes == 1 ? "uint8" : "uint16");
    res.set("X-Binning", std::to_string(shown.binning));
    return;
  }
  Live(res, "image/png", shown.bytes);
  res.set("X-Frame-Number", std::to_string(shown.frame.frameNumber));
  res.set("X-Camera-Index", std::to_string(shown.frame.cameraIndex));
  // The levels come from the image and not from the request, so a client that sent no min and max
  // learns which ones were used.
  res.set("X-Preview-Min", std::to_string(shown.low));
  res.set("X-Preview-Max", std::to_string(shown.high));
  res.set("X-Preview-Binning", std::to_string(shown.binning));
}

// Takes no parameters. The frame is passed to the renderer by copy here, not moved, because its
// statistics and size are read afterwards.
void MonitorEndpoints::PreviewStatsHandler(Response& res, const Request& req) {
  auto query = Query::Parse(req.target());
  if (!OnlyParams(res, query, {})) return;
  auto frame = telemetry_.preview.Latest(Clock::now());
  if (!frame) return PlainError(res, http::status::not_found, text::kNoFrameYet);
  // Computed once per frame, at low priority.
  if (!renderer_.Figures(frame, Clock::now() + kPreviewWait)) return PreviewBusy(res);
  // Read after Figures has reported success; when it does not, the handler has already answered
  // 503.
  const monitor::FrameStats& stats = frame->Stats();
  // Read once, so that saturation_level and the saturated count in the answer refer to the same
  // level even if the setting changes meanwhile.
  const uint16_t saturation = telemetry_.SaturationLevel();
  const monitor::FrameStats::Histogram hist = stats.Coarse();

  types::JsonWriter w;
  w.BeginObject();
  w.Key("frame_number");
  w.Int(frame->Info().frameNumber);
  w.Key("camera_index");
  w.Uint(frame->Info().cameraIndex);
  w.Key("timestamp");
  w.Int(frame->Info().timestampUs);
  w.Key("width");
  w.Uint(frame->Width());
  w.Key("height");
  w.Uint(frame->Height());
  w.Key("min");
  w.Uint(stats.Min());
  w.Key("max");
  w.Uint(stats.Max());
  w.Key("mean");
  // The JSON is still in w and res untouched, so answering with an error here is still possible.
  if (auto ok = w.Double(stats.Mean()); !ok)
    return PlainError(res, http::status::internal_server_error, ok.error().Message());
  w.Key("low");
  w.Uint(stats.Percentile(kLowPercentile));
  w.Key("high");
  w.Uint(stats.Percentile(kHighPercentile));
  w.Key("saturation_level");
  w.Uint(saturation);
  w.Key("saturated");
  w.Uint(stats.AtOrAbove(saturation));
  w.Key("histogram");
  w.BeginObject();
  w.Key("first");
  w.Uint(hist.first);
  w.Key("bin_width");
  w.Uint(hist.binWidth);
  w.Key("counts");
  w.BeginArray();
  for (uint64_t c : hist.counts) w.Uint(c);
  w.EndArray();
  w.EndObject();
  w.EndObject();
  Live(res, "application/json", w.Take() + "\n");
}

// Lists the recorded runs. A run without an end time has a null end_time, and error is null unless
// the outcome is Failed, so clients find the same keys in each entry.
void MonitorEndpoints::AcquisitionsHandler(Response& res, const Request& req) {
  auto query = Query::Parse(req.target());
  if (!OnlyParams(res, query, {})) return;
  types::JsonWriter w;
  w.BeginObject();
  w.Key("acquisitions");
  w.BeginArray();
  for (const monitor::RunHistory::Run& run : telemetry_.history.Newest()) {
    w.BeginObject();
    w.Key("number");
    w.Int(run.number);
    w.Key("start_time");
    w.String(Rfc3339(run.start));
    w.Key("end_time");
    if (run.end) w.String(Rfc3339(*run.end));
    else w.Null();
    w.Key("trigger_mode");
    w.String(run.settings.triggerMode);
    w.Key("lz4_compression");
    w.Bool(run.settings.lz4Compression);
    w.Key("frame_count");
    w.Int(run.settings.frameCount);
    w.Key("frames_sent");
    w.Uint(run.framesSent);
    w.Key("camera_frames_lost");
    w.Uint(run.cameraFramesLost);
    w.Key("outcome");
    w.String(monitor::RunHistory::Word(run.outcome));
    w.Key("error");
    if (run.outcome == monitor::RunHistory::Outcome::Failed) w.String(run.error);
    else w.Null();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  Live(res, "application/json", w.Take() + "\n");
}

// The policy headers go on the HTML document alone, since they govern what that page may load and
// who may frame it. X-Frame-Options repeats the framing ban for browsers that ignore
// frame-ancestors.
void MonitorEndpoints::PageHandler(Response& res, const Request&) {
  Static(res, "text/html; charset=utf-8", assets::kIndexHtml);
  res.set("Content-Security-Policy", kPagePolicy);
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "no-referrer");
}

void MonitorEndpoints::ScriptHandler(Response& res, const Request&) {
  Static(res, "text/javascript; charset=utf-8", assets::kAppJs);
}

void MonitorEndpoints::StyleHandler(Response& res, const Request&) {
  Static(res, "text/css; charset=utf-8", assets::kAppCss);
}

void MonitorEndpoints::OpenApiHandler(Response& res, const Request&) {
  Static(res, "application/json", assets::kOpenApiJson);
}

// Builds the JSON anew for each request. It uses Body and sets no-cache itself, which moves the
// text into the response where Static would copy it.
void MonitorEndpoints::FeaturesHandler(Response& res, const Request& req) {
  auto query = Query::Parse(req.target());
  if (!OnlyParams(res, query, {})) return;
  auto json = MarshalFeatures(features_);
  if (!json) return PlainError(res, http::status::internal_server_error, json.error().Message());
  Body(res, "application/json", std::move(*json));
  res.set(http::field::cache_control, "no-cache");
}

}  // namespace httpserver
