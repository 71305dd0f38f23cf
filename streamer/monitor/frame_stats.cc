/*
 * Counts the pixels once into a histogram with an entry for each 16-bit value, then derives the
 * figures from that alone.
 */
#include "streamer/monitor/frame_stats.h"

#include <algorithm>
#include <cmath>

namespace monitor {

FrameStats::FrameStats(std::span<const uint16_t> pixels)
    : count_(pixels.size()), hist_(std::make_unique<std::array<uint64_t, 65536>>()) {
  auto& h = *hist_;
  h.fill(0);
  for (uint16_t v : pixels) ++h[v];
  uint64_t sum = 0;
  for (size_t v = 0; v < h.size(); ++v) sum += h[v] * v;
  sum_ = sum;
  // Without pixels the scans below would find no filled entry and run past the array.
  if (count_ == 0) return;
  size_t lo = 0;
  while (h[lo] == 0) ++lo;
  size_t hi = h.size() - 1;
  while (h[hi] == 0) --hi;
  min_ = static_cast<uint16_t>(lo);
  max_ = static_cast<uint16_t>(hi);
}

uint64_t FrameStats::AtOrAbove(uint16_t level) const {
  uint64_t n = 0;
  // v is wider than 16 bits because a uint16_t could never exceed a max_ of 65535, and the loop
  // would not end.
  for (size_t v = std::max<size_t>(level, min_); v <= max_; ++v) n += (*hist_)[v];
  return n;
}

uint16_t FrameStats::Percentile(double p) const {
  if (count_ == 0) return 0;
  // The rank is rounded up: 0.5 of 5 pixels gives 2.5, so the third smallest. A rank of 0 is
  // raised to 1, which yields the minimum.
  const double want = std::ceil(std::clamp(p, 0.0, 1.0) * static_cast<double>(count_));
  const uint64_t target = std::max<uint64_t>(1, static_cast<uint64_t>(want));
  uint64_t seen = 0;
  for (size_t v = min_; v <= max_; ++v) {
    seen += (*hist_)[v];
    if (seen >= target) return static_cast<uint16_t>(v);
  }
  return max_;
}

FrameStats::Histogram FrameStats::Coarse() const {
  Histogram out;
  out.first = min_;
  const uint32_t span = static_cast<uint32_t>(max_ - min_) + 1;
  // Rounded up so that the index stays below 256: a span of 257 gives width 2, and its last value
  // falls into bin 128.
  out.binWidth = (span + 255) / 256;
  if (count_ == 0) return out;
  for (size_t v = min_; v <= max_; ++v) out.counts[(v - min_) / out.binWidth] += (*hist_)[v];
  return out;
}

}  // namespace monitor
