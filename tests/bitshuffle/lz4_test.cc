/*
 * Holds CompressLZ4 to the reference bitshuffle library in both directions: the library must
 * decode its streams, and for the same input both must write the same bytes. Inputs come from a
 * seeded generator, so each run compresses the same data. Further cases cover refused arguments,
 * the caller's allocator and the floating-point mode of the process.
 */
#include "bitshuffle/lz4.h"

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bitshuffle/reference/bshuf.h"

namespace bitshuffle {
namespace {

// Camera-like 16-bit pixels: a smooth pattern plus a little noise.
std::vector<std::byte> Pixels(size_t bytes, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::vector<std::byte> out(bytes);
  for (size_t i = 0; i < bytes; ++i) {
    // v is at most 96 + 3 = 99, so the high byte of each pixel is zero. The generator is drawn for
    // odd bytes too.
    const auto v = static_cast<unsigned>((i / 2) % 97 + rng() % 4);
    out[i] = static_cast<std::byte>(i % 2 == 0 ? v & 0xFF : (v >> 8) & 0x0F);
  }
  return out;
}

// The stream does not carry its shape: elements, elem_size and block_size must be those used to
// compress, with 0 again meaning the default block size.
std::vector<std::byte> Decompress(const base::Buffer& compressed, size_t elements,
                                  size_t elem_size, size_t block_size) {
  std::vector<std::byte> out(elements * elem_size);
  const int64_t read =
      bshuf_decompress_lz4(compressed.data(), out.data(), elements, elem_size, block_size);
  // The library returns the bytes it consumed, or a negative error code, so equality also proves
  // that nothing is left over at the end of the stream.
  EXPECT_EQ(read, static_cast<int64_t>(compressed.size()));
  return out;
}

// bytes must be a multiple of elem_size: the test compares only whole elements, so a stray tail
// would go unchecked.
struct RoundTrip {
  size_t bytes;
  int64_t elem_size;
  int64_t block_size;
};

class RoundTripTest : public testing::TestWithParam<RoundTrip> {};

TEST_P(RoundTripTest, LibraryDecodesWhatWeWrite) {
  const auto [bytes, elem, block] = GetParam();
  const auto input = Pixels(bytes);
  auto out = CompressLZ4(input, elem, block);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  const size_t elements = bytes / static_cast<size_t>(elem);
  const auto back = Decompress(*out, elements, static_cast<size_t>(elem),
                               static_cast<size_t>(block));
  EXPECT_TRUE(std::equal(back.begin(), back.end(), input.begin()));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RoundTripTest,
    testing::Values(RoundTrip{2048 * 64 * 2, 2, 0},   // frame rows, default blocks
                    RoundTrip{4096, 2, 8},            // smallest block size
                    RoundTrip{100000, 4, 1024},       // partial last block
                    RoundTrip{3, 1, 0},               // fewer elements than one group of 8
                    RoundTrip{16, 1, 8}),             // tiny, worse than 1.1x: needs the bound
    [](const testing::TestParamInfo<RoundTrip>& param_info) {
      // Test names may hold only letters, digits and underscores and must differ, so the name is
      // built from all three numbers, as in bytes4096_elem2_block8.
      const auto& p = param_info.param;
      return fmt::format("bytes{}_elem{}_block{}", p.bytes, p.elem_size, p.block_size);
    });

TEST(CompressLZ4, IncompressibleInputLargerThanTenPercentMore) {
  // Small blocks of noise expand by more than 10%: the output must still be
  // complete (under ASan, an undersized area is caught here).
  std::mt19937 rng(7);
  // 32 blocks of 8 bytes, each stored as a 4-byte length, one token and 8 literals, make 32 * 13 =
  // 416 bytes, well over the 281 checked below.
  std::vector<std::byte> noise(256);
  for (auto& b : noise) b = static_cast<std::byte>(rng());
  auto out = CompressLZ4(noise, 1, 8);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_GT(out->size(), noise.size() * 11 / 10);
  EXPECT_EQ(Decompress(*out, noise.size(), 1, 8), noise);
}

TEST(CompressLZ4, TrailingPartialElementIsLeftOut) {
  const auto input = Pixels(1001);  // 500 whole 2-byte elements and one stray byte
  auto whole = CompressLZ4(std::span(input).first(1000), 2, 0);
  auto ragged = CompressLZ4(input, 2, 0);
  ASSERT_TRUE(whole.has_value() && ragged.has_value());
  EXPECT_TRUE(std::ranges::equal(whole->span(), ragged->span()));
}

TEST(CompressLZ4, BlockSizeZeroIsTheLibraryDefault) {
  // 131072 elements fill many default blocks, so another block size would change the stream.
  const auto input = Pixels(1 << 18);
  auto zero = CompressLZ4(input, 2, 0);
  auto explicit_default = CompressLZ4(input, 2, static_cast<int64_t>(bshuf_default_block_size(2)));
  ASSERT_TRUE(zero.has_value() && explicit_default.has_value());
  EXPECT_TRUE(std::ranges::equal(zero->span(), explicit_default->span()));
}

// Byte for byte the library's stream, for any element size and block size,
// with the stray bytes of a partial element left out.
TEST(CompressLZ4, OutputIsExactlyTheLibraryStream) {
  struct Case {
    size_t bytes;
    int64_t elem, block;
  };
  const Case cases[] = {
      {5000, 2, 0},     {5001, 2, 0},   {100000, 4, 1024}, {3, 1, 0},     {16, 1, 8},
      {70000, 3, 0},    {99999, 8, 64}, {4096, 16, 0},     {12345, 1, 0}, {2 * 2048 * 64, 2, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("bytes {} elem {} block {}", c.bytes, c.elem, c.block));
    const auto input = Pixels(c.bytes);
    // The division drops the stray bytes: 99999 bytes of 8-byte elements give 12499 elements and
    // leave 7 bytes out.
    const auto elements = c.bytes / static_cast<size_t>(c.elem);
    const auto esize = static_cast<size_t>(c.elem);
    const auto bsize = static_cast<size_t>(c.block);
    // The library writes without knowing the size of the target, so the area must hold the worst
    // case; only the first n bytes are compared.
    std::vector<std::byte> direct(static_cast<size_t>(bshuf_compress_lz4_bound(elements, esize, bsize)));
    const int64_t n = bshuf_compress_lz4(input.data(), direct.data(), elements, esize, bsize);
    ASSERT_GT(n, 0);
    auto out = CompressLZ4(input, c.elem, c.block);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_TRUE(std::ranges::equal(out->span(), std::span(direct).first(static_cast<size_t>(n))));
  }
}

TEST(CompressLZ4, RefusedInputs) {
  const auto input = Pixels(64);
  struct Case {
    const char* name;
    std::span<const std::byte> bytes;
    int64_t elem, block;
    std::string error;
  };
  // The first case is refused with the library's own code, the others with a message that names
  // the bad argument.
  const Case cases[] = {
      {"block size not a multiple of 8", input, 2, 7, "Error -81"},
      {"empty input", {}, 2, 0, "cannot compress an empty input"},
      {"element size 0", input, 0, 0, "element size must be at least 1, got 0"},
      {"negative element size", input, -2, 0, "element size must be at least 1, got -2"},
      {"negative block size", input, 2, -8, "block size must not be negative, got -8"},
  };
  for (const auto& c : cases) {
    auto out = CompressLZ4(c.bytes, c.elem, c.block);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().Message(), c.error) << c.name;
  }
  // The code must survive as a number too, not just in the text, so that callers can test for it.
  EXPECT_EQ(CompressLZ4(input, 2, 7).error().FindCode(), -81);
  std::vector<std::byte> direct(1024);
  EXPECT_EQ(bshuf_compress_lz4(input.data(), direct.data(), 32, 2, 7), -81);  // the library's code
}

TEST(CompressLZ4, WritesIntoTheGivenAllocatorsMemory) {
  const auto input = Pixels(4096);
  std::vector<size_t> requests;
  // Exactly one request is expected, so the area has to be large enough from the start: at least
  // 4505 bytes for these 4096.
  auto out = CompressLZ4(input, 2, 0, [&](size_t n) {
    requests.push_back(n);
    return base::Buffer::Allocate(n);
  });
  ASSERT_TRUE(out.has_value());
  ASSERT_THAT(requests, testing::SizeIs(1));
  EXPECT_GE(requests[0], input.size() * 11 / 10);
  EXPECT_EQ(Decompress(*out, 2048, 2, 0), input);
}

}  // namespace
}  // namespace bitshuffle

namespace {

// The reference library is built with -ffast-math; linking it must not leave
// the process flushing subnormal numbers to zero.
TEST(Library, LeavesSubnormalNumbersAlone) {
  // volatile forces the multiplication to happen at run time, in the mode the process really has.
  // Both values lie below the smallest normal double, about 2.2e-308, and would become zero if
  // subnormals were flushed.
  volatile double least = 5e-324;
  EXPECT_NE(least * 1.0, 0.0);
  EXPECT_NE(std::strtod("1e-310", nullptr), 0.0);
}

}  // namespace
