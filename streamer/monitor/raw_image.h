#pragma once
// BinRaw: a frame's pixel values, binned down by an integer factor, in the
// frame's own pixel type: the raw live image (GET /preview?format=raw).
#include <cstdint>
#include <string>

#include "streamer/monitor/preview_frame.h"

namespace monitor {

struct RawImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t binning = 1;     // frame pixels per image pixel, along each side
  uint32_t pixelBytes = 2;  // 1 (uint8) or 2 (uint16), as the frame's
  std::string bytes;        // row-major, little-endian, width * height * pixelBytes
};

// The mean of each factor x factor block, rounded to the nearest integer
// (halves up), in the frame's pixel type; a partial block at the right or
// bottom edge is dropped, as in the grey image. Factor 1 gives the frame's
// own values.
RawImage BinRaw(const PreviewFrame& frame, uint32_t factor);

}  // namespace monitor
