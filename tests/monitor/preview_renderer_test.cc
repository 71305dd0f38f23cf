// The preview's bounded work: however many ask for the same frame and view,
// it is rendered once; a caller out of time gets the last image of its view.
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "streamer/monitor/preview_renderer.h"

namespace monitor {
namespace {

using Clock = PreviewRenderer::Clock;

std::shared_ptr<const PreviewFrame> Frame(int64_t number, uint32_t side = 256) {
  Pixels pixels(static_cast<size_t>(side) * side);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint16_t>(i * 7 + number);
  return std::make_shared<const PreviewFrame>(FrameInfo{number, 100u + static_cast<uint32_t>(number), 0},
                                              side, side, std::move(pixels));
}

TEST(PreviewRendererTest, ManyRequestsForOneFrameAndViewShareOneRender) {
  PreviewRenderer renderer;
  const auto frame = Frame(1);
  PreviewView view;
  view.size = 64;
  std::vector<std::shared_ptr<const PreviewImage>> got(32);
  {
    std::vector<std::jthread> callers;
    for (auto& out : got)
      callers.emplace_back([&] {
        auto image = renderer.Image(frame, view, Clock::now() + std::chrono::seconds(30));
        ASSERT_TRUE(image);
        out = *image;
      });
  }
  ASSERT_NE(got[0], nullptr);
  for (const auto& image : got) EXPECT_EQ(image, got[0]) << "one render, one image";
  EXPECT_EQ(got[0]->frame, frame->Info());
  EXPECT_EQ(got[0]->binning, 4u);
  EXPECT_EQ(got[0]->bytes.substr(1, 3), "PNG");
}

TEST(PreviewRendererTest, OutOfTimeTheLastImageOfTheSameViewOrNothing) {
  PreviewRenderer renderer;
  PreviewView small, levels;
  small.size = 64;
  levels.size = 64;
  levels.low = 0;
  levels.high = 1000;
  const auto first = renderer.Image(Frame(1), small, Clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(first && *first);

  const auto past = Clock::now() - std::chrono::seconds(1);  // no time to wait at all
  const auto large = Frame(2, 2048);
  auto again = renderer.Image(large, small, past);
  ASSERT_TRUE(again);
  ASSERT_NE(*again, nullptr);
  // Either the render won the race, or the caller got the earlier image.
  EXPECT_TRUE((*again)->frame == large->Info() || *again == *first);
  auto other = renderer.Image(Frame(3, 2048), levels, past);
  ASSERT_TRUE(other);
  if (*other) {
    EXPECT_EQ((*other)->view, levels) << "never an image of another view";
  }
}

TEST(PreviewRendererTest, RawAndPngOfOneFrameAreTwoViews) {
  PreviewRenderer renderer;
  const auto frame = Frame(1);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  PreviewView png, raw;
  png.size = raw.size = 64;
  raw.format = PreviewFormat::Raw;
  auto grey = renderer.Image(frame, png, deadline);
  auto values = renderer.Image(frame, raw, deadline);
  ASSERT_TRUE(grey && *grey && values && *values);
  EXPECT_EQ((*grey)->bytes.substr(1, 3), "PNG");
  EXPECT_EQ((*values)->view, raw);
  EXPECT_EQ(((*values)->width), 64u);
  EXPECT_EQ(((*values)->height), 64u);
  EXPECT_EQ((*values)->pixelBytes, 2u);
  EXPECT_EQ((*values)->bytes.size(), 64u * 64 * 2);
  // Out of time, each format falls back on its own kind only.
  const auto past = Clock::now() - std::chrono::seconds(1);
  auto again = renderer.Image(Frame(2, 2048), raw, past);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->view, raw);
}

}  // namespace
}  // namespace monitor
