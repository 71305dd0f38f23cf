#pragma once
// What every fuzz target checks beyond "no crash": a broken rule aborts with
// the input's evidence on stderr, so libFuzzer keeps the input as a crash.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void Broken(std::string_view rule, std::string_view evidence = {}) {
  std::fprintf(stderr, "fuzz: %.*s\n%.*s\n", static_cast<int>(rule.size()), rule.data(),
               static_cast<int>(evidence.size() > 2000 ? 2000 : evidence.size()), evidence.data());
  std::abort();
}

inline void Check(bool ok, std::string_view rule, std::string_view evidence = {}) {
  if (!ok) Broken(rule, evidence);
}

}  // namespace fuzz
