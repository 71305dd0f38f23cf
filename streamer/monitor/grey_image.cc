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
  // Each block row is summed down its columns first (contiguous, so the
  // compiler vectorises it), then across each block's f columns. A column
  // sum of f rows fits 32 bits for any f a frame's height allows.
  const size_t used = size_t{out.width} * f;  // the columns that fall in a whole block
  std::vector<uint32_t> columns(used);
  const uint16_t* src = frame.Pixels().data();
  for (uint32_t y = 0; y < out.height; ++y) {
    std::fill(columns.begin(), columns.end(), 0);
    for (uint32_t dy = 0; dy < f; ++dy) {
      const uint16_t* row = src + size_t{y * f + dy} * frame.Width();
      for (size_t x = 0; x < used; ++x) columns[x] += row[x];
    }
    uint8_t* dst = out.pixels.data() + size_t{y} * out.width;
    for (uint32_t x = 0; x < out.width; ++x) {
      uint64_t sum = 0;
      for (uint32_t dx = 0; dx < f; ++dx) sum += columns[size_t{x} * f + dx];
      const double level = (double(sum) - offset) * 255.0 / range;
      dst[x] = static_cast<uint8_t>(std::clamp(level + 0.5, 0.0, 255.0));
    }
  }
  return out;
}

}  // namespace monitor
