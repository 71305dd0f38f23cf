/*
 * Compresses on the calling thread: arguments are checked, the worst case sizes the output area,
 * the block compressor fills it, and the buffer is cut to the stream's length. Lengths and
 * failures share one signed number, which CheckWritten turns into a size or an error.
 * ParallelCompressor uses the same helpers and falls back to CompressLZ4 for refused input.
 */
#include "bitshuffle/lz4.h"

#include <limits>
#include <new>

#include <fmt/format.h>

#include "base/errorf.h"
#include "base/fatal.h"
#include "bitshuffle/block_compressor.h"

namespace bitshuffle {

namespace {

// Out of memory for a frame: the service cannot go on.
[[noreturn]] void DieOutOfMemory(size_t bytes) {
  base::Fatal(fmt::format("could not allocate {} bytes for bitshuffle-LZ4 compression", bytes));
}

}  // namespace

base::Result<base::Buffer> CompressLZ4(std::span<const std::byte> input, int64_t elem_size,
                                       int64_t block_size, const Allocator& allocate) {
  if (input.empty()) return base::Fail(base::Error("cannot compress an empty input"));
  if (elem_size < 1) {
    return base::Fail(base::Errorf("element size must be at least 1, got {}", elem_size));
  }
  if (block_size < 0) {
    return base::Fail(base::Errorf("block size must not be negative, got {}", block_size));
  }
  const size_t n = input.size();
  const auto esize = static_cast<size_t>(elem_size);
  const size_t elements = n / esize;
  // Zero must be resolved here: Compress would take blocks of 0 elements and never finish.
  const size_t block = block_size == 0 ? DefaultBlockSize(esize) : static_cast<size_t>(block_size);
  const int64_t bound = CompressBound(elements, esize, block);
  if (bound < 0) return base::Fail(CheckWritten(bound, n).error());

  // Written straight into the result, so the compressed bytes are never
  // copied again. Its area is 1.1 n bytes, or the stream's worst case when
  // that is larger (small blocks, short incompressible input).
  base::Buffer out = AllocateWorkArea(allocate, WorkAreaBytes(n, bound));
  BlockCompressor compressor;
  const int64_t written = compressor.Compress(input.data(), elements, esize, block, out.data());
  // A block beyond LZ4's limit adds only 4 to the bound, so it passes the check above and fails
  // here.
  auto size = CheckWritten(written, n);
  if (!size) return base::Fail(size.error());
  out.resize(*size);
  return out;
}

size_t WorkAreaBytes(size_t inputBytes, int64_t bound) {
  const auto area = static_cast<size_t>(static_cast<double>(inputBytes) * 1.1);
  // 100 one-byte elements at the default block size: area 110, bound (112 + 4) + 4 = 120, so 120
  // is used.
  return bound > 0 && static_cast<size_t>(bound) > area ? static_cast<size_t>(bound) : area;
}

base::Buffer AllocateWorkArea(const Allocator& allocate, size_t bytes) {
  base::Buffer out;
  try {
    out = allocate(bytes);
  } catch (const std::bad_alloc&) {
    DieOutOfMemory(bytes);
  }
  // An allocator may also fail without throwing, by handing back too little.
  if (out.capacity() < bytes || out.data() == nullptr) DieOutOfMemory(bytes);
  return out;
}

base::Result<size_t> CheckWritten(int64_t written, size_t inputBytes) {
  if (written < 0) {
    return base::Fail(base::Error::WithCode(fmt::format("Error {}", written), written));
  }
  if (written > std::numeric_limits<int32_t>::max()) {
    return base::Fail(
        base::Errorf("Not all data could be shuffled ({} out of {})", written, inputBytes));
  }
  return static_cast<size_t>(written);
}

}  // namespace bitshuffle
