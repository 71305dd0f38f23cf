#include "base/log.h"

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

const std::string kPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )" + std::string(__FILE__) + R"(:\d+: )";

TEST(Log, LinePrefixAndNewlineOnlyWhereMissing) {
  base::SetupLogging();
  const struct {
    const char* msg;
    const char* tail;  // what follows the prefix
  } cases[] = {{"plain", "plain\n"}, {"ends in newline\n", "ends in newline\n"},
               // One message, one line: inner line breaks and controls escaped.
               {"two\n\n", "two\\n\n"}, {"a\nb: forged line", "a\\nb: forged line\n"},
               {"cr\r tab\t bell\a del\x7f", "cr\\r tab\\t bell\\x07 del\\x7f\n"},
               {"", "\n"},
               // Invalid UTF-8 is escaped, valid text kept.
               {"bad \xC2 byte, caf\xC3\xA9", "bad \\xc2 byte, caf\xC3\xA9\n"}};
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    LOGF("{}", c.msg);
    const std::string line = testing::internal::GetCapturedStderr();
    ASSERT_GT(line.size(), std::string(c.tail).size());
    EXPECT_EQ(line.substr(line.size() - std::string(c.tail).size()), c.tail);
    EXPECT_TRUE(std::regex_match(line.substr(0, line.size() - std::string(c.tail).size()), std::regex(kPrefix)))
        << line;
  }
}

TEST(Log, ConcurrentLinesStayWhole) {
  testing::internal::CaptureStderr();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i) LOGF("thread {} line {} {}", t, i, std::string(100, 'x'));
      });
    }
  }
  std::istringstream lines(testing::internal::GetCapturedStderr());
  const std::regex whole(kPrefix + "thread \\d line \\d+ x{100}");
  int n = 0;
  for (std::string line; std::getline(lines, line); ++n) ASSERT_TRUE(std::regex_match(line, whole)) << line;
  EXPECT_EQ(n, 800);
}

}  // namespace
