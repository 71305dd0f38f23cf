/*
 * Checks how build settings given as text become build metadata, and how that metadata is printed
 * in a plain and a structured form. Construction trims the version, hash and URL but parses the
 * build time strictly as a decimal number of seconds. The fixture fixes the time zone before each
 * test, since the expected output spells out UTC.
 */
#include "cmd/norvale/version.h"

#include <cstdlib>
#include <ctime>
#include <sstream>

#include <gtest/gtest.h>

namespace {

class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // The C library takes up the changed TZ variable here; setenv alone need not affect later
    // local time conversions.
    tzset();
  }
};

TEST_F(VersionTest, BuildMetaFromSettings) {
  const struct {
    norvale::BuildSettings in;
    int64_t time;
    // Trimming covers spaces, tabs and newlines at both ends, as " v1.2 \n" becomes "v1.2". An
    // empty build time is no error and gives 0.
    const char *version, *hash, *url;
  } cases[] = {
      {{"", "", "", ""}, 0, "", "", ""},
      {{" v1.2 \n", "1700000000", "\tabc ", " https://x/y.git "}, 1700000000, "v1.2", "abc", "https://x/y.git"},
      {{"v", "-5", "", ""}, -5, "v", "", ""},
      {{"v", "+5", "", ""}, 5, "v", "", ""},
  };
  for (const auto& c : cases) {
    auto m = norvale::NewBuildMeta(c.in, "Dhyana");
    ASSERT_TRUE(m.has_value()) << c.in.BuildTime;
    EXPECT_EQ(m->BuildTime, c.time);
    EXPECT_EQ(m->Version, c.version);
    EXPECT_EQ(m->GitHash, c.hash);
    EXPECT_EQ(m->GitURL, c.url);
    EXPECT_EQ(m->Camera, "Dhyana");
  }
}

// The message quotes the text as given, so the leading space of " 5" is visible in it. The last
// value is one above the largest 64-bit integer and is reported as a range error, not a syntax
// error.
TEST_F(VersionTest, BadBuildTime) {
  const struct {
    const char* time;
    const char* msg;
  } cases[] = {
      {" 5", "could not convert ' 5' to number: parse error"},  // not trimmed
      {"0x10", "could not convert '0x10' to number: parse error"},
      {"1.5", "could not convert '1.5' to number: parse error"},
      {"9223372036854775808", "could not convert '9223372036854775808' to number: value out of range"},
  };
  for (const auto& c : cases) {
    auto m = norvale::NewBuildMeta({"v", c.time, "", ""}, "Dhyana");
    ASSERT_FALSE(m.has_value()) << c.time;
    EXPECT_EQ(m.error().Message(), c.msg);
  }
}

TEST_F(VersionTest, Prints) {
  const types::BuildMeta meta{.Version = "1", .BuildTime = 0, .GitURL = "u", .GitHash = "h", .Camera = "Dhyana"};
  std::ostringstream plain, structured;
  ASSERT_TRUE(norvale::Version(meta, false, plain).has_value());
  EXPECT_EQ(plain.str(),
            "Version:     1\n"
            "Build time:  1970-01-01 00:00:00 +0000 UTC\n"
            "Git URL:     u\n"
            "Git hash:    h\n"
            "Camera:      Dhyana\n");
  ASSERT_TRUE(norvale::Version(meta, true, structured).has_value());
  EXPECT_EQ(structured.str(),
            R"({"version":"1","build_time":"1970-01-01T00:00:00Z","git_url":"u","git_hash":"h","camera":"Dhyana"})"
            "\n");
}

TEST_F(VersionTest, StructuredFailsForYearOutOfRange) {
  // 253402300800 is the first second of the year 10000, one past the last time that a four-digit
  // year can express.
  const types::BuildMeta meta{.Version = "1", .BuildTime = 253402300800, .GitURL = "", .GitHash = "", .Camera = "D"};
  std::ostringstream out;
  auto r = norvale::Version(meta, true, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Time.MarshalJSON: year outside of range [0,9999]");
  // A failed structured print leaves the stream untouched, so the same stream can take the plain
  // form next.
  EXPECT_EQ(out.str(), "");
  // The plain form still prints.
  EXPECT_TRUE(norvale::Version(meta, false, out).has_value());
  // The plain form has no such year limit and prints five digits.
  EXPECT_NE(out.str().find("10000-01-01 00:00:00 +0000 UTC"), std::string::npos);
}

}  // namespace
