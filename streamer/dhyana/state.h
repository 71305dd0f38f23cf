#pragma once
// The detector state: IDLE, RUNNING or ERROR, with the error that caused
// ERROR, and in RUNNING the settings of the run that Arm started.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dhyana {

enum class StateKey { Idle, Running, Error };

// "IDLE", "RUNNING" or "ERROR": the word the control API reports and the
// transition log lines print.
constexpr std::string_view String(StateKey key) {
  switch (key) {
    case StateKey::Idle:
      return "IDLE";
    case StateKey::Running:
      return "RUNNING";
    case StateKey::Error:
      return "ERROR";
  }
  return "UNKNOWN";
}

// What an Arm started: the settings its run streams with.
struct RunSettings {
  std::string_view triggerMode;  // "SoftwareTrigger", ...: a literal
  bool lz4Compression = false;
  int64_t frameCount = 0;  // 0 or less: no limit
};

struct State {
  StateKey Value = StateKey::Idle;
  std::optional<base::Error> Error;  // set only in ERROR
  std::optional<RunSettings> Run;    // set only in RUNNING

  // The held error's text; empty when none.
  std::string ErrorText() const { return Error ? Error->Message() : std::string(); }
};

}  // namespace dhyana
