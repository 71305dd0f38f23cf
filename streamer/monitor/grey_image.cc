#include "streamer/monitor/grey_image.h"

#include <algorithm>

namespace monitor {

uint32_t BinningFor(uint32_t w, uint32_t h, uint32_t maxSide) {
  const uint32_t longer = std::max(w, h);
  return std::max<uint32_t>(1, (longer + maxSide - 1) / maxSide);
}

GreyImage Render(const PreviewFrame& frame, uint32_t factor, uint16_t low, uint16_t high) {
  GreyImage out;
  out.binning = std::max<uint32_t>(1, factor);
  const uint32_t f = out.binning;
  out.width = frame.Width() / f;
  out.height = frame.Height() / f;
  out.pixels.resize(size_t{out.width} * out.height);

  // Level of a block sum, in 1/255 steps: (sum / f^2 - low) * 255 / (high - low).
  const double blockPixels = double(f) * f;
  const double range = (double(high) - double(low)) * blockPixels;
  const double offset = double(low) * blockPixels;
  std::vector<uint64_t> sums(out.width);
  const uint16_t* src = frame.Pixels().data();
  for (uint32_t y = 0; y < out.height; ++y) {
    std::fill(sums.begin(), sums.end(), 0);
    for (uint32_t dy = 0; dy < f; ++dy) {
      const uint16_t* row = src + size_t{y * f + dy} * frame.Width();
      for (uint32_t x = 0; x < out.width; ++x) {
        uint64_t s = 0;
        for (uint32_t dx = 0; dx < f; ++dx) s += row[x * f + dx];
        sums[x] += s;
      }
    }
    uint8_t* dst = out.pixels.data() + size_t{y} * out.width;
    for (uint32_t x = 0; x < out.width; ++x) {
      const double level = (double(sums[x]) - offset) * 255.0 / range;
      dst[x] = static_cast<uint8_t>(std::clamp(level + 0.5, 0.0, 255.0));
    }
  }
  return out;
}

}  // namespace monitor
