#pragma once
// The detector state: IDLE, RUNNING or ERROR, with the error that caused ERROR.
#include <optional>
#include <string_view>

#include "base/error.h"

namespace dhyana {

enum class StateKey { Idle, Running, Error };

// "IDLE", "RUNNING" or "ERROR": the word the control API reports and the
// transition log lines print.
std::string_view String(StateKey key);

struct State {
  StateKey Value = StateKey::Idle;
  std::optional<base::Error> Error;  // set only in ERROR
};

}  // namespace dhyana
