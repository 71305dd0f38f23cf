#pragma once
// The bit transpose of one bitshuffle block, written the way the bitshuffle
// library's bshuf_trans_bit_elem writes it: 8 * elemSize rows of elements/8
// bytes, row 8j + b holding bit b of byte j of every element (bit m of a
// row's byte q is that bit of element 8q + m). One pass over the block, no
// allocation.
//
// Pure functions; any thread.
#include <cstddef>

namespace bitshuffle {

// Which transposes a compressor runs for 16-bit elements.
enum class Kernel {
  Auto,      // the fastest this processor has: AVX2 where it runs, else the portable one
  Portable,  // always the portable one (what a processor without AVX2 runs)
};

// True when the processor runs TransposeBits16Avx2 (checked once).
bool HaveAvx2();

// For all of them: elements must be a multiple of 8; in holds elements *
// elemSize bytes, out as many. The two regions must not overlap.

// Any element size, in plain C++.
void TransposeBits(const std::byte* in, std::byte* out, size_t elements, size_t elemSize);

// 16-bit elements, the kernel's way.
void TransposeBits16(const std::byte* in, std::byte* out, size_t elements,
                     Kernel kernel = Kernel::Auto);
// 16-bit elements with AVX2; only where HaveAvx2().
void TransposeBits16Avx2(const std::byte* in, std::byte* out, size_t elements);
// 16-bit elements on every processor: SSE2 (part of every x86-64 one), plain
// C++ elsewhere.
void TransposeBits16Portable(const std::byte* in, std::byte* out, size_t elements);

}  // namespace bitshuffle
