/*
 * Feeds argument lists to a small flag set and checks the outcome, the values stored through the
 * registered pointers, the arguments left over and the exact error text. Fixture registers the
 * flags, captures what they print and counts the usage calls. Each case builds a new Fixture,
 * because parsed values and captured text stay in it.
 */
#include "cli/flag_set.h"

#include <sstream>

#include <gtest/gtest.h>

namespace {

// A flag set like serve's, plus a one-letter boolean, with its output captured.
struct Fixture {
  std::ostringstream err;
  // Must follow err: members are initialised in declaration order, and the flag set is given that
  // stream.
  cli::FlagSet flags{"serve", err};
  int usageCalls = 0;
  // These start at 0, unlike the registered defaults, so a case that expects 22003 or 10 shows
  // that the default really reached the variable.
  int64_t port = 0, interval = 0;
  bool heartbeat = false, v = false;

  Fixture() {
    flags.Int(&port, "control-port", 22003, "Control port (HTTP)");
    flags.Bool(&heartbeat, "heartbeat", false, "Makes it beat");
    flags.Int(&interval, "heartbeat-interval", 10, "Seconds");
    // The line break in the help text is there for PrintDefaults, which has to indent the second
    // line.
    flags.Bool(&v, "v", true, "verbose\nsecond line");
    // Replaces the usage output with a counter, so err holds only the error line. The lambda
    // captures this and the flags point at members, so a Fixture must stay where it was built.
    flags.Usage = [this] { ++usageCalls; };
  }
  cli::FlagSet::Outcome Parse(std::vector<std::string> args) { return flags.Parse(args); }
};

using Outcome = cli::FlagSet::Outcome;

TEST(FlagSet, Parses) {
  // Columns are the arguments, then the expected port, interval, heartbeat and leftover arguments.
  // Parsing ends at the first argument that is no flag, and whatever follows is left over even if
  // it looks like one.
  const struct {
    std::vector<std::string> args;
    int64_t port, interval;
    bool heartbeat;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, 22003, 10, false, {}},
      {{"-control-port", "1"}, 1, 10, false, {}},
      {{"--control-port=0x10"}, 16, 10, false, {}},
      {{"-control-port=-5", "-control-port", "7"}, 7, 10, false, {}},  // the last one wins
      {{"-heartbeat", "5"}, 22003, 10, true, {"5"}},                   // a boolean takes no next argument
      {{"-heartbeat=false", "-heartbeat-interval", "2"}, 22003, 2, false, {}},
      {{"a", "-heartbeat"}, 22003, 10, false, {"a", "-heartbeat"}},     // stops at a word
      {{"-", "-heartbeat"}, 22003, 10, false, {"-", "-heartbeat"}},     // stops before "-"
      {{"--", "-heartbeat"}, 22003, 10, false, {"-heartbeat"}},         // "--" is consumed
      {{"-control-port", "-3"}, -3, 10, false, {}},                     // a dashed value is a value
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_EQ(f.Parse(c.args), Outcome::Parsed) << f.err.str();
    EXPECT_EQ(f.port, c.port);
    EXPECT_EQ(f.interval, c.interval);
    EXPECT_EQ(f.heartbeat, c.heartbeat);
    EXPECT_EQ(f.flags.Args(), c.rest);
    // A successful parse prints nothing and does not call Usage.
    EXPECT_EQ(f.err.str(), "");
    EXPECT_EQ(f.usageCalls, 0);
  }
}

TEST(FlagSet, ErrorsAndHelp) {
  // Help ends the parse at once, so the undefined -nope after -help goes unreported.
  // -9223372036854775809 is one below the smallest int64, which is why it counts as out of range
  // and not as a parse error.
  const struct {
    std::vector<std::string> args;
    Outcome outcome;
    const char* err;
  } cases[] = {
      {{"-h"}, Outcome::Help, ""},
      {{"--help=1"}, Outcome::Help, ""},
      {{"-control-port", "1", "-help", "-nope"}, Outcome::Help, ""},
      {{"-nope"}, Outcome::Failed, "flag provided but not defined: -nope\n"},
      {{"-nope=1"}, Outcome::Failed, "flag provided but not defined: -nope\n"},
      {{"---x"}, Outcome::Failed, "bad flag syntax: ---x\n"},
      {{"-=x"}, Outcome::Failed, "bad flag syntax: -=x\n"},
      {{"--=x"}, Outcome::Failed, "bad flag syntax: --=x\n"},
      {{"-control-port"}, Outcome::Failed, "flag needs an argument: -control-port\n"},
      {{"-control-port="}, Outcome::Failed, "invalid value \"\" for flag -control-port: parse error\n"},
      {{"-control-port", "1e3"}, Outcome::Failed, "invalid value \"1e3\" for flag -control-port: parse error\n"},
      {{"-control-port=-9223372036854775809"},
       Outcome::Failed,
       "invalid value \"-9223372036854775809\" for flag -control-port: value out of range\n"},
      {{"-heartbeat=yes"}, Outcome::Failed, "invalid boolean value \"yes\" for -heartbeat: parse error\n"},
      {{"-heartbeat=\t"}, Outcome::Failed, "invalid boolean value \"\\t\" for -heartbeat: parse error\n"},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.Parse(c.args), c.outcome) << c.args[0];
    EXPECT_EQ(f.err.str(), c.err);
    // Usage runs once for help and for every failure alike; help differs in leaving err empty.
    EXPECT_EQ(f.usageCalls, 1) << c.args[0];
  }
}

TEST(FlagSet, PrintDefaults) {
  Fixture f;
  f.flags.PrintDefaults();
  // Only the one-letter flag has its text on the same line, after a tab. Integers name their type,
  // booleans do not, and a default of false is left out while true is shown.
  EXPECT_EQ(f.err.str(),
            "  -control-port int\n    \tControl port (HTTP) (default 22003)\n"
            "  -heartbeat\n    \tMakes it beat\n"
            "  -heartbeat-interval int\n    \tSeconds (default 10)\n"
            "  -v\tverbose\n    \tsecond line (default true)\n");
}

}  // namespace
