#include "bitshuffle/parallel_compressor.h"

#include <cstring>
#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>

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

std::vector<std::byte> Random(size_t bytes) {
  std::mt19937 rng(11);
  std::vector<std::byte> out(bytes);
  for (auto& b : out) b = static_cast<std::byte>(rng());
  return out;
}

// Split over threads, the stream must equal the single call's byte for byte:
// receivers decode it with one library call. Incompressible input fills each
// chunk's worst case, so the chunks that move down overlap where they were.
// Each case runs a few times: the first call after a pause uses one thread,
// the calls after it more, so that chunks written in place and moved ones mix.
TEST(ParallelCompressor, SameStreamAsOneCall) {
  struct Case {
    size_t bytes;
    int64_t elemSize;
    int64_t blockSize;
    bool random = false;
  };
  const Case cases[] = {
      {2048 * 2048 * 2, 2, 0},         // a frame, default blocks
      {2048 * 2048 * 2 + 1, 2, 0},     // trailing partial element
      {1000003 * 2, 2, 0},             // tail shorter than a block, not a multiple of 8
      {300000 * 4, 4, 2048},           // explicit block size, 4-byte elements
      {64 * 2, 2, 0},                  // one chunk
      {1, 2, 0},                       // not one whole element
      {200000 * 2, 2, 8},              // the smallest blocks: many per chunk
      {65536 * 5, 2, 0},               // whole chunks only
      {1 << 20, 2, 0, true},           // incompressible
      {(1 << 20) + 6, 2, 0, true},     // ... with 3 elements beyond the last group
  };
  for (auto kernel : {Kernel::Auto, Kernel::Portable}) {
    for (unsigned threads : {1U, 2U, 3U, 8U}) {
      ParallelCompressor compressor(threads, kernel);
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kernel " << static_cast<int>(kernel) << " threads "
                                        << threads << " bytes " << c.bytes << " block "
                                        << c.blockSize);
        const auto input = c.random ? Random(c.bytes) : Noise(c.bytes);
        const auto one = CompressLZ4(input, c.elemSize, c.blockSize);
        ASSERT_TRUE(one.has_value()) << one.error().Message();
        for (int call = 0; call < 3; ++call) {
          const auto split = compressor.Compress(input, c.elemSize, c.blockSize);
          ASSERT_TRUE(split.has_value()) << split.error().Message();
          EXPECT_EQ(Bytes(*one), Bytes(*split)) << "call " << call;
        }
      }
    }
  }
}

// Calls back to back: a worker that wakes late must never take a chunk of
// the call after the one it woke for, nor write into a returned buffer.
TEST(ParallelCompressor, BackToBackCallsStayExact) {
  ParallelCompressor compressor(3);
  const auto frames = {Noise(3 << 20), Random(1 << 20), Noise(200000)};
  std::vector<std::vector<std::byte>> want;
  for (const auto& f : frames) want.push_back(Bytes(*CompressLZ4(f, 2, 0)));
  for (int round = 0; round < 40; ++round) {
    size_t i = 0;
    for (const auto& f : frames) {
      const auto out = compressor.Compress(f, 2, 0);
      ASSERT_TRUE(out.has_value());
      ASSERT_EQ(Bytes(*out), want[i]) << "round " << round << " input " << i;
      ++i;
    }
  }
}

// The threads follow the pace of the calls: back to back they all work, a
// call well after the last one (a camera's frame interval, or a pause
// between acquisitions) wakes none but the caller.
TEST(ParallelCompressor, ThreadsFollowThePace) {
  ParallelCompressor compressor(4);
  EXPECT_EQ(compressor.Threads(), 4U);
  const auto frame = Noise(8 << 20);
  const auto want = Bytes(*CompressLZ4(frame, 2, 0));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(compressor.Compress(frame, 2, 0).has_value());
  // All four unless the machine keeps the workers from their cores.
  EXPECT_GT(compressor.ThreadsNext(), 1U);
  ASSERT_EQ(Bytes(*compressor.Compress(frame, 2, 0)), want);
  auto took = std::chrono::steady_clock::duration{};
  for (int i = 0; i < 6; ++i) {
    // The pace itself: a call every twenty call times (at least 100 ms, a
    // slow build's too) needs a fraction of one thread.
    std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(100), 20 * took));
    const auto t0 = std::chrono::steady_clock::now();
    const auto out = compressor.Compress(frame, 2, 0);
    took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(Bytes(*out), want);
  }
  EXPECT_EQ(compressor.ThreadsNext(), 1U);
}

// At most 8 threads, and no more than the cores the process may run on
// (taskset, a unit's CPUAffinity=).
TEST(ParallelCompressor, DefaultThreadsFollowTheAffinity) {
  EXPECT_LE(ParallelCompressor::DefaultThreads(), 8U);
  EXPECT_GE(ParallelCompressor::DefaultThreads(), 1U);
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const unsigned threads = ParallelCompressor::DefaultThreads();
  ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(threads, 1U);
}

// Calls that follow each other closely, each followed by a wait for the
// output (a link slower than the compression): fewer threads keep the
// link's rate, so the compressor gives some up, where the rule of the pace
// alone (the same calls without the waits reported) keeps them all.
TEST(ParallelCompressor, AWaitForTheOutputLeavesThreadsIdle) {
  const auto frame = Noise(8 << 20);
  const auto want = Bytes(*CompressLZ4(frame, 2, 0));
  ParallelCompressor compressor(4);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(compressor.Compress(frame, 2, 0).has_value());
  if (compressor.ThreadsNext() < 4U) GTEST_SKIP() << "the machine keeps the workers from their cores";
  base::Result<base::Buffer> out;
  for (int i = 0; i < 8; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    out = compressor.Compress(frame, 2, 0);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(out.has_value());
    // The link: as long again as the call. By the pace alone, compression
    // takes half of the time between calls: all four threads.
    std::this_thread::sleep_for(took);
    compressor.NoteOutputWait(took);
  }
  EXPECT_LT(compressor.ThreadsNext(), 4U);
  EXPECT_EQ(Bytes(*out), want);
}

// The work area is the single call's, so that one pool serves both.
TEST(ParallelCompressor, AsksForTheSingleCallsArea) {
  ParallelCompressor compressor(2);
  const auto input = Noise(1 << 20);
  for (bool parallel : {false, true}) {
    size_t asked = 0;
    const auto alloc = [&](size_t n) {
      asked = n;
      return base::Buffer::Allocate(n);
    };
    ASSERT_TRUE((parallel ? compressor.Compress(input, 2, 0, alloc)
                          : CompressLZ4(input, 2, 0, alloc)).has_value());
    EXPECT_EQ(asked, static_cast<size_t>(static_cast<double>(input.size()) * 1.1));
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
