// The preview chain: frame figures, binning and stretch, PNG, and the store
// that decides when the frame path copies a frame.
#include <png.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "streamer/monitor/frame_stats.h"
#include "streamer/monitor/grey_image.h"
#include "streamer/monitor/png_encoder.h"
#include "streamer/monitor/preview_store.h"
#include "streamer/monitor/raw_image.h"

namespace monitor {
namespace {

TEST(FrameStatsTest, FiguresOfAKnownFrame) {
  // 1000 pixels: 0..998 once each, and one saturated pixel.
  std::vector<uint16_t> px(1000);
  std::iota(px.begin(), px.end() - 1, uint16_t{0});
  px.back() = 4095;
  FrameStats s(px);
  EXPECT_EQ(s.Min(), 0);
  EXPECT_EQ(s.Max(), 4095);
  EXPECT_DOUBLE_EQ(s.Mean(), (998.0 * 999 / 2 + 4095) / 1000);
  EXPECT_EQ(s.AtOrAbove(4095), 1u);
  EXPECT_EQ(s.AtOrAbove(998), 2u);
  EXPECT_EQ(s.AtOrAbove(65535), 0u);
  EXPECT_EQ(s.Percentile(0.001), 0);    // 1 pixel of 1000
  EXPECT_EQ(s.Percentile(0.5), 499);    // 500 pixels at or below
  EXPECT_EQ(s.Percentile(0.999), 998);  // 999 pixels at or below
  EXPECT_EQ(s.Percentile(1.0), 4095);

  FrameStats::Histogram h = s.Coarse();
  EXPECT_EQ(h.first, 0);
  EXPECT_EQ(h.binWidth, 16u);  // 4096 values over 256 bins
  EXPECT_EQ(h.counts[0], 16u);
  EXPECT_EQ(h.counts[62], 7u);  // 992..998
  EXPECT_EQ(h.counts[255], 1u);
  EXPECT_EQ(std::accumulate(h.counts.begin(), h.counts.end(), uint64_t{0}), 1000u);
}

TEST(FrameStatsTest, FlatFrameHasOneWideBins) {
  std::vector<uint16_t> px(64, 100);
  FrameStats s(px);
  FrameStats::Histogram h = s.Coarse();
  EXPECT_EQ(h.first, 100);
  EXPECT_EQ(h.binWidth, 1u);
  EXPECT_EQ(h.counts[0], 64u);
  EXPECT_EQ(s.Percentile(0.001), 100);
  EXPECT_EQ(s.Percentile(0.999), 100);
}

TEST(GreyImageTest, BinningBringsTheLongerSideWithinTheSize) {
  struct Case {
    uint32_t w, h, size, factor;
  };
  for (const Case& c : std::vector<Case>{{2048, 2048, 2048, 1}, {2048, 2048, 1024, 2},
                                         {2048, 2048, 1000, 3}, {2048, 2048, 64, 32},
                                         {2048, 1024, 1024, 2}, {100, 300, 64, 5}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " size " << c.size);
    EXPECT_EQ(BinningFor(c.w, c.h, c.size), c.factor);
    EXPECT_LE(std::max(c.w, c.h) / c.factor, c.size);
  }
}

PreviewFrame Frame(uint32_t w, uint32_t h, Pixels px) {
  return PreviewFrame({1, 0, 0}, w, h, std::move(px));
}

TEST(GreyImageTest, AveragesBlocksAndStretchesBetweenLevels) {
  // 5 x 4 frame, factor 2: the fifth column is dropped.
  const PreviewFrame f = Frame(5, 4, {100, 100, 200, 200, 9,   //
                                      100, 100, 200, 200, 9,   //
                                      300, 300, 0, 1000, 9,    //
                                      300, 300, 0, 1000, 9});
  GreyImage g = Render(f, 2, 100, 300);
  ASSERT_EQ(g.width, 2u);
  ASSERT_EQ(g.height, 2u);
  EXPECT_EQ(g.binning, 2u);
  // 100 -> 0, 200 -> 127.5 rounds to 128, 300 -> 255, 500 (above max) -> 255.
  EXPECT_EQ(g.pixels, (std::vector<uint8_t>{0, 128, 255, 255}));
  GreyImage below = Render(f, 1, 250, 260);
  EXPECT_EQ(below.pixels[0], 0);  // under min clamps to black
}

TEST(RawImageTest, MeansOfBlocksInTheFramesOwnType) {
  // 5 x 4, factor 2: the fifth column is dropped; means round halves up.
  const Pixels px{100, 101, 200, 200, 9,  //
                  100, 101, 200, 201, 9,  //
                  0, 65535, 0, 1, 9,      //
                  65535, 65535, 0, 0, 9};
  struct Case {
    uint32_t factor, pixelBytes;
    std::vector<uint16_t> want;  // row-major
  };
  const Case cases[] = {
      {2, 2, {101, 200, 49151, 0}},  // 100.5 -> 101, 200.25 -> 200, 49151.25, 0.25
      {1, 2, {100, 101, 200, 200, 9, 100, 101, 200, 201, 9, 0, 65535, 0, 1, 9, 65535, 65535, 0, 0, 9}},
      {4, 2, {12363}},  // 197809 / 16
      {5, 2, {}},       // more than the frame is high: no whole block
      {6, 2, {}},       // more than either side
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.factor);
    const RawImage raw = BinRaw(Frame(5, 4, px), c.factor);
    EXPECT_EQ(raw.binning, c.factor);
    EXPECT_EQ(raw.pixelBytes, 2u);
    EXPECT_EQ(size_t{raw.width} * raw.height, c.want.size());
    std::vector<uint16_t> got(raw.bytes.size() / 2);
    if (!got.empty()) std::memcpy(got.data(), raw.bytes.data(), raw.bytes.size());  // little-endian host
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(BinRaw(Frame(5, 4, px), 2).width, 2u);

  // An 8-bit frame stays one byte a pixel.
  const RawImage bytes = BinRaw(PreviewFrame({1, 0, 0}, 2, 2, Pixels{255, 254, 0, 0}, 1), 1);
  EXPECT_EQ(bytes.pixelBytes, 1u);
  EXPECT_EQ(bytes.bytes, std::string("\xff\xfe\x00\x00", 4));
  EXPECT_EQ(BinRaw(PreviewFrame({1, 0, 0}, 2, 2, Pixels{255, 254, 0, 0}, 1), 2).bytes, "\x7f");
}

std::vector<uint8_t> DecodeGreyPng(const std::string& file, uint32_t* w, uint32_t* h) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&img, file.data(), file.size())) << img.message;
  EXPECT_EQ(img.format & PNG_FORMAT_FLAG_COLOR, 0u);
  img.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> out(PNG_IMAGE_SIZE(img));
  EXPECT_TRUE(png_image_finish_read(&img, nullptr, out.data(), 0, nullptr)) << img.message;
  *w = img.width;
  *h = img.height;
  return out;
}

