#include "streamer/monitor/raw_image.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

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
  // Block rows summed down their columns first (contiguous), then across
  // each block's f columns, as the grey image does. A column sum of f rows
  // of 16-bit values fits 32 bits for any f a frame's height allows.
  const size_t used = size_t{out.width} * f;
  std::vector<uint32_t> columns(used);
  std::vector<uint16_t> row16(out.width);
  const uint16_t* src = frame.Pixels().data();
  for (uint32_t y = 0; y < out.height; ++y) {
    std::fill(columns.begin(), columns.end(), 0);
    for (uint32_t dy = 0; dy < f; ++dy) {
      const uint16_t* row = src + size_t{y * f + dy} * frame.Width();
      for (size_t x = 0; x < used; ++x) columns[x] += row[x];
    }
    for (uint32_t x = 0; x < out.width; ++x) {
      uint64_t sum = 0;
      for (uint32_t dx = 0; dx < f; ++dx) sum += columns[size_t{x} * f + dx];
      row16[x] = static_cast<uint16_t>((sum + blockPixels / 2) / blockPixels);
    }
    char* dst = out.bytes.data() + size_t{y} * out.width * out.pixelBytes;
    if (out.pixelBytes == 2) {
      std::memcpy(dst, row16.data(), row16.size() * 2);
    } else {
      // 8-bit frames are kept widened: their means fit a byte again.
      std::transform(row16.begin(), row16.end(), dst, [](uint16_t v) { return static_cast<char>(v); });
    }
  }
  return out;
}

}  // namespace monitor
