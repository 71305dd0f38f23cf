#include "bitshuffle/block_compressor.h"

#include <algorithm>
#include <cstring>

#include "bitshuffle/bit_transpose.h"
#include "bitshuffle/bshuf.h"

namespace bitshuffle {

namespace {

// The library's group of elements: blocks are multiples of it.
constexpr size_t kBlockedMult = 8;

void WriteBigEndian32(std::byte* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::byte>(v >> (24 - 8 * i));
}

}  // namespace

BlockCompressor::BlockCompressor(bool ownKernel)
    : own_(ownKernel), lz4_(std::make_unique<LZ4_stream_t>()) {}

bool BlockCompressor::OwnKernelFor(size_t elemSize) const {
  return own_ && elemSize == 2 && HaveAvx2();
}

int64_t BlockCompressor::Compress(const std::byte* in, size_t elements, size_t elemSize,
                                  size_t blockSize, std::byte* out) {
  if (!OwnKernelFor(elemSize)) return bshuf_compress_lz4(in, out, elements, elemSize, blockSize);
  return compressOwn(in, elements, blockSize, out);
}

// Block for block what the library does, minus its two allocations, its
// three passes per transpose and the copy of LZ4's output: each block is
// 4 bytes of big-endian compressed size, then LZ4_compress_default's bytes
// (the same function with our own state; the capacity is LZ4's bound, as the
// library gives it).
int64_t BlockCompressor::compressOwn(const std::byte* in, size_t elements, size_t blockSize,
                                     std::byte* out) {
  constexpr size_t kElem = 2;
  if (scratch_.size() < blockSize * kElem) scratch_.resize(blockSize * kElem);
  std::byte* const start = out;
  size_t left = elements;
  while (left > 0) {
    size_t n = std::min(left, blockSize);
    if (n < blockSize) n -= n % kBlockedMult;
    if (n == 0) break;
    const int bytes = static_cast<int>(n * kElem);
    TransposeBits16Avx2(in, scratch_.data(), n);
    // The next block comes in from memory while LZ4 works in cache.
    const size_t next = std::min(left - n, blockSize) * kElem;
    for (size_t off = 0; off < next; off += 64) {
      __builtin_prefetch(in + n * kElem + off);
    }
    const int packed = LZ4_compress_fast_extState(
        lz4_.get(), reinterpret_cast<const char*>(scratch_.data()),
        reinterpret_cast<char*>(out + 4), bytes, LZ4_compressBound(bytes), 1);
    if (packed <= 0) return -1;  // cannot happen with the bound as capacity
    WriteBigEndian32(out, static_cast<uint32_t>(packed));
    out += 4 + packed;
    in += n * kElem;
    left -= n;
  }
  // Fewer than 8 elements at the very end travel as they are.
  std::memcpy(out, in, left * kElem);
  out += left * kElem;
  return out - start;
}

}  // namespace bitshuffle
