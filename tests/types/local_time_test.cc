/*
 * Checks how LocalTime turns Unix seconds into its two text forms, and how BuildMeta carries the
 * RFC 3339 form into JSON. The result depends on the process-wide TZ variable, so the fixture
 * saves it, each test picks a zone with Zone before it converts, and TearDown puts the old state
 * back.
 */
#include "streamer/types/local_time.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "streamer/types/json_writer.h"

namespace {

// Runs the tests of this file in a fixed zone and restores the caller's.
class LocalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied at once, since a later setenv may invalidate the pointer that getenv returned. hadTz_
    // separates an unset TZ from an empty one, which the C library treats differently.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    hadTz_ = std::getenv("TZ") != nullptr;
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // tzset makes the C library take up the new variable; localtime_r, for one, need not do so by
  // itself.
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::string saved_;
  bool hadTz_ = false;
};

// POSIX zone strings count west as positive: EST5EDT is five hours behind UTC, so second 0 falls
// at 19:00 the day before, and IST-5:30 is ahead.
TEST_F(LocalTimeTest, Forms) {
  const struct {
    const char* tz;
    int64_t secs;
    const char* text;
    const char* rfc;
  } cases[] = {
      {"UTC", 0, "1970-01-01 00:00:00 +0000 UTC", "1970-01-01T00:00:00Z"},
      {"UTC", -1, "1969-12-31 23:59:59 +0000 UTC", "1969-12-31T23:59:59Z"},
      {"UTC", 1700000000, "2023-11-14 22:13:20 +0000 UTC", "2023-11-14T22:13:20Z"},
      {"UTC", 253402300799, "9999-12-31 23:59:59 +0000 UTC", "9999-12-31T23:59:59Z"},
      {"EST5EDT", 0, "1969-12-31 19:00:00 -0500 EST", "1969-12-31T19:00:00-05:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1720000000, "2024-07-03 11:46:40 +0200 CEST",
       "2024-07-03T11:46:40+02:00"},
      {"IST-5:30", 0, "1970-01-01 05:30:00 +0530 IST", "1970-01-01T05:30:00+05:30"},
  };
  for (const auto& c : cases) {
    Zone(c.tz);
    const auto t = types::LocalTime::FromUnix(c.secs);
    EXPECT_EQ(t.String(), c.text) << c.tz << " " << c.secs;
    EXPECT_EQ(t.RFC3339().value(), c.rfc) << c.tz << " " << c.secs;
  }
}

TEST_F(LocalTimeTest, YearOutsideRangeCannotBeWritten) {
  Zone("UTC");
  // The first second of year 10000, the last second before year 0, and the ends of int64, where
  // careless arithmetic would overflow.
  for (int64_t secs : {int64_t{253402300800}, int64_t{-62167219201}, int64_t{INT64_MAX}, int64_t{INT64_MIN}}) {
    types::BuildMeta m{.Version = "1", .BuildTime = secs, .GitURL = "", .GitHash = "", .Camera = "Dhyana"};
    auto s = types::Marshal(m);
    ASSERT_FALSE(s.has_value()) << secs;
    EXPECT_EQ(s.error().Message(), "Time.MarshalJSON: year outside of range [0,9999]");
  }
  // String has no such limit on years. One second after the refused -62167219201, year 0 begins
  // and can be written.
  EXPECT_EQ(types::LocalTime::FromUnix(253402300800).String(), "10000-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(types::LocalTime::FromUnix(-62167219201).String(), "-0001-12-31 23:59:59 +0000 UTC");
  EXPECT_EQ(types::LocalTime::FromUnix(-62167219200).RFC3339().value(), "0000-01-01T00:00:00Z");
}

TEST_F(LocalTimeTest, BuildMetaJson) {
  Zone("UTC");
  types::BuildMeta m{.Version = "1", .BuildTime = 0, .GitURL = "", .GitHash = "", .Camera = "Dhyana"};
  EXPECT_EQ(types::Marshal(m).value(),
            R"({"version":"1","build_time":"1970-01-01T00:00:00Z","git_url":"","git_hash":"","camera":"Dhyana"})");
}

}  // namespace
