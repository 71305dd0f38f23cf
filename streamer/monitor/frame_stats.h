#pragma once
// FrameStats: the figures of one 16-bit frame that the preview routes show:
// extremes, mean, the full 65536-bin histogram (from which percentiles,
// saturation and the coarse histogram follow cheaply), computed in one pass.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace monitor {

class FrameStats {
 public:
  // One pass over the pixels; at least one pixel.
  explicit FrameStats(std::span<const uint16_t> pixels);

  uint64_t Count() const { return count_; }
  uint16_t Min() const { return min_; }
  uint16_t Max() const { return max_; }
  double Mean() const { return count_ ? static_cast<double>(sum_) / static_cast<double>(count_) : 0; }
  // Pixels at or above level.
  uint64_t AtOrAbove(uint16_t level) const;
  // The smallest value v with at least fraction p of the pixels at or below
  // it; p in [0, 1].
  uint16_t Percentile(double p) const;

  // 256 equal bins from Min to Max (bins at least 1 wide): pixel v falls in
  // bin (v - Min) / BinWidth.
  struct Histogram {
    uint16_t first = 0;
    uint32_t binWidth = 1;
    std::array<uint64_t, 256> counts{};
  };
  Histogram Coarse() const;

 private:
  uint64_t count_ = 0;
  uint64_t sum_ = 0;
  uint16_t min_ = 0;
  uint16_t max_ = 0;
  std::unique_ptr<std::array<uint64_t, 65536>> hist_;
};

}  // namespace monitor
