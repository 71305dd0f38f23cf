#include "bitshuffle/block_compressor.h"

#include <algorithm>
#include <cstring>

namespace bitshuffle {

namespace {

// Blocks are multiples of this group of elements.
constexpr size_t kBlockedMult = 8;
constexpr size_t kTargetBlockBytes = 8192;
constexpr size_t kMinDefaultBlock = 128;

void WriteBigEndian32(std::byte* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::byte>(v >> (24 - 8 * i));
}

// LZ4's worst case for one block; 0 beyond what LZ4 compresses, as LZ4 says.
int64_t Lz4Bound(size_t bytes) {
  return bytes > LZ4_MAX_INPUT_SIZE ? 0 : LZ4_compressBound(static_cast<int>(bytes));
}

}  // namespace

size_t DefaultBlockSize(size_t elemSize) {
  const size_t block = kTargetBlockBytes / elemSize / kBlockedMult * kBlockedMult;
  return std::max(block, kMinDefaultBlock);
}

// Each block: 4 bytes of size and LZ4's worst case; then the elements beyond
// the last group of 8 as they are.
int64_t CompressBound(size_t elements, size_t elemSize, size_t blockSize) {
  if (blockSize == 0) blockSize = DefaultBlockSize(elemSize);
  if (blockSize % kBlockedMult != 0) return kErrBlockSize;
  auto bound = static_cast<int64_t>(elements / blockSize) * (Lz4Bound(blockSize * elemSize) + 4);
  const size_t last = elements % blockSize / kBlockedMult * kBlockedMult;
  if (last != 0) bound += Lz4Bound(last * elemSize) + 4;
  return bound + static_cast<int64_t>(elements % kBlockedMult * elemSize);
}

BlockCompressor::BlockCompressor(Kernel kernel)
    : kernel_(kernel), lz4_(std::make_unique<Lz4State>()) {}

const char* BlockCompressor::Kernel16() const {
  return kernel_ == Kernel::Auto && HaveAvx2() ? "avx2" : "portable";
}

void BlockCompressor::transpose(const std::byte* in, std::byte* out, size_t elements,
                                size_t elemSize) const {
  if (elemSize == 2) {
    TransposeBits16(in, out, elements, kernel_);
  } else {
    TransposeBits(in, out, elements, elemSize);
  }
}

// Block for block what the library does: 4 bytes of big-endian compressed
// size, then LZ4_compress_default's bytes (the same function with our own
// state, acceleration 1; the capacity is LZ4's bound, as the library gives it).
int64_t BlockCompressor::Compress(const std::byte* in, size_t elements, size_t elemSize,
                                  size_t blockSize, std::byte* out) {
  std::byte* const start = out;
  size_t left = elements;
  while (left >= kBlockedMult) {
    size_t n = std::min(left, blockSize);
    n -= n % kBlockedMult;
    const size_t bytes = n * elemSize;
    if (bytes > LZ4_MAX_INPUT_SIZE) return kErrBlockTooLarge;
    if (scratch_.size() * sizeof(Line) < bytes) {
      scratch_.resize((bytes + sizeof(Line) - 1) / sizeof(Line));
    }
    auto* const scratch = reinterpret_cast<std::byte*>(scratch_.data());
    transpose(in, scratch, n, elemSize);
    // The next block comes in from memory while LZ4 works in cache.
    const size_t next = std::min(left - n, blockSize) * elemSize;
    for (size_t off = 0; off < next; off += 64) {
      __builtin_prefetch(in + bytes + off);
    }
    const int size = static_cast<int>(bytes);
    const int packed = LZ4_compress_fast_extState(
        &lz4_->stream, reinterpret_cast<const char*>(scratch),
        reinterpret_cast<char*>(out + 4), size, LZ4_compressBound(size), 1);
    if (packed <= 0) return kErrBlockTooLarge;  // cannot happen with the bound as capacity
    WriteBigEndian32(out, static_cast<uint32_t>(packed));
    out += 4 + packed;
    in += bytes;
    left -= n;
  }
  // Fewer than 8 elements at the very end travel as they are.
  std::memcpy(out, in, left * elemSize);
  out += left * elemSize;
  return out - start;
}

}  // namespace bitshuffle
