/*
 * Feeds integers to a report and compares its text, which describes the steps between neighbouring
 * values, not the values themselves. Fewer than two values since the start or a reset give empty
 * text. The last two tests pin what a reset does to the first step after it.
 */
#include "streamer/dhyana/report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct ReportCase {
  const char* label;
  std::string name;
  std::vector<int64_t> values;
  std::string want;
};

TEST(DhyanaReport, Text) {
  // The expected averages match adding 0.5 to the mean and cutting off the fraction: 1.5 gives 2,
  // -2.5 gives -2 and -3 also gives -2. Names and numbers are padded to eight characters and never
  // cut.
  const std::vector<ReportCase> cases = {
      {"single value is empty", "frame", {5}, ""},
      {"frame numbers 1 2 3", "frame", {1, 2, 3},
       "frame    last        1 min        1, ave        1, max        1"},
      {"one step of 3", "times", {10, 13},
       "times    last        3 min        3, ave        3, max        3"},
      {"steps 1 and 2 round half up", "frame", {1, 2, 4},
       "frame    last        2 min        1, ave        2, max        2"},
      {"negative step is min and max", "frame", {10, 7},
       "frame    last       -3 min       -3, ave       -2, max       -3"},
      {"negative average moves toward zero", "frame", {10, 8, 5},
       "frame    last       -3 min       -3, ave       -2, max       -2"},
      {"long name printed whole", "timestamps", {1, 2},
       "timestamps last        1 min        1, ave        1, max        1"},
      {"wide numbers take their room", "times", {0, 1234567890},
       "times    last 1234567890 min 1234567890, ave 1234567890, max 1234567890"},
  };
  for (const auto& c : cases) {
    dhyana::Report r = dhyana::Report::NewReport(c.name);
    for (int64_t v : c.values) r.Add(v);
    EXPECT_EQ(r.Text(), c.want) << c.label;
  }
}

TEST(DhyanaReport, ResetKeepsStepsUntilTheSecondValue) {
  dhyana::Report r("frame");
  for (int64_t v : {1, 2, 3, 4}) r.Add(v);  // steps 1,1,1
  r.Reset();
  r.Add(100);  // only the starting point: lastDelta 96, min/max/sum untouched
  EXPECT_EQ(r.Text(), "");
  r.Add(110);  // now min, max and sum restart at 10
  // The step of 96 from 4 to 100 is left out; counted, it would show as the max.
  EXPECT_EQ(r.Text(), "frame    last       10 min       10, ave       10, max       10");
}

TEST(DhyanaReport, FirstValueAfterResetShowsInLastOnly) {
  dhyana::Report r("frame");
  for (int64_t v : {1, 2, 3}) r.Add(v);
  r.Reset();
  r.Add(1);   // count 1: empty text
  r.Add(2);
  r.Add(50);  // count 3: last step 48, min 1 max 48, ave (1+48)/2 = 24.5 -> 25
  // The step from 3 to 1 is left out as well; counted, it would make the min -2 and divide the sum
  // by three.
  EXPECT_EQ(r.Text(), "frame    last       48 min        1, ave       25, max       48");
}

}  // namespace
