/*
 * Exercises the pool through Idle(), which counts the blocks waiting for reuse: a buffer gives its
 * block back when its scope ends, so the tests read the count after an inner scope has closed.
 */
#include "base/buffer_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "base/huge_pages.h"

namespace {

TEST(BufferPool, ReusesBlocksAndFallsBackForLargeSizes) {
  base::BufferPool pool(1024, 2);
  std::byte* first = nullptr;
  {
    base::Buffer b = pool.Get(100);
    EXPECT_EQ(b.size(), 100U);
    EXPECT_EQ(b.capacity(), 1024U);
    // Kept past the scope so that the next Get can be shown to hand out the same block.
    first = b.data();
  }
  EXPECT_EQ(pool.Idle(), 1U);
  base::Buffer again = pool.Get(1024);
  EXPECT_EQ(again.data(), first);  // recycled, not allocated
  // 4096 exceeds the 1024-byte block, so the pool cannot serve it. Idle() is 0 afterwards because
  // again still holds the only recycled block.
  base::Buffer big = pool.Get(4096);
  EXPECT_EQ(big.size(), 4096U);
  EXPECT_EQ(pool.Idle(), 0U);
}

TEST(BufferPool, KeepsAtMostMaxIdle) {
  base::BufferPool pool(64, 2);
  {
    // Holding all five at once prevents reuse between the Gets; when the vector goes, five blocks
    // come back and two stay.
    std::vector<base::Buffer> held;
    for (int i = 0; i < 5; ++i) held.push_back(pool.Get(64));
  }
  EXPECT_EQ(pool.Idle(), 2U);
}

TEST(BufferPool, ReserveReadiesIdleBlocksUpToMaxIdle) {
  const size_t block = base::kHugePage + 100;  // a frame-sized block: huge-page aligned
  base::BufferPool pool(block, 3);
  EXPECT_EQ(pool.Reserve(2), 2U);
  EXPECT_EQ(pool.Reserve(1), 2U);  // already there
  EXPECT_EQ(pool.Reserve(10), 3U);  // never past maxIdle
  base::Buffer b = pool.Get(block);
  EXPECT_EQ(pool.Idle(), 2U);  // taken from the reserve
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % base::kHugePage, 0U);
  EXPECT_EQ(pool.Reserve(0), 2U);
}

TEST(BufferPool, BlocksMayOutliveThePoolAndReturnFromOtherThreads) {
  base::Buffer::Released released{};
  {
    base::BufferPool pool(64, 4);
    released = pool.Get(10).Release();  // as ZeroMQ holds a payload
  }
  std::thread([&] { released.free(released.data, released.hint); }).join();  // no leak, no crash
}

}  // namespace
