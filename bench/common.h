#pragma once
// Small helpers shared by the benchmark programs: flag parsing, a fatal exit
// and clocks. The programs are short-lived tools; any failure ends them with
// "error: ..." on standard error and status 1, so the driver sees it.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace bench {

template <typename... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(stderr, "error: {}\n", fmt::format(f, std::forward<Args>(args)...));
  std::exit(1);
}

// --name=value, --name value, or --name alone (a switch, value "true").
// Every flag must be declared with its default; unknown ones are fatal.
class Flags {
 public:
  Flags(std::map<std::string, std::string> defaults) : values_(std::move(defaults)) {}

  void Parse(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      std::string_view arg = argv[i];
      if (!arg.starts_with("--")) Fatal("unexpected argument {}", arg);
      arg.remove_prefix(2);
      std::string name(arg.substr(0, arg.find('=')));
      auto it = values_.find(name);
      if (it == values_.end()) Fatal("unknown flag --{}", name);
      if (auto eq = arg.find('='); eq != std::string_view::npos) {
        it->second = std::string(arg.substr(eq + 1));
      } else if (it->second == "false" || it->second == "true") {
        it->second = "true";
      } else if (i + 1 < argc) {
        it->second = argv[++i];
      } else {
        Fatal("flag --{} needs a value", name);
      }
    }
  }

  const std::string& Str(const std::string& name) const { return values_.at(name); }
  bool Bool(const std::string& name) const { return Str(name) == "true" || Str(name) == "1"; }
  int64_t Int(const std::string& name) const {
    const std::string& s = Str(name);
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0') Fatal("flag --{}: {:?} is not an integer", name, s);
    return v;
  }

 private:
  std::map<std::string, std::string> values_;
};

// Microseconds since 1970, the unit of a frame header's timestamp.
inline int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline double MonotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace bench