TEST(PngEncoderTest, GreyImageSurvivesTheRoundTrip) {
  GreyImage g{3, 2, 1, {0, 17, 255, 128, 64, 1}};
  auto png = EncodePng(g);
  ASSERT_TRUE(png) << png.error().Message();
  EXPECT_EQ(png->substr(1, 3), "PNG");
  uint32_t w = 0, h = 0;
  EXPECT_EQ(DecodeGreyPng(*png, &w, &h), g.pixels);
  EXPECT_EQ(w, 3u);
  EXPECT_EQ(h, 2u);

  EXPECT_FALSE(EncodePng(GreyImage{0, 0, 1, {}}));
  EXPECT_FALSE(EncodePng(GreyImage{4, 4, 1, {1, 2}}));  // pixels missing
}

std::vector<std::byte> Raw(const std::vector<uint16_t>& px) {
  std::vector<std::byte> raw(px.size() * 2);
  std::memcpy(raw.data(), px.data(), raw.size());
  return raw;
}

TEST(PreviewStoreTest, CopiesWhileSomeoneWatchesAtMostTenTimesASecond) {
  using namespace std::chrono_literals;
  PreviewStore store;
  const auto t0 = PreviewStore::Clock::time_point{} + 1h;
  EXPECT_FALSE(store.Wanted(t0));       // nobody asked
  EXPECT_TRUE(store.Wanted(t0, true));  // an acquisition's first frame always
  EXPECT_EQ(store.Latest(t0), nullptr);

  EXPECT_TRUE(store.Wanted(t0 + 1ms));
  const std::vector<std::byte> raw = Raw({1, 2, 3, 4});
  store.Capture({7, 42, 123}, 2, 2, 2, raw, t0 + 1ms);
  EXPECT_FALSE(store.Wanted(t0 + 50ms));  // too soon after the copy
  // Nobody asked since the copy, but the viewer still watches: the next
  // frame is copied, so that the next request finds it and not this one.
  EXPECT_TRUE(store.Wanted(t0 + 101ms));
  EXPECT_TRUE(store.Wanted(t0 + 5s));
  EXPECT_FALSE(store.Wanted(t0 + 5s + 1ms));  // nobody has watched for 5 s

  auto latest = store.Latest(t0 + 6s);
  ASSERT_NE(latest, nullptr);
  EXPECT_EQ(latest->Info().frameNumber, 7);
  EXPECT_EQ(latest->Info().cameraIndex, 42u);
  EXPECT_EQ(latest->Pixels(), (Pixels{1, 2, 3, 4}));
  EXPECT_TRUE(store.Wanted(t0 + 6s));
  EXPECT_FALSE(store.Wanted(t0 + 11s + 1ms));
}

