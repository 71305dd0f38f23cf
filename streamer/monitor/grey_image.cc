/*
 * Turns a frame into an 8-bit picture: Render levels the block sums that BlockSums hands it row by
 * row.
 */
#include "streamer/monitor/grey_image.h"

#include <algorithm>

#include "streamer/monitor/block_sums.h"

namespace monitor {

uint32_t BinningFor(uint32_t w, uint32_t h, uint32_t maxSide) {
  const uint32_t longer = std::max(w, h);
  // Rounds up: 2049 with maxSide 1024 gives 3072 / 1024 = 3.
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
  // The levels are scaled by f * f once instead of dividing each sum: with f 2, low 100 and high
  // 300, a sum of 800 gives 127.5, stored as 128.
  const double range = (double(high) - double(low)) * blockPixels;
  const double offset = double(low) * blockPixels;
  BlockSums(frame, f, out.width, out.height, [&](uint32_t y, auto sum) {
    uint8_t* dst = out.pixels.data() + size_t{y} * out.width;
    for (uint32_t x = 0; x < out.width; ++x) {
      const double level = (double(sum(x)) - offset) * 255.0 / range;
      dst[x] = static_cast<uint8_t>(std::clamp(level + 0.5, 0.0, 255.0));
    }
  });
  return out;
}

}  // namespace monitor
