#include "bitshuffle/parallel_compressor.h"

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace bitshuffle {
namespace {

std::vector<std::byte> Noise(size_t bytes) {
  std::mt19937 rng(7);
  std::vector<std::byte> out(bytes);
  for (size_t i = 0; i < bytes; ++i) {
    out[i] = static_cast<std::byte>(i % 2 == 0 ? rng() % 64 : 0x10 | (i / 4096) % 3);
  }
  return out;
}

std::vector<std::byte> Bytes(const base::Buffer& b) { return {b.data(), b.data() + b.size()}; }

// Split over cores, the stream must equal the single call's byte for byte:
// receivers decode it with one library call.
TEST(ParallelCompressor, SameStreamAsOneCall) {
  struct Case {
    size_t bytes;
    int64_t elemSize;
    int64_t blockSize;
  };
  const Case cases[] = {
      {2048 * 2048 * 2, 2, 0},       // a frame, default blocks
      {2048 * 2048 * 2 + 1, 2, 0},   // trailing partial element
      {1000003 * 2, 2, 0},           // tail shorter than a block, not a multiple of 8
      {300000 * 4, 4, 2048},         // explicit block size
      {64 * 2, 2, 0},                // too small to split
  };
  for (unsigned threads : {1U, 2U, 3U}) {
    ParallelCompressor compressor(threads);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "threads " << threads << " bytes " << c.bytes
                                      << " block " << c.blockSize);
      const auto input = Noise(c.bytes);
      const auto one = CompressLZ4(input, c.elemSize, c.blockSize);
      const auto split = compressor.Compress(input, c.elemSize, c.blockSize);
      ASSERT_TRUE(one.has_value()) << one.error().Message();
      ASSERT_TRUE(split.has_value()) << split.error().Message();
      EXPECT_EQ(Bytes(*one), Bytes(*split));
    }
  }
}

TEST(ParallelCompressor, RefusesLikeOneCall) {
  ParallelCompressor compressor(2);
  const auto input = Noise(1 << 20);
  struct Case {
    size_t bytes;
    int64_t elemSize;
    int64_t blockSize;
  };
  for (const Case& c : {Case{0, 2, 0}, Case{16, 0, 0}, Case{1 << 20, 2, -8}, Case{1 << 20, 2, 12}}) {
    const std::span<const std::byte> in(input.data(), c.bytes);
    const auto one = CompressLZ4(in, c.elemSize, c.blockSize);
    const auto split = compressor.Compress(in, c.elemSize, c.blockSize);
    ASSERT_FALSE(one.has_value());
    ASSERT_FALSE(split.has_value());
    EXPECT_EQ(one.error().Message(), split.error().Message());
  }
}

}  // namespace
}  // namespace bitshuffle
