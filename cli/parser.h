#pragma once
// The sub-command layer: "norvale <sub-command> [flags]". Owns the usage
// pages, the lines that begin with "error:" (on the output stream) and the
// exit status; the flag parsers write their error lines and flag lists to the
// error stream. Single-threaded; the streams must outlive the Parser.
#include <deque>
#include <functional>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/flag_set.h"

namespace cli {

struct SubCommand {
  std::string Name;         // selects it, compared byte for byte
  std::string Description;  // one line for the usage pages
  FlagSet Flags;            // named after the sub-command
  // Runs after parsing with the arguments left after the flags.
  std::function<base::Result<void>(const std::vector<std::string>&)> Action;
};

class Parser {
 public:
  explicit Parser(std::string name, std::ostream& out = std::cout, std::ostream& err = std::cerr);
  Parser(const Parser&) = delete;  // the usage printers point back at this Parser
  Parser& operator=(const Parser&) = delete;

  // Appends a sub-command with no flags and no action; the reference stays
  // valid for the life of the Parser.
  SubCommand& AddSubCommand(std::string name, std::string description);
  // The first sub-command of that name, or nullptr.
  SubCommand* Get(std::string_view name);

  // Parses the arguments after the program name, runs at most one action and
  // returns the exit status: 0 success or help, 1 the action failed, 2 a
  // usage error.
  int Run(std::span<const std::string> args);

  void PrintUsage() const;
  void PrintUsage(const SubCommand& sub) const;

 private:
  int UsageError();

  std::string name_;
  std::ostream& out_;
  std::ostream& err_;
  FlagSet top_;  // no flags: only answers -h and refuses other dashed words
  std::deque<SubCommand> subs_;
};

}  // namespace cli
