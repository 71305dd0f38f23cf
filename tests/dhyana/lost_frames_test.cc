/*
 * Checks how many frames are counted as lost between the camera indices of successive frames, both
 * per frame and in total. Each case starts with a fresh counter.
 */
#include "streamer/dhyana/lost_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dhyana {
namespace {

TEST(LostFramesTest, CountsGapsBetweenConsecutiveIndices) {
  struct Case {
    std::string name;
    std::vector<uint32_t> indices;
    std::vector<uint64_t> lostBefore;  // per frame
  };
  // From 0xFFFFFFFD to 2, the indices 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1 are missing, so 4 are lost.
  // From 1001 back to 0 is a restart, not a huge gap.
  const std::vector<Case> cases = {
      {"no gap", {0, 1, 2, 3}, {0, 0, 0, 0}},
      {"first frame sets the base", {7, 8, 10}, {0, 0, 1}},
      {"gaps", {0, 3, 4, 9}, {0, 2, 0, 4}},
      {"wrap without a gap", {0xFFFFFFFE, 0xFFFFFFFF, 0, 1}, {0, 0, 0, 0}},
      {"gap across the wrap", {0xFFFFFFFD, 2}, {0, 4}},
      {"repeated index loses nothing", {5, 5, 6}, {0, 0, 0}},
      {"count started again", {1000, 1001, 0, 1, 3}, {0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LostFrames lost;
    uint64_t total = 0;
    for (size_t i = 0; i < c.indices.size(); ++i) {
      EXPECT_EQ(lost.Next(c.indices[i]), c.lostBefore[i]) << "frame " << i;
      total += c.lostBefore[i];
    }
    EXPECT_EQ(lost.Lost(), total);
  }
}

}  // namespace
}  // namespace dhyana
