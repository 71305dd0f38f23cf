// The operator's routes that hand a client data to compute with: the raw
// live image and the feature catalogue, called as the router calls them.
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streamer/httpserver/monitor_endpoints.h"

namespace httpserver {
namespace {

// Calls the handler directly, with no socket or router between. 11 is HTTP/1.1, and the response
// starts out empty, so what the tests read from it was put there by the handler.
Response Get(MonitorEndpoints& routes, void (MonitorEndpoints::*handler)(Response&, const Request&),
             const std::string& target) {
  Request req{http::verb::get, target, 11};
  Response res;
  (routes.*handler)(res, req);
  return res;
}

// Runs the preview handler against a store the test fills itself. The routes are built from
// telemetry, so telemetry has to stay declared before them.
class RawPreviewTest : public ::testing::Test {
 protected:
  // A w x h frame of pixelBytes bytes a pixel, values i * step (mod the type).
  void Capture(uint32_t w, uint32_t h, uint32_t pixelBytes, uint32_t step) {
    // Widening w first makes the whole product size_t; in 32 bits a large frame could overflow.
    std::vector<std::byte> raw(size_t{w} * h * pixelBytes);
    for (size_t i = 0; i < size_t{w} * h; ++i) {
      // Copying pixelBytes bytes keeps the low ones, so an 8-bit pixel is the value mod 256.
      // pixelBytes may be 1 or 2 but no more, since v has only two bytes to read.
      const uint16_t v = static_cast<uint16_t>(i * step);
      std::memcpy(raw.data() + i * pixelBytes, &v, pixelBytes);  // little-endian host
    }
    // The 3 and the 7 come back as X-Frame-Number and X-Camera-Index.
    telemetry.preview.Capture({3, 7, 0}, w, h, pixelBytes, raw, monitor::PreviewStore::Clock::now());
  }

