#pragma once
// The bit transpose of one bitshuffle block of 16-bit elements, written the
// way the library's bshuf_trans_bit_elem writes it: 16 rows of elements/8
// bytes, row b holding bit b of every element (bit m of a row's byte q is
// bit b of element 8q + m). One pass over the block, no allocation.
//
// Pure functions; any thread.
#include <cstddef>

namespace bitshuffle {

// True when the processor runs TransposeBits16Avx2 (checked once).
bool HaveAvx2();

// elements must be a multiple of 8; in holds elements * 2 bytes, out as many.
// The two regions must not overlap.
void TransposeBits16(const std::byte* in, std::byte* out, size_t elements);
// The same with AVX2; only where HaveAvx2().
void TransposeBits16Avx2(const std::byte* in, std::byte* out, size_t elements);

}  // namespace bitshuffle
