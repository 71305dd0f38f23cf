/*
 * Counts the calls of a free function to show that moves and Release hand a block on without
 * freeing it twice or losing it.
 */
#include "base/buffer.h"

#include <gtest/gtest.h>

#include <array>

namespace {

// Its address also serves as the hint, which lets CountFree check that the hint arrives unchanged.
int frees = 0;
void CountFree(void* data, void* hint) {
  ++frees;
  EXPECT_EQ(hint, &frees);
  delete[] static_cast<std::byte*>(data);
}

TEST(Buffer, FreedExactlyOnceThroughMovesAndRelease) {
  frees = 0;
  {
    base::Buffer a(new std::byte[8], 8, &CountFree, &frees);
    base::Buffer b = std::move(a);
    EXPECT_EQ(a.data(), nullptr);
    b.resize(3);
    EXPECT_EQ(b.size(), 3U);
    EXPECT_EQ(b.capacity(), 8U);
    // Growth stops at the capacity of 8. b still owns the block after the throw and frees it at
    // the end of the scope.
    EXPECT_THROW(b.resize(9), std::length_error);
  }
  EXPECT_EQ(frees, 1);

  base::Buffer c(new std::byte[4], 4, &CountFree, &frees);
  auto r = c.Release();
  EXPECT_EQ(frees, 1);  // ownership left with the release
  r.free(r.data, r.hint);
  EXPECT_EQ(frees, 2);
}

TEST(Buffer, CopyOf) {
  const std::array<std::byte, 3> src{std::byte{1}, std::byte{2}, std::byte{3}};
  const auto b = base::Buffer::CopyOf(src);
  ASSERT_EQ(b.size(), 3U);
  EXPECT_EQ(b.data()[2], std::byte{3});
}

}  // namespace
