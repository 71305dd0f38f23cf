#pragma once
// GreyImage: an 8-bit grey picture of a frame for the live preview, binned
// down by an integer factor and contrast-stretched between two levels.
#include <cstdint>
#include <vector>

#include "streamer/monitor/preview_frame.h"

namespace monitor {

struct GreyImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t binning = 1;        // frame pixels per image pixel, along each side
  std::vector<uint8_t> pixels;  // row-major, width * height
};

// The smallest integer factor that brings the longer side of a w x h frame
// to at most maxSide pixels (maxSide >= 1).
uint32_t BinningFor(uint32_t w, uint32_t h, uint32_t maxSide);

// Averages factor x factor blocks (a partial block at the right or bottom
// edge is dropped) and maps low to 0 and high to 255, linearly, clamping
// outside; low < high.
GreyImage Render(const PreviewFrame& frame, uint32_t factor, uint16_t low, uint16_t high);

}  // namespace monitor
