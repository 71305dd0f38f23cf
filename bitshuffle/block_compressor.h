#pragma once
// BlockCompressor: the bitshuffle library's blocked bitshuffle-LZ4 stream for
// one run of elements, written straight into the caller's memory. Each block
// is bit-transposed (bit_transpose.h) into a scratch block that stays in
// cache, and liblz4 compresses that straight to its place in the stream: no
// allocation, no copy of the compressed bytes, one pass per block. The
// stream is byte for byte the library's bshuf_compress_lz4 output (the tests
// compare every kernel and element size with the library), so the library's
// bshuf_decompress_lz4 and HDF5 filter read it.
//
// Also the stream's sizes: the default block size and the worst case, as
// the library computes them.
//
// Threads: one object per thread; it keeps its scratch memory and LZ4 state
// from call to call (grown once for a larger block, never shrunk).
#include <lz4.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "bitshuffle/bit_transpose.h"

namespace bitshuffle {

// The library's code for a block size that is not a multiple of 8.
inline constexpr int64_t kErrBlockSize = -81;
// Our code for a block larger than LZ4 compresses (about 2 GiB).
inline constexpr int64_t kErrBlockTooLarge = -1;

// The block size, in elements, that a block size of 0 stands for: 8 KiB of
// elements rounded down to a multiple of 8, at least 128 elements.
size_t DefaultBlockSize(size_t elemSize);

// The most bytes Compress writes for these sizes (blockSize 0: the
// default), or kErrBlockSize.
int64_t CompressBound(size_t elements, size_t elemSize, size_t blockSize);

class BlockCompressor {
 public:
  explicit BlockCompressor(Kernel kernel = Kernel::Auto);

  // What transposes 16-bit elements: "avx2" or "portable".
  const char* Kernel16() const;

  // Writes the stream of `elements` elements of elemSize bytes at in: whole
  // blocks of blockSize elements, then the last block (the rest rounded down
  // to a multiple of 8), then the elements beyond it unchanged. Since every
  // block is compressed on its own, runs that start at block boundaries of
  // one input join into that input's stream. out must hold
  // CompressBound(elements, elemSize, blockSize) bytes. blockSize is a
  // non-zero multiple of 8. Returns the bytes written, or kErrBlockTooLarge.
  int64_t Compress(const std::byte* in, size_t elements, size_t elemSize, size_t blockSize,
                   std::byte* out);

 private:
  void transpose(const std::byte* in, std::byte* out, size_t elements, size_t elemSize) const;

  // Whole pairs of cache lines (what a core's prefetcher fetches together):
  // another thread's compressor shares no line that this one writes at
  // every block, which would pass between their cores each time.
  struct alignas(128) Line {
    std::byte bytes[128];
  };
  struct alignas(128) Lz4State {
    LZ4_stream_t stream;
  };

  Kernel kernel_;
  std::vector<Line> scratch_;  // one transposed block
  std::unique_ptr<Lz4State> lz4_;
};

}  // namespace bitshuffle