  monitor::Telemetry telemetry;
  MonitorEndpoints routes{telemetry, {"1.2.3", "abc"}};
};

TEST_F(RawPreviewTest, NoFrameYetThenTheBinnedValuesWithTheirShape) {
  Response none = Get(routes, &MonitorEndpoints::PreviewHandler, "/preview?format=raw");
  EXPECT_EQ(none.result_int(), 404);
  EXPECT_EQ(none.body(), "no frame yet\n");

  // 200 x 100 16-bit, at most 64 a side: binning 4, 50 x 25 values.
  Capture(200, 100, 2, 1);
  // Binning by 3 would still leave 66 columns, over the 64 allowed, while 4 gives 200 / 4 = 50 and
  // 100 / 4 = 25.
  Response res = Get(routes, &MonitorEndpoints::PreviewHandler, "/preview?format=raw&size=64");
  ASSERT_EQ(res.result_int(), 200) << res.body();
  EXPECT_EQ(res[http::field::content_type], "application/octet-stream");
  EXPECT_EQ(res[http::field::cache_control], "no-store");
  EXPECT_EQ(res["X-Frame-Number"], "3");
  EXPECT_EQ(res["X-Camera-Index"], "7");
  EXPECT_EQ(res["X-Width"], "50");
  EXPECT_EQ(res["X-Height"], "25");
  EXPECT_EQ(res["X-Dtype"], "uint16");
  EXPECT_EQ(res["X-Binning"], "4");
  // Two bytes a value, low byte first: 50 * 25 * 2 = 2500 bytes with no padding between rows.
  ASSERT_EQ(res.body().size(), 50u * 25 * 2);
  // The first block: rows 0..3, columns 0..3 of i = y * 200 + x; mean 301.5 -> 302.
  EXPECT_EQ(static_cast<uint8_t>(res.body()[0]) | static_cast<uint8_t>(res.body()[1]) << 8, 302);

  // 8-bit frames stay 8-bit.
  Capture(64, 32, 1, 3);
  Response bytes = Get(routes, &MonitorEndpoints::PreviewHandler, "/preview?format=raw");
  ASSERT_EQ(bytes.result_int(), 200);
  EXPECT_EQ(bytes["X-Dtype"], "uint8");
  EXPECT_EQ(bytes["X-Binning"], "1");
  ASSERT_EQ(bytes.body().size(), 64u * 32);
  // Pixel 100 was written as 300, whose low byte is 300 - 256 = 44. The cast is needed because
  // char may be signed.
  EXPECT_EQ(static_cast<uint8_t>(bytes.body()[100]), (100 * 3) % 256);

  // The PNG of the same frame is as it was.
  Response png = Get(routes, &MonitorEndpoints::PreviewHandler, "/preview?format=png");
  EXPECT_EQ(png[http::field::content_type], "image/png");
  EXPECT_EQ(png["X-Preview-Binning"], "1");
  EXPECT_EQ(png.count("X-Dtype"), 0u);
}

TEST_F(RawPreviewTest, RefusedQueries) {
  // With a frame in the store, a refusal can only come from the query and not from the "no frame
  // yet" answer.
  Capture(16, 16, 2, 1);
  // The format is matched by exact case, and an empty value is refused rather than taken as the
  // default. A repeated parameter is an error even when both values are valid, so neither silently
  // wins.
  const std::pair<std::string, std::string> cases[] = {
      {"/preview?format=raw&min=0&max=10", "min and max apply to the PNG preview only\n"},
      {"/preview?format=RAW", "format must be png or raw\n"},
      {"/preview?format=", "format must be png or raw\n"},
      {"/preview?format=raw&size=4096", "size must be an integer from 64 to 2048\n"},
      {"/preview?format=raw&format=png", "query parameter given twice: format\n"},
  };
  for (const auto& [target, body] : cases) {
    Response res = Get(routes, &MonitorEndpoints::PreviewHandler, target);
    EXPECT_EQ(res.result_int(), 400) << target;
    EXPECT_EQ(res.body(), body) << target;
  }
}

TEST(FeaturesTest, TheCatalogueInTheServicesJson) {
  types::FeatureCatalogue catalogue{
      {.name = "Gain", .kind = "property", .type = "number", .unit = "", .min = -0.5, .max = 3,
       .values = {{"2", "high"}, {"10", "<auto>"}}, .description = "Gain."},
      {.name = "Mode", .kind = "trigger_mode", .type = "string", .unit = "°C",
       .description = "Who \"triggers\"."},
  };
  // What clients can rely on: limits that were not set are written as null and not left out, an
  // empty values map is {}, and the keys of values come in text order, so "10" stands before "2"
  // although it was given second. Angle brackets are escaped, while the degree sign passes through
  // as it is.
  EXPECT_EQ(*MarshalFeatures(catalogue),
            R"({"features":[{"name":"Gain","kind":"property","type":"number","unit":"","min":-0.5,"max":3,)"
            R"("values":{"10":"\u003cauto\u003e","2":"high"},"description":"Gain."},)"
            R"({"name":"Mode","kind":"trigger_mode","type":"string","unit":"°C","min":null,"max":null,)"
            R"("values":{},"description":"Who \"triggers\"."}]})"
            "\n");
  // An empty catalogue is still a list, [] and not null, so a client can loop over it without a
  // special case.
  EXPECT_EQ(*MarshalFeatures({}), "{\"features\":[]}\n");

  monitor::Telemetry telemetry;
  MonitorEndpoints routes{telemetry, {"1.2.3", "abc"}, catalogue};
  Response res = Get(routes, &MonitorEndpoints::FeaturesHandler, "/features");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(res.body(), *MarshalFeatures(catalogue));
  // The route takes no such parameter and answers 400 instead of ignoring it.
  EXPECT_EQ(Get(routes, &MonitorEndpoints::FeaturesHandler, "/features?all=1").result_int(), 400);
}

}  // namespace
}  // namespace httpserver
