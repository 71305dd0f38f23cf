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

 private:
  FrameSource();
  static constexpr size_t kSpareRows = 64;
  std::vector<uint16_t> pool_;  // kWidth x (kHeight + kSpareRows)
};

}  // namespace tucamsim
