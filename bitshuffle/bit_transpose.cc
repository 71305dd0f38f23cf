#include "bitshuffle/bit_transpose.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace bitshuffle {

namespace {

// Transposes the 8x8 bit matrix held in x: afterwards bit m of byte k is
// what bit k of byte m was.
inline uint64_t Transpose8x8(uint64_t x) {
  uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
  x = x ^ t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
  x = x ^ t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
  return x ^ t ^ (t << 28);
}

// Elements [from, elements) in groups of 8: for each byte j of the element,
// byte j of the group's 8 elements gives one byte to each of rows 8j..8j+7.
template <size_t kElem>
inline void TransposeGroups(const std::byte* in, std::byte* out, size_t from, size_t elements,
                            size_t elemSize = kElem) {
  const size_t rowBytes = elements / 8;
  for (size_t e = from; e < elements; e += 8) {
    for (size_t j = 0; j < elemSize; ++j) {
      uint64_t x = 0;
      for (size_t m = 0; m < 8; ++m) {
        x |= uint64_t{std::to_integer<uint8_t>(in[elemSize * (e + m) + j])} << (8 * m);
      }
      x = Transpose8x8(x);
      for (size_t k = 0; k < 8; ++k) {
        out[(8 * j + k) * rowBytes + e / 8] = static_cast<std::byte>(x >> (8 * k));
      }
    }
  }
}

}  // namespace

void TransposeBits(const std::byte* in, std::byte* out, size_t elements, size_t elemSize) {
  if (elemSize == 2) {
    TransposeGroups<2>(in, out, 0, elements);
  } else {
    TransposeGroups<0>(in, out, 0, elements, elemSize);
  }
}

void TransposeBits16(const std::byte* in, std::byte* out, size_t elements, Kernel kernel) {
  if (kernel == Kernel::Auto && HaveAvx2()) {
    TransposeBits16Avx2(in, out, elements);
  } else {
    TransposeBits16Portable(in, out, elements);
  }
}

#if defined(__x86_64__)

bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

// 64 elements per step, as the AVX2 one below, in registers of 16 bytes:
// the low bytes of 16 elements in one, their high bytes in another; four
// movemasks make the 8 bytes the step adds to a row.
void TransposeBits16Portable(const std::byte* in, std::byte* out, size_t elements) {
  const size_t rowBytes = elements / 8;
  const __m128i lowByte = _mm_set1_epi16(0x00FF);
  size_t e = 0;
  for (; e + 64 <= elements; e += 64) {
    __m128i lo[4], hi[4];  // unrolled loops keep both in registers
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
      const auto* p = reinterpret_cast<const __m128i*>(in + 2 * e + 32 * r);
      const __m128i a = _mm_loadu_si128(p);
      const __m128i b = _mm_loadu_si128(p + 1);
      lo[r] = _mm_packus_epi16(_mm_and_si128(a, lowByte), _mm_and_si128(b, lowByte));
      hi[r] = _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
    }
    std::byte* o = out + e / 8 + 7 * rowBytes;
    for (int k = 7; k >= 0; --k) {
      uint64_t ml = 0;
      uint64_t mh = 0;
#pragma GCC unroll 4
      for (int r = 0; r < 4; ++r) {
        ml |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(lo[r]))} << (16 * r);
        mh |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(hi[r]))} << (16 * r);
        lo[r] = _mm_add_epi8(lo[r], lo[r]);
        hi[r] = _mm_add_epi8(hi[r], hi[r]);
      }
      std::memcpy(o, &ml, sizeof ml);
      std::memcpy(o + 8 * rowBytes, &mh, sizeof mh);
      o -= rowBytes;
    }
  }
  TransposeGroups<2>(in, out, e, elements);
}

namespace {

// The low bytes of 32 elements in one register and their high bytes in the other.
__attribute__((target("avx2"))) inline void Split32(const std::byte* in, __m256i& lo, __m256i& hi) {
  // Per 128-bit lane: the 8 low bytes, then the 8 high bytes.
  const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15,
                                         0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32));
  // Quadwords 0,2,1,3: the 16 low bytes, then the 16 high bytes.
  a = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(a, split), 0xD8);
  b = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(b, split), 0xD8);
  lo = _mm256_permute2x128_si256(a, b, 0x20);
  hi = _mm256_permute2x128_si256(a, b, 0x31);
}

}  // namespace

// 64 elements per step: movemask takes one bit of 32 bytes at once, from
// bit 7 down (each add moves the next bit up); two of them make the 8 bytes
// that the step adds to a row.
__attribute__((target("avx2"))) void TransposeBits16Avx2(const std::byte* in, std::byte* out,
                                                          size_t elements) {
  const size_t rowBytes = elements / 8;
  size_t e = 0;
  for (; e + 64 <= elements; e += 64) {
    __m256i lo0, hi0, lo1, hi1;
    Split32(in + 2 * e, lo0, hi0);
    Split32(in + 2 * e + 64, lo1, hi1);
    std::byte* o = out + e / 8 + 7 * rowBytes;
    for (int k = 7; k >= 0; --k) {
      const uint64_t ml = static_cast<uint32_t>(_mm256_movemask_epi8(lo0)) |
                          uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(lo1))} << 32;
      const uint64_t mh = static_cast<uint32_t>(_mm256_movemask_epi8(hi0)) |
                          uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(hi1))} << 32;
      std::memcpy(o, &ml, sizeof ml);
      std::memcpy(o + 8 * rowBytes, &mh, sizeof mh);
      o -= rowBytes;
      lo0 = _mm256_add_epi8(lo0, lo0);
      lo1 = _mm256_add_epi8(lo1, lo1);
      hi0 = _mm256_add_epi8(hi0, hi0);
      hi1 = _mm256_add_epi8(hi1, hi1);
    }
  }
  TransposeGroups<2>(in, out, e, elements);
}

#else  // not x86-64: plain C++ only

bool HaveAvx2() { return false; }

void TransposeBits16Portable(const std::byte* in, std::byte* out, size_t elements) {
  TransposeGroups<2>(in, out, 0, elements);
}

void TransposeBits16Avx2(const std::byte* in, std::byte* out, size_t elements) {
  TransposeGroups<2>(in, out, 0, elements);
}

#endif

}  // namespace bitshuffle
