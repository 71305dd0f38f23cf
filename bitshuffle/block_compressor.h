#pragma once
// BlockCompressor: the library's blocked bitshuffle-LZ4 stream for one run of
// elements, written straight into the caller's memory. For 16-bit elements
// on a processor with AVX2 it transposes each block itself (bit_transpose.h)
// into a scratch block that stays in cache and has liblz4 compress that
// straight to its place in the stream: no allocation, no copy of the
// compressed bytes, one pass per block. Otherwise it hands the run to the
// library's own bshuf_compress_lz4 (its SSE2 transposes), the fallback.
// Both write the same bytes; the tests hold them to it.
//
// Threads: one object per thread; it keeps its scratch memory and LZ4 state
// from call to call (grown once for a larger block size, never shrunk).
#include <lz4.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace bitshuffle {

class BlockCompressor {
 public:
  // ownKernel false: always the library's call (for tests and comparisons).
  explicit BlockCompressor(bool ownKernel = true);

  // True when runs of elemSize-byte elements take our own path.
  bool OwnKernelFor(size_t elemSize) const;

  // Writes the stream of `elements` elements of elemSize bytes at in: whole
  // blocks of blockSize elements, then the last block (the rest rounded down
  // to a multiple of 8), then the elements beyond it unchanged. Since every
  // block is compressed on its own, runs that start at block boundaries of
  // one input join into that input's stream. out must hold
  // bshuf_compress_lz4_bound(elements, elemSize, blockSize) bytes. blockSize
  // is a non-zero multiple of 8. Returns the bytes written, or a negative
  // library code.
  int64_t Compress(const std::byte* in, size_t elements, size_t elemSize, size_t blockSize,
                   std::byte* out);

 private:
  int64_t compressOwn(const std::byte* in, size_t elements, size_t blockSize, std::byte* out);

  bool own_;
  std::vector<std::byte> scratch_;  // one transposed block
  std::unique_ptr<LZ4_stream_t> lz4_;
};

}  // namespace bitshuffle
