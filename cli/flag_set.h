#pragma once
// A command-line flag parser. Flags are "-name", "--name", "-name=value" or
// "-name value"; a boolean flag never takes the next argument. Parsing stops
// before the first non-dashed argument or a lone "-", and after "--". The
// names h and help (when not declared) ask for help.
//
// Flag values are written into variables owned by the caller, which must
// outlive the FlagSet. Single-threaded.
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace cli {

class FlagSet {
 public:
  enum class Outcome {
    Parsed,  // flags set; Args() holds the rest
    Help,    // help asked for; Usage was called
    Failed,  // an error line was written to the error stream, then Usage was called
  };

  // err receives the error lines and the list of flags.
  FlagSet(std::string name, std::ostream& err);

  void Bool(bool* target, std::string name, bool def, std::string usage);
  void Int(int64_t* target, std::string name, int64_t def, std::string usage);

  Outcome Parse(std::span<const std::string> args);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  const std::string& Name() const { return name_; }
  bool HasFlags() const { return !flags_.empty(); }

  // Writes one entry per flag, sorted by name, to the error stream.
  void PrintDefaults() const;

  // The owner's usage page; called for help and after an error line.
  std::function<void()> Usage = [] {};

 private:
  struct Flag {
    bool* boolTarget = nullptr;
    int64_t* intTarget = nullptr;
    std::string usage;
    std::string defText;  // empty for the zero value of the kind
  };

  Outcome Fail(const std::string& line);

  std::string name_;
  std::ostream& err_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> args_;
};

}  // namespace cli
