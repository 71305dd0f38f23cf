#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fatal.h"
#include "base/journal.h"

namespace {

// Timestamp with microseconds, source file and line number. __FILE__ goes into the pattern
// unescaped, so the dots in the path match any character.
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
    // The jthreads join when the vector is destroyed, so the closing brace guarantees that every
    // line is written before the capture is read.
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
  // A torn or interleaved line fails the match, a lost one the count of 4 * 200 = 800.
  for (std::string line; std::getline(lines, line); ++n) ASSERT_TRUE(std::regex_match(line, whole)) << line;
  EXPECT_EQ(n, 800);
}

// JOURNAL_STREAM as systemd sets it for fd; restored at the end of the scope.
class JournalStream {
 public:
  explicit JournalStream(int fd, int inodeOffset = 0) {
    if (const char* was = std::getenv("JOURNAL_STREAM")) was_ = was;
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    ::setenv("JOURNAL_STREAM", Value(st, inodeOffset).c_str(), 1);
  }
  ~JournalStream() {
    if (was_) {
      ::setenv("JOURNAL_STREAM", was_->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
    base::SetupLogging();
  }
  static std::string Value(const struct stat& st, int inodeOffset = 0) {
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + inodeOffset);
  }

 private:
  std::optional<std::string> was_;
};

constexpr base::LogText kFailed = base::LogText::Failure("camera gone: {}");
constexpr base::LogText kWarned = base::LogText::Warning("limit kept at {}");

// Logs one line of each priority, to a captured stderr that the environment
// names as the journal's stream (or not), and returns what was written.
std::string ThreeLines(int inodeOffset) {
  testing::internal::CaptureStderr();
  {
    JournalStream journal(2, inodeOffset);  // fd 2 is the capture's file now
    base::SetupLogging();
    LOGF(kFailed, "timeout");
    LOGF(kWarned, 1024);
    LOGF("plain {}", "line");
  }
  return testing::internal::GetCapturedStderr();
}

// Where stderr is the journal's stream each line starts with its priority;
// the rest of the line is the same bytes as anywhere else.
TEST(Log, PriorityPrefixOnlyWhereStderrIsTheJournal) {
  const std::string journal = ThreeLines(0);
  const std::string elsewhere = ThreeLines(1);  // the variable names another file
  const std::regex withPrefix("<3>" + kPrefix + "camera gone: timeout\n<4>" + kPrefix +
                              "limit kept at 1024\n<6>" + kPrefix + "plain line\n");
  const std::regex without(kPrefix + "camera gone: timeout\n" + kPrefix + "limit kept at 1024\n" + kPrefix +
                           "plain line\n");
  EXPECT_TRUE(std::regex_match(journal, withPrefix)) << journal;
  EXPECT_TRUE(std::regex_match(elsewhere, without)) << elsewhere;
}

TEST(Journal, OnlyTheStreamTheVariableNames) {
  char path[] = "/tmp/journal_test_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const std::string same = JournalStream::Value(st);
  const struct {
    std::optional<std::string> value;  // none: unset
    bool journal;
  } cases[] = {{same, true},
               {std::nullopt, false},
               {"", false},
               {JournalStream::Value(st, 1), false},
               {same + " ", false},
               {":" + std::to_string(st.st_ino), false},
               {std::to_string(st.st_dev) + ":", false},
               {"x:y", false},
               {same + ":1", false}};
  const char* was = std::getenv("JOURNAL_STREAM");
  const std::string saved = was ? was : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("unset"));
    if (c.value) {
      ::setenv("JOURNAL_STREAM", c.value->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
    EXPECT_EQ(base::IsJournalStream(fd), c.journal);
    EXPECT_EQ(base::JournalPrefix(fd, base::Priority::Warning), c.journal ? "<4>" : "");
  }
  if (was) {
    ::setenv("JOURNAL_STREAM", saved.c_str(), 1);
  } else {
    ::unsetenv("JOURNAL_STREAM");
  }
  ::close(fd);
}

// The message a service stops with is a failure in the journal.
TEST(JournalDeathTest, FatalIsAFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct stat st {};
        ::fstat(2, &st);
        ::setenv("JOURNAL_STREAM", JournalStream::Value(st).c_str(), 1);
        base::Fatal("could not go on");
      },
      testing::ExitedWithCode(1), "^<3>could not go on\n$");
  EXPECT_EXIT(base::Fatal("could not go on"), testing::ExitedWithCode(1), "^could not go on\n$");
}

}  // namespace