TEST(PreviewStoreTest, PixelSizesAndFramesThatDoNotFit) {
  using namespace std::chrono_literals;
  PreviewStore store;
  const auto t = PreviewStore::Clock::time_point{} + 1h;
  const std::vector<std::byte> bytes{std::byte{0}, std::byte{7}, std::byte{200}, std::byte{255},
                                     std::byte{1}, std::byte{2}};
  store.Capture({1, 0, 0}, 3, 2, 1, bytes, t);  // 8-bit: widened, values kept
  EXPECT_EQ(store.Latest(t)->Pixels(), (Pixels{0, 7, 200, 255, 1, 2}));
  EXPECT_EQ(store.Latest(t)->Width(), 3u);
  EXPECT_EQ(store.Latest(t)->PixelBytes(), 1u);
  store.Capture({2, 0, 0}, 3, 1, 2, bytes, t);  // 16-bit: as they are
  EXPECT_EQ(store.Latest(t)->Pixels(), (Pixels{7 << 8, 0xFFC8, 0x0201}));
  EXPECT_EQ(store.Latest(t)->PixelBytes(), 2u);
  struct Case {
    uint32_t width, height, pixelBytes;
  };
  for (const Case& c : std::vector<Case>{{2, 2, 1}, {3, 2, 2}, {6, 1, 4}, {0, 6, 1}}) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " of " << c.pixelBytes);
    store.Capture({9, 0, 0}, c.width, c.height, c.pixelBytes, bytes, t);  // ignored
    EXPECT_EQ(store.Latest(t)->Info().frameNumber, 2);
  }
}

