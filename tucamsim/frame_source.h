#pragma once
// FrameSource: images that look like sCMOS data (offset, shading, bright
// spots, column pattern, shot and read noise), made cheaply. One noisy
// image a little larger than a frame is computed once; frame k is a window
// of it at an offset drawn from k, so consecutive frames differ and making
// one costs a single copy. Immutable after construction: any thread.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tucamsim {

class FrameSource {
 public:
  static constexpr uint16_t kWidth = 2048;
  static constexpr uint16_t kHeight = 2048;
  static constexpr size_t kImageBytes = size_t{kWidth} * kHeight * 2;

  // The process-wide source, built on first use.
  static const FrameSource& Get();

  // Writes frame `index` (kImageBytes) to out; its first 8 bytes hold index
  // as a little-endian 64-bit integer.
  void Fill(uint64_t index, uint8_t* out) const;
  // The same frame as the camera delivers it binned (each pixel the mean of
  // binning x binning sensor pixels, kWidth / binning pixels a side) and in
  // bytesPerPixel bytes: 2 as they are, 1 the top 8 of 12 bits (clamped at
  // 255). Writes Bytes(binning, bytesPerPixel); the first 8 bytes hold index.
  void Fill(uint64_t index, uint8_t* out, uint32_t binning, uint32_t bytesPerPixel) const;
  static size_t Bytes(uint32_t binning, uint32_t bytesPerPixel) {
    return size_t{kWidth / binning} * (kHeight / binning) * bytesPerPixel;
  }

 private:
  FrameSource();
  static constexpr size_t kSpareRows = 64;
  std::vector<uint16_t> pool_;  // kWidth x (kHeight + kSpareRows)
};

}  // namespace tucamsim
