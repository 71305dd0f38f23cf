/*
 * Shrinks a frame by averaging square blocks of its pixels. BlockSums hands the callback the sums
 * of one output row at a time; the means are rounded in 16 bits, then stored at the frame's own
 * pixel width.
 */
#include "streamer/monitor/raw_image.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "streamer/monitor/block_sums.h"

namespace monitor {

static_assert(std::endian::native == std::endian::little, "raw images are written little-endian");

RawImage BinRaw(const PreviewFrame& frame, uint32_t factor) {
  RawImage out;
  out.binning = std::max<uint32_t>(1, factor);
  out.pixelBytes = frame.PixelBytes();
  const uint32_t f = out.binning;
  out.width = frame.Width() / f;
  out.height = frame.Height() / f;
  out.bytes.resize(size_t{out.width} * out.height * out.pixelBytes);
  if (out.bytes.empty()) return out;  // not one whole block

  const uint64_t blockPixels = uint64_t{f} * f;
  std::vector<uint16_t> row16(out.width);
  BlockSums(frame, f, out.width, out.height, [&](uint32_t y, auto sum) {
    for (uint32_t x = 0; x < out.width; ++x) {
      // Adding half a block before the division rounds to nearest: with factor 2, a sum of 10
      // gives (10 + 2) / 4 = 3 and a sum of 9 gives 2.
      row16[x] = static_cast<uint16_t>((sum(x) + blockPixels / 2) / blockPixels);
    }
    char* dst = out.bytes.data() + size_t{y} * out.width * out.pixelBytes;
    if (out.pixelBytes == 2) {
      std::memcpy(dst, row16.data(), row16.size() * 2);
    } else {
      // 8-bit frames are kept widened: their means fit a byte again.
      std::transform(row16.begin(), row16.end(), dst, [](uint16_t v) { return static_cast<char>(v); });
    }
  });
  return out;
}

}  // namespace monitor