TEST(PreviewStoreTest, AFrameHeldByAReaderIsNeverOverwritten) {
  PreviewStore store;
  const auto t = PreviewStore::Clock::now();
  store.Capture({1, 0, 0}, 2, 1, 2, Raw({1, 1}), t);
  auto first = store.Latest(t);
  store.Capture({2, 0, 0}, 2, 1, 2, Raw({2, 2}), t);
  store.Capture({3, 0, 0}, 2, 1, 2, Raw({3, 3}), t);  // may reuse memory, but not first's
  store.Capture({4, 0, 0}, 2, 1, 2, Raw({4, 4}), t);
  EXPECT_EQ(first->Pixels(), (Pixels{1, 1}));
  EXPECT_EQ(store.Latest(t)->Pixels(), (Pixels{4, 4}));
}

TEST(PreviewStoreTest, CapturesUseTheReservedMemoryFirst) {
  // A capture into fresh memory would size it to the frame (capacity 4);
  // reserved memory is as large as reserved.
  PreviewStore store;
  const auto t = PreviewStore::Clock::now();
  store.Reserve(8);
  store.Reserve(16);  // too small ones are replaced
  store.Capture({1, 0, 0}, 2, 2, 2, Raw({1, 2, 3, 4}), t);
  auto first = store.Latest(t);
  store.Capture({2, 0, 0}, 2, 2, 2, Raw({5, 6, 7, 8}), t);
  auto second = store.Latest(t);
  store.Capture({3, 0, 0}, 2, 2, 2, Raw({9, 9, 9, 9}), t);  // first is held: no spare left
  EXPECT_EQ(first->Pixels().capacity(), 16U);
  EXPECT_EQ(second->Pixels().capacity(), 16U);
  EXPECT_EQ(store.Latest(t)->Pixels().capacity(), 4U);
  EXPECT_EQ(first->Pixels(), (Pixels{1, 2, 3, 4}));
  EXPECT_EQ(second->Pixels(), (Pixels{5, 6, 7, 8}));
}

TEST(PreviewStoreTest, ReserveCountsTheFramesTheStoreHolds) {
  // A second run's Reserve finds the first run's two frames and adds no
  // memory: a capture while readers hold both gets fresh memory (capacity 4).
  PreviewStore store;
  const auto t = PreviewStore::Clock::now();
  store.Reserve(16);
  store.Capture({1, 0, 0}, 2, 2, 2, Raw({1, 1, 1, 1}), t);
  store.Capture({2, 0, 0}, 2, 2, 2, Raw({2, 2, 2, 2}), t);
  store.Reserve(16);
  auto second = store.Latest(t);
  store.Capture({3, 0, 0}, 2, 2, 2, Raw({3, 3, 3, 3}), t);  // takes the first's memory
  auto third = store.Latest(t);
  store.Capture({4, 0, 0}, 2, 2, 2, Raw({4, 4, 4, 4}), t);  // second is held: nothing to reuse
  EXPECT_EQ(third->Pixels().capacity(), 16U);
  EXPECT_EQ(store.Latest(t)->Pixels().capacity(), 4U);
}

TEST(PreviewStoreTest, ReadersNeverSeeAFrameBeingRewritten) {
  // Every frame is filled with its own number; a reader that ever sees a
  // mixture saw memory reused under it.
  constexpr uint32_t kSide = 64;
  constexpr int kFrames = 300;
  PreviewStore store;
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto f = store.Latest(PreviewStore::Clock::now());
        if (!f) continue;
        const uint16_t want = static_cast<uint16_t>(f->Info().frameNumber);
        for (uint16_t v : f->Pixels()) mixed += v != want;
        if (f->Stats().Min() != want || f->Stats().Max() != want) ++mixed;
      }
    });
  }
  for (int n = 1; n <= kFrames; ++n) {
    const std::vector<std::byte> raw = Raw(std::vector<uint16_t>(kSide * kSide, static_cast<uint16_t>(n)));
    store.Capture({n, 0, 0}, kSide, kSide, 2, raw, PreviewStore::Clock::now());
  }
  done = true;
  readers.clear();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(store.Latest(PreviewStore::Clock::now())->Info().frameNumber, kFrames);
}

}  // namespace
}  // namespace monitor
