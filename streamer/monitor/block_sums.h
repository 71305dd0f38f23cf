#pragma once
// BlockSums: the sums of a frame's whole f × f blocks, one output row at a
// time, for the grey image and the raw live image alike. Each block row is
// summed down its columns first (contiguous, so the compiler vectorises it),
// then across each block's f columns. A column sum of f rows of 16-bit values
// fits 32 bits for any f a frame's height allows.
//
// Called on the preview worker; no state of its own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "streamer/monitor/preview_frame.h"

namespace monitor {

// For each y below height (= frame height / f), calls row(y, sum) where
// sum(x) is the block sum at column x below width (= frame width / f).
template <typename Row>
void BlockSums(const PreviewFrame& frame, uint32_t f, uint32_t width, uint32_t height, Row&& row) {
  const size_t used = size_t{width} * f;  // the columns that fall in a whole block
  std::vector<uint32_t> columns(used);
  const uint16_t* src = frame.Pixels().data();
  for (uint32_t y = 0; y < height; ++y) {
    std::fill(columns.begin(), columns.end(), 0);
    for (uint32_t dy = 0; dy < f; ++dy) {
      const uint16_t* line = src + size_t{y * f + dy} * frame.Width();
      for (size_t x = 0; x < used; ++x) columns[x] += line[x];
    }
    row(y, [&](uint32_t x) {
      uint64_t sum = 0;
      for (uint32_t dx = 0; dx < f; ++dx) sum += columns[size_t{x} * f + dx];
      return sum;
    });
  }
}

}  // namespace monitor
