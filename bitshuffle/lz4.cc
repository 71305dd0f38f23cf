#include "bitshuffle/lz4.h"

#include <limits>
#include <new>

#if defined(__SSE__) || defined(__x86_64__)
#include <pmmintrin.h>
#include <xmmintrin.h>
#endif

#include <fmt/format.h>

#include "base/fatal.h"
#include "bitshuffle/bshuf.h"

namespace bitshuffle {

namespace {

// Debian builds the library with -ffast-math, so loading it turns on
// flush-to-zero and denormals-are-zero for the whole process: subnormal
// numbers in a configuration would read and compare as 0. The library does
// no floating-point work of its own; undo the mode before main starts any
// thread (threads inherit it from their creator).
[[maybe_unused]] const bool kIeeeSubnormals = [] {
#if defined(__SSE__) || defined(__x86_64__)
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_OFF);
  _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_OFF);
#endif
  return true;
}();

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
  const size_t elements = n / static_cast<size_t>(elem_size);
  const auto esize = static_cast<size_t>(elem_size);
  const auto bsize = static_cast<size_t>(block_size);

  // The library writes straight into the result, so the compressed bytes are
  // never copied again. Its area is 1.1 n bytes, or the library's worst case
  // when that is larger (small blocks, short incompressible input). A block
  // size the library refuses gives a negative bound; the compress call then
  // reports that same code.
  const size_t area = WorkAreaBytes(n, bshuf_compress_lz4_bound(elements, esize, bsize));
  base::Buffer out = AllocateWorkArea(allocate, area);

  const int64_t written = bshuf_compress_lz4(input.data(), out.data(), elements, esize, bsize);
  auto size = CheckWritten(written, n);
  if (!size) return base::Fail(size.error());
  out.resize(*size);
  return out;
}

size_t WorkAreaBytes(size_t inputBytes, int64_t bound) {
  const auto area = static_cast<size_t>(static_cast<double>(inputBytes) * 1.1);
  return bound > 0 && static_cast<size_t>(bound) > area ? static_cast<size_t>(bound) : area;
}

base::Buffer AllocateWorkArea(const Allocator& allocate, size_t bytes) {
  base::Buffer out;
  try {
    out = allocate(bytes);
  } catch (const std::bad_alloc&) {
    DieOutOfMemory(bytes);
  }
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
