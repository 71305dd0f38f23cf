/*
 * Maps a StateKey to its printed word; a value outside the enumerators yields "UNKNOWN".
 */
#include "streamer/dhyana/state.h"

namespace dhyana {

std::string_view String(StateKey key) {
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

}  // namespace dhyana
