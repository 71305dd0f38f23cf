#include "bitshuffle/block_compressor.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "bitshuffle/bit_transpose.h"
#include "bitshuffle/reference/bshuf.h"

namespace bitshuffle {
namespace {

enum class Data { Noise, Zeros, Camera };

// Noise: incompressible (the stream reaches its worst case); Zeros: the
// longest matches; Camera: smooth 12-bit pixels with a little noise.
std::vector<std::byte> Make(Data kind, size_t bytes, uint32_t seed = 3) {
  std::mt19937 rng(seed);
  std::vector<std::byte> out(bytes);
  for (size_t i = 0; i < bytes; ++i) {
    unsigned v = 0;
    switch (kind) {
      case Data::Noise: v = static_cast<unsigned>(rng()); break;
      case Data::Zeros: v = 0; break;
      case Data::Camera: {
        const auto px = static_cast<unsigned>(100 + (i / 2) % 331 + rng() % 8);
        v = i % 2 == 0 ? px : px >> 8;
        break;
      }
    }
    out[i] = static_cast<std::byte>(v & 0xFF);
  }
  return out;
}

// Our transposes against the library's, over whole 64-element steps, the
// 8-element groups after them, and both; every element size the plain one
// takes.
TEST(TransposeBits, SameBitsAsTheLibrary) {
  for (size_t elemSize : {1, 2, 3, 4, 8}) {
    for (size_t elements : {8, 24, 32, 40, 64, 88, 4096, 4104}) {
      SCOPED_TRACE(testing::Message() << "elements " << elements << " size " << elemSize);
      const auto in = Make(Data::Noise, elements * elemSize, static_cast<uint32_t>(elements));
      std::vector<std::byte> want(in.size());
      ASSERT_EQ(bshuf_trans_bit_elem(in.data(), want.data(), elements, elemSize),
                static_cast<int64_t>(in.size()));
      std::vector<std::byte> got(in.size());
      TransposeBits(in.data(), got.data(), elements, elemSize);
      EXPECT_EQ(want, got);
      if (elemSize != 2) continue;
      std::vector<std::byte> portable(in.size());
      TransposeBits16Portable(in.data(), portable.data(), elements);
      EXPECT_EQ(want, portable);
      if (HaveAvx2()) {
        std::vector<std::byte> avx(in.size());
        TransposeBits16Avx2(in.data(), avx.data(), elements);
        EXPECT_EQ(want, avx);
      }
    }
  }
}

// Our block loop writes the library's stream byte for byte, with either
// kernel and any element size: full blocks, a last block shorter than the
// others, elements left beyond a group of 8, runs shorter than one group,
// and data from incompressible to all equal.
TEST(BlockCompressor, SameStreamAsTheLibrary) {
  struct Case {
    size_t elements;
    size_t blockSize;
  };
  const Case cases[] = {
      {4096 * 3, 4096},         // whole default blocks of 16-bit elements
      {4096 * 2 + 1000, 4096},  // a short last block
      {4096 + 1003, 4096},      // ... and 3 elements beyond it
      {5, 4096},                // fewer than one group of 8
      {8, 8},                   // the smallest block
      {1000, 64},               // many small blocks
  };
  BlockCompressor fastest;
  BlockCompressor portable(Kernel::Portable);
  for (size_t elemSize : {1, 2, 3, 4, 8}) {
    for (Data kind : {Data::Noise, Data::Zeros, Data::Camera}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << elemSize << " data " << static_cast<int>(kind)
                                        << " elements " << c.elements << " block " << c.blockSize);
        const auto in = Make(kind, c.elements * elemSize);
        const int64_t bound = bshuf_compress_lz4_bound(c.elements, elemSize, c.blockSize);
        ASSERT_EQ(CompressBound(c.elements, elemSize, c.blockSize), bound);
        std::vector<std::byte> want(static_cast<size_t>(bound));
        const int64_t n =
            bshuf_compress_lz4(in.data(), want.data(), c.elements, elemSize, c.blockSize);
        ASSERT_GE(n, 0);
        want.resize(static_cast<size_t>(n));
        for (BlockCompressor* own : {&fastest, &portable}) {
          std::vector<std::byte> got(static_cast<size_t>(bound));
          const int64_t m = own->Compress(in.data(), c.elements, elemSize, c.blockSize, got.data());
          ASSERT_EQ(m, n) << own->Kernel16();
          got.resize(static_cast<size_t>(m));
          EXPECT_EQ(want, got) << own->Kernel16();
        }
      }
    }
  }
}

// The stream's sizes are the library's: a stream from either decodes with
// the other's block size 0.
TEST(BlockCompressor, SizesAreTheLibrarys) {
  for (size_t elemSize : {1, 2, 3, 4, 7, 8, 16, 64, 100, 1000}) {
    EXPECT_EQ(DefaultBlockSize(elemSize), bshuf_default_block_size(elemSize)) << elemSize;
    for (size_t blockSize : {0, 8, 12, 4096}) {
      EXPECT_EQ(CompressBound(100003, elemSize, blockSize),
                bshuf_compress_lz4_bound(100003, elemSize, blockSize))
          << elemSize << " " << blockSize;
    }
  }
  EXPECT_EQ(CompressBound(64, 2, 12), kErrBlockSize);
}

}  // namespace
}  // namespace bitshuffle
