/*
 * Runs a command-line parser with two sub-commands against string streams and compares exit
 * status, both streams and the number of action calls. Status 0 covers success and requested help,
 * 1 a failed action, and 2 arguments that could not be used. Flag complaints and the option list
 * go to the error stream, the rest to the output stream.
 */
#include "cli/parser.h"

#include <sstream>

#include <gtest/gtest.h>

namespace {

// A parser with one flagless and one flagged sub-command whose actions
// record their calls.
struct Fixture {
  // Must stay above parser: members are initialised in declaration order and the parser's
  // constructor is given both streams.
  std::ostringstream out, err;
  cli::Parser parser{"prog", out, err};
  bool quick = false;
  int runs = 0;
  base::Result<void> result;

  Fixture() {
    auto& go = parser.AddSubCommand("go", "Goes");
    go.Flags.Bool(&quick, "quick", false, "fast");
    // Captures this, so a Fixture has to stay where it was built for as long as its parser can run
    // the action.
    go.Action = [this](const std::vector<std::string>& rest) {
      EXPECT_TRUE(rest.empty());
      ++runs;
      return result;
    };
    parser.AddSubCommand("longname", "Has no flags");
  }
  int Run(std::vector<std::string> args) { return parser.Run(args); }
};

// Names are padded to the longest one, so "go" gets six extra spaces to match the eight letters of
// "longname".
const char* kTop =
    "Name: prog\nUsage: prog <sub-command>\nSub commands:\n  go       - Goes\n  longname - Has no flags\n";

TEST(Parser, Runs) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
    int runs;
  } cases[] = {
      {{}, 2, std::string("error: valid subcommand expected\n") + kTop, "", 0},
      {{"Go"}, 2, std::string("error: valid subcommand expected\n") + kTop, "", 0},
      {{"-help"}, 0, kTop, "", 0},
      {{"-q", "go"}, 2, kTop, "flag provided but not defined: -q\n", 0},
      {{"go"}, 0, "", "", 1},
      {{"go", "-quick"}, 0, "", "", 1},
      {{"go", "-h"}, 0, "Goes\nUsage: go [options] \n\nOptions:\n", "  -quick\n    \tfast\n", 0},
      {{"go", "-quick=2"}, 2, "Goes\nUsage: go [options] \n\nOptions:\n",
       "invalid boolean value \"2\" for -quick: parse error\n  -quick\n    \tfast\n", 0},
      {{"go", "x", "y"}, 2, "error: unknown argument(s): x, y\nGoes\nUsage: go [options] \n\nOptions:\n",
       "  -quick\n    \tfast\n", 0},
      {{"longname", "-h"}, 0, "Has no flags\nUsage: longname \n", "", 0},
      {{"longname"}, 0, "", "", 0},  // no action: nothing to do
  };
  for (const auto& c : cases) {
    // A new fixture per case, so that streams and run count start empty.
    Fixture f;
    EXPECT_EQ(f.Run(c.args), c.status);
    EXPECT_EQ(f.out.str(), c.out);
    EXPECT_EQ(f.err.str(), c.err);
    EXPECT_EQ(f.runs, c.runs);
  }
}

TEST(Parser, ActionErrorEndsInStatus1) {
  Fixture f;
  f.result = base::Fail(base::Wrap("unable to open Dhyana camera", base::Error("Must call Open first")));
  EXPECT_EQ(f.Run({"go", "--quick"}), 1);
  // The flag variable is set although the action failed, and the double dash works like the single
  // one.
  EXPECT_TRUE(f.quick);
  EXPECT_EQ(f.out.str(), "error: unable to open Dhyana camera: Must call Open first\n");
  EXPECT_EQ(f.err.str(), "");
}

// Adding a name twice is accepted; lookup returns the earlier entry and does not match prefixes.
TEST(Parser, GetFindsFirstExactName) {
  Fixture f;
  auto& dup = f.parser.AddSubCommand("go", "Second");
  ASSERT_NE(f.parser.Get("go"), nullptr);
  EXPECT_EQ(f.parser.Get("go")->Description, "Goes");
  EXPECT_NE(f.parser.Get("go"), &dup);
  EXPECT_EQ(f.parser.Get("g"), nullptr);
}

}  // namespace
